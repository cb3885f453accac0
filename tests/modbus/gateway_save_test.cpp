// The gateway's saved tuning and its host-port check, on a bare gateway base over scripted
// serial devices: a rising save trigger writes the tuning words into the gateway port's
// section of "ComSys.cfg" once, keeping the rest of the file, with word 6702 at 0 until the
// file is whole; analysis refuses the save; a failed save leaves 6702 at 0 and the file as it
// was; the first of several SIOGateway ports is the gateway port; a host-port configuration
// the driver refuses leaves no gateway (the driver runs as an ordinary master).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"
#include "tests/support/scratch_dir.h"
#include "tests/modbus/wait_for.h"

namespace {

const char* kPort = "Speed=0096\r\nLength=2\r\nParity=1\r\nStop=1\r\nFlow=1\r\nSIOType=1";

// Counts the gateway thread's cycles (each reads the save trigger once) and records every
// write of word 6702 with the file as it was at that moment.
class WatchingComSystem : public drvfw::ComSystem {
public:
    struct Complete {
        std::uint16_t value;
        std::string file;
    };
    int ReadSystemWords(int area, std::uint32_t index, std::uint32_t count, std::uint16_t* out) override {
        if (area == 0 && index == 6701) {
            std::lock_guard<std::mutex> lk(watchMu);
            ++triggerReads;
        }
        return ComSystem::ReadSystemWords(area, index, count, out);
    }
    int WriteSystemWords(int area, std::uint32_t index, std::uint32_t count, const std::uint16_t* in) override {
        if (area == 0 && index == 6702 && count == 1 && !path.empty()) {
            std::lock_guard<std::mutex> lk(watchMu);
            completes.push_back({in[0], brv_test::ScratchDir::Read(path)});
        }
        return ComSystem::WriteSystemWords(area, index, count, in);
    }
    std::size_t Cycles() {
        std::lock_guard<std::mutex> lk(watchMu);
        return triggerReads;
    }
    std::vector<Complete> Completes() {
        std::lock_guard<std::mutex> lk(watchMu);
        return completes;
    }

    std::string path;   // set before the start, read by the gateway thread

private:
    std::mutex watchMu;
    std::size_t triggerReads = 0;
    std::vector<Complete> completes;
};

class TestGateway : public CGatewayBase {
public:
    int GatewayValidateSioConfig(CPortManager*, SIO_CONFIG* cfg) override {
        seen = *cfg;
        ++validated;
        return accept ? 1 : 0;
    }
    bool accept = true;
    SIO_CONFIG seen{};
    int validated = 0;
};

class GatewaySave : public ::testing::Test {
protected:
    struct PortDef {
        const char* name;
        const char* gateway;
    };

    void SetUp() override {
        scratch = std::make_unique<brv_test::ScratchDir>();
        ASSERT_FALSE(scratch->Path().empty());
        dir = scratch->Path();
        file = scratch->File("ComSys.cfg");
        drvfw::SetFrameworkPath(13, dir);
    }
    void TearDown() override {
        if (rt) rt->Stop();
        rt.reset();
        driver.reset();
        lines.clear();
        drvfw::ClearPortMap();
        drvfw::SetFrameworkPath(13, "");
        drvfw::SetConfigWriteLimit(-1);
        scratch.reset();
    }
    // Ports numbered from 1 with one node each (the same number); the host's COM2 is scripted.
    bool Start(const std::vector<PortDef>& ports, const std::string& extra = "", bool accept = true) {
        host = drvfw::ScriptedDevice::Create("gwsave-host");
        drvfw::MapPort("COM2", "scripted:gwsave-host");
        cs = std::make_unique<WatchingComSystem>();
        cs->path = file;
        std::uint32_t n = 0;
        for (const PortDef& p : ports) {
            ++n;
            lines.push_back(drvfw::ScriptedDevice::Create(std::string("gwsave-") + p.name));
            cs->AddPort({n, p.name, PORT_KIND_SERIAL, std::string("scripted:gwsave-") + p.name, {n},
                         drvfw::Widen(std::string(kPort) + "\r\nSIOGateway=" + p.gateway + extra)});
            cs->AddNode({n, drvfw::Widen("SlvAddr=1")});
        }
        driver = std::make_unique<TestGateway>();
        driver->accept = accept;
        rt = std::make_unique<drvfw::Runtime>(*cs, driver.get(), 1);
        std::string err;
        return rt->Start(false, &err);
    }
    // The test's own reads and writes are not the gateway's: they bypass the watch.
    std::uint16_t Word(std::uint32_t i) {
        std::uint16_t w = 0;
        cs->drvfw::ComSystem::ReadSystemWords(0, i, 1, &w);
        return w;
    }
    void SetWord(std::uint32_t i, std::uint16_t v) { cs->drvfw::ComSystem::WriteSystemWords(0, i, 1, &v); }
    // Lets the gateway thread run n more cycles.
    bool Cycles(std::size_t n) {
        const std::size_t until = cs->Cycles() + n;
        return WaitFor([&] { return cs->Cycles() >= until; });
    }
    void Put(const std::string& text) { brv_test::ScratchDir::Write(file, text); }
    std::vector<std::string> Files() { return scratch->Files(); }

