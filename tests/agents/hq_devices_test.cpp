// The device-profile reader over the built-in table and over a "profiles.txt"
// that replaces it: the vendor and item lists, item lookups with aliases, the
// classification of an item's lines, condition lines that pass over parts of
// the database, and the safe handling of lines longer than the line buffer.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/agents/profile_fixture.h"

namespace {

using brv_test::captured_log;

class ProfileTest : public brv_test::ProfileDirTest {
 protected:
  void Release() override {
    HqDevicesClose(reader_);
    reader_ = nullptr;
  }
  void open_reader() {
    HqDevicesClose(reader_);
    reader_ = nullptr;
    ASSERT_EQ(HqDevicesOpen(&reader_), 1);
    ASSERT_NE(reader_, nullptr);
  }

  // Every group and item of the database in order, as "**VV=Name" and "*VV:T=Name".
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    char* code = nullptr;
    char* name = nullptr;
    for (int groups = 0; groups < 1000 && HqDevicesNextGroup(reader_, &code, &name); ++groups) {
      out.push_back(std::string("**") + code + "=" + name);
      for (int items = 0; items < 1000 && HqDevicesNextItem(reader_, &code, &name, 0); ++items) {
        out.push_back(std::string("*") + code + "=" + name);
      }
    }
    return out;
  }
  // The current item's lines as "kind name|value".
  std::vector<std::string> item_lines() {
    std::vector<std::string> out;
    char* name = nullptr;
    char* value = nullptr;
    int kind;
    for (int n = 0; n < 2000 && (kind = HqDevicesNextParam(reader_, &name, &value)) != 0; ++n) {
      out.push_back(std::to_string(kind) + " " + name + "|" + value);
    }
    return out;
  }
  bool find(const char* wanted) {
    HqDevicesRewind(reader_);
    char code[48];
    std::strncpy(code, wanted, sizeof code - 1);
    code[sizeof code - 1] = '\0';
    char* name = nullptr;
    char* group = nullptr;
    return HqDevicesGetItem(reader_, code, &name, &group) == 1;
  }

  DeviceProfileReader* reader_ = nullptr;
};

