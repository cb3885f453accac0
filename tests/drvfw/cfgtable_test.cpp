// The layer's configuration-table files and framework directories: a saved key replaces its
// old value and leaves every other section, key and comment of the file as it was; a write
// that fails leaves the old file whole; oversized or malformed files are refused rather than
// half read (a later write would lose what was not read).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/drvfw/os.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"
#include "tests/support/scratch_dir.h"

namespace {

class CfgTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.Path().empty()); }
    void TearDown() override {
        drvfw::SetConfigWriteLimit(-1);
        drvfw::SetFrameworkPath(13, "");
    }
    void Put(const std::string& text) { brv_test::ScratchDir::Write(path, text); }
    std::string Get() { return brv_test::ScratchDir::Read(path); }
    std::vector<std::string> Files() { return scratch.Files(); }
    std::string Value(OS_CGTABLE t, const char* section, const char* key) {
        char buf[64];
        return osCGgetASCII(t, section, key, buf, sizeof buf) >= 0 ? buf : "<absent>";
    }

    brv_test::ScratchDir scratch;
    const std::string dir = scratch.Path();
    const std::string path = scratch.File("ComSys.cfg");
};

TEST_F(CfgTable, SavingKeysKeepsTheRestOfTheFile) {
    // LF and CR LF lines mixed, a comment, odd spacing and a second section.
    Put("; tuning\n[COM1]\r\nSpeed = 0096\nSIOGatewayBlockSizeMax=00050\r\n\r\n[COM3]\nSIOGatewayBlockSizeMax=00007\n");
    const OS_CGTABLE t = osCGgetTableID(path.c_str());
    ASSERT_NE(t, 0u);
    EXPECT_EQ(Value(t, "COM1", "Speed"), "0096");
    EXPECT_EQ(Value(t, "COM3", "SIOGatewayBlockSizeMax"), "00007");
    EXPECT_EQ(Value(t, "COM1", "Missing"), "<absent>");
    ASSERT_TRUE(osCGsetASCII(t, "COM1", "SIOGatewayBlockSizeMax", "00100"));
    ASSERT_TRUE(osCGsetASCII(t, "COM1", "SIOGatewayInterruptFrequency", "00001"));
    ASSERT_TRUE(osCGsetASCII(t, "COM2", "SIOGatewayInterruptFrequency", "00003"));
    ASSERT_TRUE(osCGwriteFile(path.c_str(), 1, t));
    osCGfreeTable(t);
    // The new key goes to the end of its own section, before the blank line that ends it.
    EXPECT_EQ(Get(),
              "; tuning\r\n[COM1]\r\nSpeed = 0096\r\nSIOGatewayBlockSizeMax=00100\r\n"
              "SIOGatewayInterruptFrequency=00001\r\n\r\n[COM3]\r\nSIOGatewayBlockSizeMax=00007\r\n"
              "[COM2]\r\nSIOGatewayInterruptFrequency=00003\r\n");
    EXPECT_EQ(Files(), std::vector<std::string>{"ComSys.cfg"});
    // What was written reads back the same.
    const OS_CGTABLE again = osCGgetTableID(path.c_str());
    EXPECT_EQ(Value(again, "COM1", "SIOGatewayBlockSizeMax"), "00100");
    EXPECT_EQ(Value(again, "COM2", "SIOGatewayInterruptFrequency"), "00003");
    osCGfreeTable(again);
    EXPECT_EQ(Value(again, "COM1", "Speed"), "<absent>");   // a freed table is gone
}

TEST_F(CfgTable, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old = "[COM1]\r\nSIOGatewayBlockSizeMax=00050\r\n";
    Put(old);
    const OS_CGTABLE t = osCGgetTableID(path.c_str());
    ASSERT_TRUE(osCGsetASCII(t, "COM1", "SIOGatewayBlockSizeMax", "00100"));
    drvfw::SetConfigWriteLimit(10);   // the disk fills up after 10 bytes
    EXPECT_FALSE(osCGwriteFile(path.c_str(), 1, t));
    EXPECT_EQ(Get(), old);
    EXPECT_EQ(Files(), std::vector<std::string>{"ComSys.cfg"});   // no temporary file left
    drvfw::SetConfigWriteLimit(-1);
    EXPECT_FALSE(osCGwriteFile((dir + "/missing/ComSys.cfg").c_str(), 1, t));
    EXPECT_FALSE(osCGwriteFile(path.c_str(), 1, t + 1000));   // no such table
    EXPECT_TRUE(osCGwriteFile(path.c_str(), 0, t));
    EXPECT_EQ(Get(), "[COM1]\r\nSIOGatewayBlockSizeMax=00100\r\n");
    osCGfreeTable(t);
}