    std::unique_ptr<brv_test::ScratchDir> scratch;
    std::string dir, file;
    std::unique_ptr<WatchingComSystem> cs;
    std::shared_ptr<drvfw::ScriptedDevice> host;
    std::vector<std::shared_ptr<drvfw::ScriptedDevice>> lines;
    std::unique_ptr<TestGateway> driver;
    std::unique_ptr<drvfw::Runtime> rt;
};

TEST_F(GatewaySave, ARisingTriggerSavesTheTuningOnceIntoTheGatewayPortsSection) {
    const std::string old = "[COM9]\r\nSIOGatewayBlockSizeMax=00007\r\n; kept\r\n[COM3]\r\nSIOGatewayInterruptFrequency=00042\r\n";
    Put(old);
    // Two ports have SIOGateway set: the first of them, COM3, is the gateway port.
    ASSERT_TRUE(Start({{"COM1", "0"}, {"COM3", "1"}, {"COM4", "1"}},
                      "\r\nSIOGatewayInterruptFrequency=5\r\nSIOGatewayBlockSizeMax=20"));
    ASSERT_TRUE(driver->GatewayActive());
    EXPECT_EQ(driver->GatewayPort(), rt->Port(1));
    EXPECT_EQ(Word(6705), 5);
    EXPECT_EQ(Word(6704), 20);

    SetWord(6705, 0);   // 0 means the default, for both words
    SetWord(6704, 0);
    SetWord(6701, 1);
    ASSERT_TRUE(WaitFor([&] { return Word(6702) == 1; }));
    const std::string saved = "[COM9]\r\nSIOGatewayBlockSizeMax=00007\r\n; kept\r\n[COM3]\r\n"
                              "SIOGatewayInterruptFrequency=00001\r\nSIOGatewayBlockSizeMax=00100\r\n";
    EXPECT_EQ(brv_test::ScratchDir::Read(file), saved);
    // 6702 went to 0 before the file changed and to 1 once it was written.
    auto completes = cs->Completes();
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[0].value, 0);
    EXPECT_EQ(completes[0].file, old);
    EXPECT_EQ(completes[1].value, 1);
    EXPECT_EQ(completes[1].file, saved);
    // The defaults are back in the words and in use.
    EXPECT_EQ(Word(6705), 1);
    EXPECT_EQ(Word(6704), 100);
    EXPECT_EQ(driver->GatewayGetInterruptInterval(), 1);
    EXPECT_EQ(driver->GatewayGetBlockMax(125), 100);
    EXPECT_EQ(Files(), std::vector<std::string>{"ComSys.cfg"});

    // Held on, the trigger saves nothing more.
    unlink(file.c_str());
    ASSERT_TRUE(Cycles(5));
    EXPECT_EQ(brv_test::ScratchDir::Read(file), "<absent>");
    EXPECT_EQ(cs->Completes().size(), 2u);