// The vendor groups and items, in order, with their display names.
const char* const kExpectedListing[] = {
    "**ZZ=GENERIC",
    "*ZZ:OXC=Carrow Client",
    "*ZZ:OXS=Carrow Master (Pull)",
    "*ZZ:OXL=Carrow Master (Push)",
    "*ZZ:GLN=Gleaner Module Device",
    "*ZZ:WWW=Web access (WWW)",
    "*ZZ:RDP=Remote Desktop (RDP)",
    "*ZZ:VNC=Remote Desktop (VNC)",
    "*ZZ:VVO=View-only VNC",
    "*ZZ:WPC=Desktop PC",
    "*ZZ:AT1=All ports, 1-way NAT",
    "*ZZ:VPN=Mobile VPN",
    "*ZZ:SUB=Subnet",
    "*ZZ:DEV=Device",
    "*ZZ:SSH=Secure Shell (SSH)",
    "*ZZ:FTP=FTP",
    "*ZZ:SMB=Shared Folder",
    "**AB=Allen-Bradley",
    "*AB:LAN=Ethernet",
    "**AR=ABB",
    "*AR:ROB=Robot",
    "*AR:HMI=CP600 HMI",
    "**AX=Axis Communications",
    "*AX:CAM=IP Camera",
    "**BR=B&R",
    "*BR:LAN=Ethernet",
    "**BH=Beckhoff",
    "*BH:EMB=Embedded Agent",
    "*BH:ETH=Ethernet",
    "*BH:LAN=Legacy (Ethernet)",
    "**BJ=Beijer",
    "*BJ:LAN=E410 Panel",
    "*BJ:IXH=iX HMI",
    "*BJ:EXT=Exter HMI",
    "**BW=Bihl+Wiedemann",
    "*BW:LAN=Ethernet",
    "**BO=Bosch Rexroth",
    "*BO:IDR=IndraDrive",
    "*BO:MLC=IndraMotion MLC",
    "**BC=BRControls",
    "*BC:LAN=Ethernet",
    "*BC:BRC45=BRC-45",
    "*BC:BRC46=BRC-46",
    "**CX=Cognex",
    "*CX:LAN=Ethernet",
    "**CO=Comau Robotics",
    "*CO:CXG=Control Unit",
    "**CT=Control Techniques",
    "*CT:LAN=Ethernet",
    "**CP=COPA-DATA",
    "*CP:ZVNC=Zenon VNC",
    "*CP:ZWEB=Zenon Web Client",
    "*CP:ZEN=Zenon All Service",
    "**CR=Crouzet",
    "**DF=Danfoss",
    "*DF:255E=AK-SC255 Ethernet",
    "**DE=Delta Electronics",
    "**MO=Eaton Moeller",
    "*MO:HMI=Ethernet HMI",
    "**EL=ELAU",
    "*EL:LAN=Ethernet",
    "**ES=ESA",
    "*ES:LAN=Ethernet",
    "**EX=Exor",
    "*EX:UOP=>EX:LAN=UniOP HMI",
    "*EX:JMO=>EX:LAN=Jmobile",
    "*EX:LAN=Ethernet HMI",
    "**FA=FANUC Robotics",
    "*FA:LAN=Ethernet",
    "**FT=Fatek Automation",
    "*FT:LAN=Ethernet",
    "**GF=GE IP",
    "*GF:QPN=QuickPanel+",
    "*GF:LAN=Ethernet",
    "**GR=Grundfos",
    "*GR:VNC=VNC Server",
    "**HA=Hakko",
    "*HA:HMI=Ethernet HMI",
    "**HI=Hilscher",
    "*HI:MPI=NetLink Gateway",
    "**HM=Hirschmann",
    "*HM:EMB=Embedded Agent",
    "*HM:LAN=Switch",
    "*HM:IPS=Industrial Protocol Switch",
    "*HM:IHS=Industrial HiVision Server",
    "**HO=Horner",
    "*HO:LAN=Ethernet",
    "**ID=IDEC",
    "*ID:LAN=Ethernet",
    "**IF=ifm electronic",
    "*IF:LAN=Ethernet",
    "**IM=IMO",
    "*IM:LAN=Ethernet",
    "**IN=InduSoft",
    "*IN:WST=Web Studio",
    "**IA=Inovance",
    "*IA:LAN=Ethernet",
    "**IV=Invensys Wonderware",
    "*IV:LAN=Ethernet",
    "**KA=Kawasaki Robotics",
    "*KA:LAN=Ethernet",
    "**KE=Keyence",
    "*KE:LAN=Ethernet",
    "**KM=Kollmorgen",
    "**KY=Koyo",
    "*KY:LAN=Ethernet",
    "**KU=KUKA Robotics",
    "*KU:LAN=Ethernet",
    "**KV=Kvaser",
    "**LZ=Lenze",
    "*LZ:LAN=Ethernet",
    "*LZ:INV=Inverter",
    "**MI=Mitsubishi Electric",
    "*MI:LAN=Ethernet",
    "*MI:GOT=HMI (GOT series)",
    "*MI:R4U=Remote4U",
    "**MX=Moxa",
    "**OM=Omron",
    "*OM:LAN=Ethernet PLC",
    "*OM:HMI=Ethernet HMI",
    "*OM:CAM=Vision",
    "**PA=Panasonic",
    "*PA:LAN=Ethernet",
    "**PK=Parker",
    "*PK:PAC=PAC Controller",
    "**PS=PEAK-System",
    "**PE=Pepperl+Fuchs",
    "*PE:LAN=Ethernet",
    "**PZ=Pilz",
    "*PZ:LAN=Ethernet",
    "**PX=Phoenix Contact",
    "*PX:LAN=Ethernet",
    "**PR=Priva",
    "*PR:LAN=Ethernet",
    "**LR=Lumora",
    "*LR:LAN=Ethernet",
    "*LR:VPN=Mobile App",
    "**RW=Rockwell Automation",
    "*RW:LAN=Ethernet",
    "**RR=RRAMAC, LLC",
    "*RR:USB=EdgeScout Logger (TCP)",
    "**SB=Saia-Burgess",
    "*SB:ESB=Ether-S-Bus",
    "**KS=Kastell Automation",
    "*KS:LAN=Ethernet",
    "*KS:VPN=Mobile App",
    "**VL=Velmora",
    "*VL:BV=Brevant",
    "*VL:BRV=Brevant Embedded",
    "*VL:FTP=#Brevant FTP",
    "*VL:HV=Halvard",
    "*VL:USBPUSH=USB Demo push logger",
    "*VL:USBPULL=USB Demo pull logger",
    "**SW=SEW",
    "*SW:INV=Inverter",
    "**SK=Sick",
    "*SK:LAN=Ethernet",
    "**SI=Siemens",
    "*SI:LAN=Ethernet",
    "*SI:Q80=Q80 Recorder",
    "**ST=Stoeber",
    "**TM=Trio Motion",
    "**TP=TP Radio",
    "**UT=Unitronics",
    "*UT:LAN=Ethernet",
    "*UT:UST=Unistream",
    "**UR=Universal Robots",
    "*UR:LAN=Ethernet",
    "**VA=Vacon",
    "*VA:INV=Inverter",
    "**VI=VIPA",
    "*VI:LAN=PLC",
    "*VI:HMI=HMI",
    "**WA=Wago",
    "*WA:LAN=Ethernet",
    "**WT=Weintek",
    "*WT:LAN=Ethernet",
    "**YK=Yaskawa",
    "*YK:LAN=Ethernet",
};

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST_F(ProfileTest, BuiltInTableListsEveryGroupAndItemInOrder) {
  open_reader();
  EXPECT_EQ(reader_->file, nullptr);
  EXPECT_STREQ(reader_->version, "581730264");
  const std::vector<std::string> expected(std::begin(kExpectedListing), std::end(kExpectedListing));
  EXPECT_EQ(listing(), expected);
  // Skipping aliases leaves the two Exor aliases out, and nothing else.
  HqDevicesRewind(reader_);
  char* code = nullptr;
  char* name = nullptr;
  int items = 0;
  bool alias_seen = false;
  while (HqDevicesNextGroup(reader_, &code, &name) && items < 1000) {
    while (HqDevicesNextItem(reader_, &code, &name, 1) && items < 1000) {
      ++items;
      alias_seen = alias_seen || name[0] == '>';
    }
  }
  EXPECT_EQ(items, 106);
  EXPECT_FALSE(alias_seen);
}