TEST_F(CfgTable, FilesThatCannotBeReadWholeAreRefused) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const std::string longLine = "K=" + std::string(510, 'v');   // 512 characters
    std::string full;   // 64 KiB in lines of 64 bytes
    for (int i = 0; i < 1024; ++i) full += std::string(63, ';') + "\n";
    const std::vector<Case> cases = {
        {"a line of 512 characters", "[A]\n" + longLine + "\n", true},
        {"a line of 513 characters", "[A]\n" + longLine + "v\n", false},
        {"a NUL byte", std::string("[A]\nK=a\0b\n", 10), false},
        {"64 KiB", full, true},
        {"64 KiB and one byte", full + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(c.text);
        const OS_CGTABLE t = osCGgetTableID(path.c_str());
        EXPECT_EQ(t != 0, c.readable);
        osCGfreeTable(t);
    }
    EXPECT_EQ(osCGgetTableID(dir.c_str()), 0u);   // a directory
    // An absent file is an empty table; the first write creates it.
    unlink(path.c_str());
    const OS_CGTABLE t = osCGgetTableID(path.c_str());
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(osCGsetASCII(t, "COM1", "K", "1"));
    ASSERT_TRUE(osCGwriteFile(path.c_str(), 1, t));
    EXPECT_EQ(Get(), "[COM1]\r\nK=1\r\n");
    // A table that would not read back is not written.
    ASSERT_TRUE(osCGsetASCII(t, "COM1", "L", std::string(250, 'x').c_str()));
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(osCGsetASCII(t, "COM1", ("Key" + std::to_string(i)).c_str(), std::string(250, 'x').c_str()));
    EXPECT_FALSE(osCGwriteFile(path.c_str(), 1, t));
    EXPECT_EQ(Get(), "[COM1]\r\nK=1\r\n");
    osCGfreeTable(t);
}

TEST_F(CfgTable, NamesAndValuesThatWouldBreakTheFileAreRefused) {
    const OS_CGTABLE t = osCGgetTableID(path.c_str());
    ASSERT_NE(t, 0u);
    struct Case {
        const char *section, *key, *value;
    };
    for (const Case& c : {Case{"COM]1", "K", "v"}, Case{"", "K", "v"}, Case{"COM1", "", "v"},
                          Case{"COM1", "K=L", "v"}, Case{"COM1", "[K]", "v"}, Case{"COM1", "K", "a\r\nb=c"},
                          Case{"COM\n1", "K", "v"}, Case{"COM1", " K", "v"}, Case{"COM1", ";K", "v"}}) {
        SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
        EXPECT_FALSE(osCGsetASCII(t, c.section, c.key, c.value));
    }
    EXPECT_FALSE(osCGsetASCII(t, "COM1", "K", std::string(600, 'v').c_str()));   // a line too long
    ASSERT_TRUE(osCGwriteFile(path.c_str(), 1, t));
    EXPECT_EQ(Get(), "");
    osCGfreeTable(t);
}

TEST_F(CfgTable, FrameworkDirectories) {
    char buf[512];
    char cwd[400];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(osKRgetPath(13, buf, sizeof buf), static_cast<int>(std::string(cwd).size() + 1));
    EXPECT_EQ(std::string(buf), std::string(cwd) + "/");
    drvfw::SetFrameworkPath(13, dir);
    ASSERT_EQ(osKRgetPath(13, buf, sizeof buf), static_cast<int>(dir.size() + 1));
    EXPECT_EQ(std::string(buf), dir + "/");
    EXPECT_EQ(osKRgetPath(13, buf, static_cast<int>(dir.size() + 1)), 0);   // no room for the terminator
    EXPECT_EQ(osKRgetPath(13, buf, static_cast<int>(dir.size() + 2)), static_cast<int>(dir.size() + 1));
}

}  // namespace