    // Released and set again: a second save with the words as they are now.
    SetWord(6701, 0);
    ASSERT_TRUE(Cycles(2));
    SetWord(6705, 3);
    SetWord(6704, 40);
    SetWord(6701, 1);
    ASSERT_TRUE(WaitFor([&] { return cs->Completes().size() == 4 && Word(6702) == 1; }));
    EXPECT_EQ(brv_test::ScratchDir::Read(file), "[COM3]\r\nSIOGatewayInterruptFrequency=00003\r\nSIOGatewayBlockSizeMax=00040\r\n");
}

TEST_F(GatewaySave, AnalysisRefusesTheSave) {
    const std::string old = "[COM1]\r\nSIOGatewayInterruptFrequency=00009\r\n";
    Put(old);
    ASSERT_TRUE(Start({{"COM1", "1"}}));
    SetWord(6702, 7);
    SetWord(6700, 1);
    ASSERT_TRUE(Cycles(2));   // analysis is on
    SetWord(6701, 1);
    ASSERT_TRUE(WaitFor([&] { return Word(6701) == 0; }));
    ASSERT_TRUE(Cycles(2));
    EXPECT_EQ(brv_test::ScratchDir::Read(file), old);
    EXPECT_TRUE(cs->Completes().empty());
    EXPECT_EQ(Word(6702), 7);
    // With analysis off again the same request is served.
    SetWord(6700, 0);
    ASSERT_TRUE(Cycles(2));
    SetWord(6701, 1);
    ASSERT_TRUE(WaitFor([&] { return Word(6702) == 1; }));
    EXPECT_NE(brv_test::ScratchDir::Read(file), old);
}

TEST_F(GatewaySave, AFailedSaveLeaves6702At0AndTheFileAsItWas) {
    struct Case {
        const char* what;
        std::string text;       // the file before the save
        long long writeLimit;   // bytes the disk takes
        bool missingDir;
    };
    const std::vector<Case> cases = {
        {"the disk is full", "[COM1]\r\nSIOGatewayBlockSizeMax=00050\r\n", 8, false},
        {"the file cannot be read whole", "[COM1]\r\nK=" + std::string(600, 'v') + "\r\n", -1, false},
        {"the directory is missing", "<absent>", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text != "<absent>") Put(c.text);
        if (c.missingDir) drvfw::SetFrameworkPath(13, dir + "/missing");
        ASSERT_TRUE(Start({{"COM1", "1"}}));
        drvfw::SetConfigWriteLimit(c.writeLimit);
        SetWord(6702, 1);   // from an earlier save
        SetWord(6701, 1);
        ASSERT_TRUE(WaitFor([&] { return !cs->Completes().empty(); }));
        ASSERT_TRUE(Cycles(3));
        EXPECT_EQ(Word(6702), 0);
        EXPECT_EQ(cs->Completes().size(), 1u);
        EXPECT_EQ(brv_test::ScratchDir::Read(file), c.text);
        EXPECT_EQ(Files().size(), c.text == "<absent>" ? 0u : 1u);   // no temporary file left
        TearDown();   // and a fresh directory for the next case
        SetUp();
    }
}

TEST_F(GatewaySave, TheDriverHasTheLastWordOnTheHostPortsConfiguration) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        // A refusal leaves no gateway; the driver still starts as an ordinary master.
        EXPECT_TRUE(Start({{"COM1", "1"}}, "", accept));
        EXPECT_EQ(driver->validated, 1);
        // The host port gets the gateway port's settings with buffers of the receive size.
        EXPECT_EQ(driver->seen.wSpeed, 96);
        EXPECT_EQ(driver->seen.wReadBufSize, 600);
        EXPECT_EQ(driver->seen.wWriteBufSize, 600);
        EXPECT_EQ(host->IsOpen(), accept);
        EXPECT_EQ(driver->GatewayMode(), accept);
        EXPECT_EQ(host->ConfigureCount(), accept ? 1 : 0);
        int com2 = 0;
        for (const auto& e : cs->Log())
            if (e.kind == "message" && e.code == 9 && e.args == std::vector<std::string>{"COM2"}) ++com2;
        EXPECT_EQ(com2, accept ? 0 : 1);
        TearDown();   // and a fresh directory for the next case
        SetUp();
    }
}

}  // namespace