TEST_F(ProfileTest, BuiltInLookups) {
  open_reader();
  // An alias is followed forward, and its target is left in the caller's code.
  char code[48] = "EX:UOP";
  char* name = nullptr;
  char* group = nullptr;
  ASSERT_EQ(HqDevicesGetItem(reader_, code, &name, &group), 1);
  EXPECT_STREQ(code, "EX:LAN");
  EXPECT_STREQ(name, "Ethernet HMI");
  EXPECT_STREQ(group, "Exor");
  char* value = nullptr;
  ASSERT_EQ(HqDevicesGetParam(reader_, "type", &value), 1);
  EXPECT_STREQ(value, "Panel");

  // The first tcp line, whatever option block holds it.
  ASSERT_TRUE(find("ZZ:WWW"));
  ASSERT_EQ(HqDevicesGetParam(reader_, "tcp", &value), 1);
  EXPECT_STREQ(value, "+80,443");
  EXPECT_EQ(HqDevicesGetParam(reader_, "udp", &value), 0);
  HqDevicesRewindItem(reader_);
  const std::vector<std::string> www = item_lines();
  EXPECT_TRUE(holds(www, "3 ?!|!"));
  EXPECT_TRUE(holds(www, "3 ??|?"));
  EXPECT_TRUE(holds(www, "1 ?-https|Use HTTPS service"));
  EXPECT_TRUE(holds(www, "1 .user|?USER?"));

  // On this appliance the "?+VNC" block of KS:LAN and LR:LAN is passed over.
  for (const char* item : {"KS:LAN", "LR:LAN"}) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(find(item));
    const std::vector<std::string> lines = item_lines();
    EXPECT_TRUE(holds(lines, "1 service|http,80"));
    EXPECT_TRUE(holds(lines, "1 ?+RAV|Alternative Ravelo Discovery mode"));
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("vnc"), std::string::npos) << l;
      EXPECT_EQ(l.find("VNC"), std::string::npos) << l;
    }
  }
  ASSERT_TRUE(find("LR:LAN"));
  EXPECT_TRUE(holds(item_lines(), "1 ?-X|Exclusive Access&D=Prevent multiple Tessen connections"));

  // "&P7692;4829" and a bare "&" skip nothing: the items after them are found.
  ASSERT_TRUE(find("ZZ:OXS"));
  ASSERT_TRUE(find("ZZ:GLN"));
  EXPECT_FALSE(find("ZZ:NONE"));
  EXPECT_EQ(reader_->pending, -1);
}

// The key lines of an item (as item_lines gives them) that apply when the
// agent's arguments hold the one option `chosen` (none when empty) and every
// parameter has a value, by the start-up's rules for conditional blocks: "??"
// ends skipping, "?!" turns it over, "?+NAME" skips unless the option is
// given, "?-NAME" skips when it is, a parameter line applies the lines behind
// it when the parameter has a value, and a nested "?\\..." line counts only
// while its enclosing block applies.
std::multiset<std::string> applied_lines(const std::vector<std::string>& lines, const std::string& chosen) {
  std::multiset<std::string> out;
  bool skipping = false;
  for (const std::string& line : lines) {
    const std::size_t bar = line.find('|');
    const std::string kind = line.substr(0, 1);
    std::string name = line.substr(2, bar - 2);
    if (kind == "2") continue;  // help text
    if (kind == "3") {
      if (name == "??") skipping = false;
      if (name == "?!") skipping = !skipping;
      continue;
    }
    if (name[0] == '?') {
      name.erase(0, 1);
      if (name[0] == '\\') {
        if (skipping) continue;
        name.erase(0, 1);
      }
      name = name.substr(0, name.find('|'));
      if (name[0] == '+') skipping = name != chosen;
      else if (name[0] == '-') skipping = name == chosen;
      else skipping = false;
      continue;
    }
    if (!skipping) out.insert(name + "=" + line.substr(bar + 1));
  }
  return out;
}

// Every option of the built-in table does what its label says. An option
// named "Disable X" forwards nothing more when it is chosen (X's ports and
// services stand where they apply without it, as "-NAME" blocks have them
// before their "?!"); one named "Enable X", "Use X", "Support X" or "Allow X"
// adds something when it is chosen.
TEST_F(ProfileTest, EveryOptionBlockDoesWhatItsLabelSays) {
  open_reader();
  char* code = nullptr;
  char* name = nullptr;
  int disabling = 0;
  int enabling = 0;
  for (int groups = 0; groups < 1000 && HqDevicesNextGroup(reader_, &code, &name); ++groups) {
    for (int items = 0; items < 1000 && HqDevicesNextItem(reader_, &code, &name, 1); ++items) {
      const std::string item = code;
      const std::vector<std::string> lines = item_lines();
      const std::multiset<std::string> plain = applied_lines(lines, "");
      for (const std::string& line : lines) {
        const std::size_t bar = line.find('|');
        std::string option = line.substr(2, bar - 2);
        if (line[0] != '1' || option[0] != '?') continue;
        option.erase(0, option[1] == '\\' ? 2 : 1);
        if (option[0] != '+' && option[0] != '-') continue;  // a parameter
        const std::string label = line.substr(bar + 1, line.find('&', bar) - bar - 1);
        const std::multiset<std::string> chosen = applied_lines(lines, option);
        std::vector<std::string> added;
        std::set_difference(chosen.begin(), chosen.end(), plain.begin(), plain.end(), std::back_inserter(added));
        SCOPED_TRACE(item + " " + option + "=" + label);
        const auto starts = [&](const char* word) { return label.rfind(word, 0) == 0; };
        if (starts("Disable ")) {
          ++disabling;
          EXPECT_EQ(added, std::vector<std::string>{}) << "choosing it forwards these";
        } else if (starts("Enable ") || starts("Use ") || starts("Support ") || starts("Allow ")) {
          ++enabling;
          EXPECT_NE(added, std::vector<std::string>{}) << "choosing it adds nothing";
        }
      }
    }
  }
  EXPECT_GE(disabling, 11);
  EXPECT_GE(enabling, 8);
}

TEST_F(ProfileTest, GroupBoundariesAndRewindingAnItem) {
  open_reader();
  ASSERT_TRUE(find("AB:LAN"));
  const std::vector<std::string> ab = {
      "1 type|Generic", "1 tvx|w/vr", "1 tcp|80,2222,44818", "1 ftp|21",
      "1 service|http,80", "1 udp|44818", "1 .bcast|1",
  };
  EXPECT_EQ(item_lines(), ab);
  // The last item of a group ends at the next group line, which NextItem then
  // also stops at, and NextGroup returns.
  char* code = nullptr;
  char* name = nullptr;
  EXPECT_EQ(HqDevicesNextParam(reader_, &code, &name), 0);
  EXPECT_EQ(HqDevicesNextItem(reader_, &code, &name, 0), 0);
  ASSERT_EQ(HqDevicesNextGroup(reader_, &code, &name), 1);
  EXPECT_STREQ(code, "AR");
  EXPECT_STREQ(name, "ABB");
  ASSERT_EQ(HqDevicesNextItem(reader_, &code, &name, 0), 1);
  EXPECT_STREQ(code, "AR:ROB");
  const std::vector<std::string> first = item_lines();
  HqDevicesRewindItem(reader_);
  EXPECT_EQ(item_lines(), first);

  HqDevicesRewind(reader_);
  ASSERT_EQ(HqDevicesGetGroup(reader_, "EX", &name), 1);
  EXPECT_STREQ(name, "Exor");
  ASSERT_EQ(HqDevicesNextItem(reader_, &code, &name, 0), 1);
  EXPECT_STREQ(code, "EX:UOP");
  EXPECT_STREQ(name, ">EX:LAN=UniOP HMI");
  EXPECT_EQ(HqDevicesGetGroup(reader_, "EX", &name), 0);
}

TEST_F(ProfileTest, ExcludedAndObsoleteItems) {
  open_reader();
  const struct {
    const char* item;
    int excluded;
    int code;  // -1: left untouched
  } cases[] = {
      {"ZZ:OXC", 0, 1},  {"ZZ:OXS", 1, 2},      {"ZZ:OXL", 0, 2},  {"ZZ:SUB", 0, 34},
      {"ZZ:GLN", 1, 16}, {"VL:USBPUSH", 1, -1}, {"VL:USBPULL", 1, -1}, {"ZZ:WWW", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(find(c.item));
    int code = -1;
    EXPECT_EQ(HqAgentExclude(reader_, &code), c.excluded);
    EXPECT_EQ(code, c.code);
  }

  AgentMapEntry ftp{};
  AgentMapEntry alias{};
  std::strcpy(ftp.type, "VL:FTP");
  std::strcpy(alias.type, "EX:UOP");
  AgentMapEntry* agents[] = {&ftp, &alias, nullptr};
  AgentMapEntry* none[] = {nullptr};
  char plain[] = "Ethernet";
  char hidden[] = "#Brevant FTP";
  char aliased[] = ">EX:LAN=UniOP HMI";
  char* name = plain;
  EXPECT_EQ(HqAgentObsolete(nullptr, "AB:LAN", &name), 0);
  name = hidden;
  EXPECT_EQ(HqAgentObsolete(nullptr, "VL:FTP", &name), 1);
  EXPECT_EQ(HqAgentObsolete(none, "VL:FTP", &name), 1);
  EXPECT_EQ(HqAgentObsolete(agents, "VL:FTP", &name), 0);
  EXPECT_STREQ(name, "Brevant FTP");
  name = aliased;
  EXPECT_EQ(HqAgentObsolete(agents, "EX:UOP", &name), 0);
  EXPECT_STREQ(name, "EX:LAN=UniOP HMI");
  EXPECT_STREQ(alias.type, "EX:LAN");
}

// A file replaces the table: CR LF and trailing blanks are dropped, conditions
// pass over lines and items, conditional descriptions are shown by letter, and
// the tail of an overlong line never becomes a line of its own.
TEST_F(ProfileTest, ProfilesFileReplacesTheTable) {
  const std::string overlong = "/" + std::string(1500, 'a') + "tcp=9";
  const std::string exact = "/" + std::string(1022, 'b');  // fills the buffer, nothing lost
  write_profiles(
      "# comment\r\n"
      "**QQ=Test Vendor  \r\n"
      "oui=000000\r\n"
      "  *QQ:ONE=First \t\r\n"
      "type=PLC   \t\r\n"
      "/\\continued\r\n"
      "/?XE shown text\r\n"
      "/?XS hidden\r\n"
      "/?E\r\n"
      "/? always\r\n"
      "@ also a comment\r\n"
      "%V9002\r\n"
      "*QQ:SKIP=Skipped item\r\n"
      "tcp=1\r\n"
      "%!\r\n"
      "tcp=2\r\n"
      "&P7692;4829\r\n"
      "udp=3\r\n"
      "%P8357\r\n"
      "udp=4\r\n"
      "%\r\n"
      "*QQ:TWO=Second\r\n" +
      overlong + "\r\n" + exact + "\r\n" + std::string("/nul\0tcp=7\n", 11) +
      "service=http,80\n"
      "**RR=Other\n");
  open_reader();
  EXPECT_NE(reader_->file, nullptr);
  const std::vector<std::string> expected = {"**QQ=Test Vendor", "*QQ:ONE=First", "*QQ:TWO=Second", "**RR=Other"};
  EXPECT_EQ(listing(), expected);

  ASSERT_TRUE(find("QQ:ONE"));
  const std::vector<std::string> one = {
      "1 type|PLC", "2 /\\continued|\\continued", "2 /?XE shown text|shown text", "2 /? always|always",
      "1 tcp|2",    "1 udp|3",
  };
  EXPECT_EQ(item_lines(), one);
  char* value = nullptr;
  ASSERT_EQ(HqDevicesGetParam(reader_, "udp", &value), 1);
  EXPECT_STREQ(value, "3");
  EXPECT_FALSE(find("QQ:SKIP"));

  captured_log().clear();
  ASSERT_TRUE(find("QQ:TWO"));
  const std::vector<std::string> two = {
      "2 " + overlong.substr(0, 1023) + "|" + overlong.substr(1, 1022),
      "2 " + exact + "|" + exact.substr(1),
      "2 /nul|nul",
      "1 service|http,80",
  };
  EXPECT_EQ(item_lines(), two);
  EXPECT_EQ(brv_test::count_log_holding("profiles.txt: line 23 longer than 1023 bytes"), 1);
  ASSERT_EQ(HqDevicesGetParam(reader_, "service", &value), 1);
  EXPECT_STREQ(value, "http,80");
  EXPECT_EQ(HqDevicesGetParam(reader_, "tcp", &value), 0);
}

// Condition lines one at a time: whether the key line after them is skipped.
TEST_F(ProfileTest, ConditionTerms) {
  const struct {
    const char* condition;
    bool skips;
  } cases[] = {
      {"%V9002", true},         {"%V9003", false},       {"%9003;9002", true},  {"%V9003 9002", true},
      {"%E0", true},            {"%E9002", true},        {"%E1", false},        {"%P8357", true},
      {"%P7692;4829", false},   {"%T1", true},           {"%X1", false},        {"&V9002", false},
      {"&V9003;%V9002", true},  {"%V9002;&P1", true},    {"%&V9002", false},    {"%T", false},
      {"%v9002", false},        {"%P1;T5", true},        {"%P8357x;T1", true},  {"%Vzz;T1", false},
      {"%", false},             {"&", false},            {"%!", true},          {"%V0009002", true},
      {"%P99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    write_profiles(std::string("**G=g\n*G:A=a\n") + c.condition + "\nk=1\n");
    open_reader();
    ASSERT_TRUE(find("G:A"));
    char* value = nullptr;
    EXPECT_EQ(HqDevicesGetParam(reader_, "k", &value), c.skips ? 0 : 1);
  }
}

TEST_F(ProfileTest, OpenWithoutMemoryFails) {
  write_profiles("**G=g\n");
  KX_alloc_test_fail_nth(1, false);
  DeviceProfileReader* reader = reinterpret_cast<DeviceProfileReader*>(&api_);
  EXPECT_EQ(HqDevicesOpen(&reader), 0);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_EQ(reader, nullptr);
  HqDevicesClose(nullptr);
}

}  // namespace
