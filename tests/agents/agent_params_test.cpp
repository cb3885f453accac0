// Agent cfg texts and parameter sets: the argument parser in both modes, value
// checks by type, loading a set from the built-in profiles (descriptors, the
// positional skip rule, options, Tovarix services, custom text, headers and
// errors), storing it back (scrambled passwords, normalised lists, defaults
// left out) and freeing it, also when memory runs out.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/agents/profile_fixture.h"

namespace {

// The list in its order, as "name=value" or "name" for a node without value.
std::string parsed(const char* text, int word_mode, int* positional = nullptr) {
  AgentArg* list = nullptr;
  const int n = HqAgentParseArgs(text, &list, word_mode);
  if (positional != nullptr) *positional = n;
  std::string out;
  for (AgentArg* a = list; a != nullptr; a = a->next) {
    if (!out.empty()) out += ";";
    out += a->name;
    if (a->value != nullptr) out += std::string("=") + a->value;
  }
  // Freeing takes the address of the list head and has to reset it to null, which the next check
  // pins. The text in out is already a copy, so it outlives the nodes.
  HqAgentFreeArgs(&list);
  EXPECT_EQ(list, nullptr);
  return out;
}

class ArgsTest : public brv_test::ProfileDirTest {};

TEST_F(ArgsTest, ParseArgs) {
  // A repeated name keeps its place and takes the newer value: "p=1 q p=2" leaves p=2 last, behind
  // #1=q. Names are case-sensitive, so -A and -a are two nodes. A lone "-" adds nothing and does
  // not advance the positional numbers. "x=" gives a node with a null value, while "=v" gives one
  // with an empty name. Mode 1 keeps -https and -DEBUG whole, yet still splits -Dfoo into -D and
  // foo.
  const struct {
    const char* text;
    int word_mode;
    const char* list;  // newest name first
    int positional;
  } cases[] = {
      {"PLC -x +EXT USER=bob USER=ann", 1, "USER=ann;+EXT;-x;#1=PLC", 1},
      {"-https", 1, "-https", 0},
      {"-https", 0, "-h=ttps", 0},
      {"-Dfoo", 1, "-D=foo", 0},
      {"-DEBUG", 1, "-DEBUG", 0},
      {"-DEBUG", 0, "-D=EBUG", 0},
      {"-Ab -aB", 1, "-a=B;-A=b", 0},
      {"- a  b -", 1, "#2=b;#1=a", 2},
      {"x= +a=b =v", 0, "=v;+a=b;x", 0},
      {"p=1 q p=2 -c1 -c2", 0, "-c=2;#1=q;p=2", 1},
      {"", 1, "", 0},
      {"   ", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int positional = -1;
    EXPECT_EQ(parsed(c.text, c.word_mode, &positional), c.list);
    EXPECT_EQ(positional, c.positional);
  }
}

TEST_F(ArgsTest, LookupsAndMarks) {
  for (int word_mode : {0, 1}) {
    SCOPED_TRACE(word_mode);
    AgentArg* list = nullptr;
    ASSERT_EQ(HqAgentParseArgs("10.0.0.1 -https +vnc port=80 -x", &list, word_mode), 1);
    ASSERT_NE(HqAgentArg("-https", list), nullptr);
    // A lookup must work whichever way the text was split. In mode 0 the node is "-h" with value
    // "ttps", and asking for "-https" returns that value. In mode 1 the node is "-https" without a
    // value, and the result is an empty string, not null, so a present switch differs from an
    // absent one.
    EXPECT_STREQ(HqAgentArg("-https", list), word_mode ? "" : "ttps");
    EXPECT_STREQ(HqAgentArg("+vnc", list), "");
    EXPECT_STREQ(HqAgentArg("port", list), "80");
    EXPECT_STREQ(HqAgentArgN(1, list), "10.0.0.1");
    EXPECT_EQ(HqAgentArgN(2, list), nullptr);
    EXPECT_EQ(HqAgentArg("+rdp", list), nullptr);
    // The list holds "-x", but a longer name that merely starts with it must not match.
    EXPECT_EQ(HqAgentArg("-xyz", list), nullptr);
    // HqAgentArg and HqAgentArgN are pure lookups and leave the used marks at 0. GetAgentArg with
    // a last argument of 1 sets the mark on the node it finds.
    for (AgentArg* a = list; a != nullptr; a = a->next) EXPECT_EQ(a->used, 0) << a->name;
    EXPECT_NE(GetAgentArg("-https", list, 1), nullptr);
    EXPECT_NE(GetAgentArg("port", list, 1), nullptr);
    for (AgentArg* a = list; a != nullptr; a = a->next) {
      // Comparing two characters covers both modes, as the marked node is called "-h" in mode 0
      // and "-https" in mode 1.
      const bool marked = std::strcmp(a->name, "port") == 0 || std::strncmp(a->name, "-h", 2) == 0;
      EXPECT_EQ(a->used, marked ? 1 : 0) << a->name;
    }
    HqAgentFreeArgs(&list);
  }
}

TEST_F(ArgsTest, ValidateValues) {
  // Result and message are independent. A malformed value such as "12a" is kept and gets a
  // message, so the user's text is not lost. A subnet where no mask is allowed is skipped with a
  // message, and a bare "#" is skipped silently. Null and empty values pass, as do types 14 and
  // -1.
  const struct {
    const char* name;
    int type;
    const char* value;
    int allow_mask;
    int result;
    const char* message;
  } cases[] = {
      {"#1", AGENT_PARAM_IP, "10.0.0.5", 0, AGENT_VALUE_KEPT, ""},
      {"#1", AGENT_PARAM_IP, "10.0.0.0/24", 0, AGENT_VALUE_SKIPPED, "Subnet mask not allowed"},
      {"hqa", AGENT_PARAM_IP, "10.0.0.0/24", 0, AGENT_VALUE_SKIPPED, "Subnet mask not allowed"},
      {"#1", AGENT_PARAM_IP, "10.0.0.0/24", 1, AGENT_VALUE_KEPT, ""},
      {"#2", AGENT_PARAM_IP, "#", 0, AGENT_VALUE_SKIPPED, ""},
      {"hqa", AGENT_PARAM_IP, "abc", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_IPLIST, "1.2.3.4-1.2.3.9,5", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_IPLIST, "1.2.3.4 5", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_IPNUM, "1.2", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_IPNUM, "1-2", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_NUMERIC, "0123", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_NUMERIC, "12a", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_MAC, "00:1A-2b.3c", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_MAC, "00:1g", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_PORTS, "*x", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_PORTS, "80,443-445", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_PORTS, "80 443", 0, AGENT_VALUE_KEPT, "Invalid parameter value"},
      {"x", AGENT_PARAM_STRING, "a b&c", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_RAW, "/x/", 0, AGENT_VALUE_KEPT, ""},
      {"x", 14, "x", 0, AGENT_VALUE_KEPT, ""},
      {"x", -1, "x", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_NUMERIC, "", 0, AGENT_VALUE_KEPT, ""},
      {"x", AGENT_PARAM_NUMERIC, nullptr, 0, AGENT_VALUE_KEPT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type) + " " + (c.value ? c.value : "(none)"));
    char message[AGENT_MESSAGE_SIZE];
    // The buffer starts without a terminator, so the validator has to write the message on each
    // call, including an empty one for an accepted value. A message left untouched would not
    // compare equal to "".
    std::memset(message, 'z', sizeof message);
    EXPECT_EQ(ValidateAgentParam(c.name, c.type, c.value, c.allow_mask, message), c.result);
    EXPECT_STREQ(message, c.message);
  }
  // The type names are indexed by the AGENT_PARAM_ constants, so inserting or reordering one side
  // without the other breaks these two checks.
  EXPECT_STREQ(HqAgentArgTypes[AGENT_PARAM_BAUD], "serialBbaud");
  EXPECT_STREQ(HqAgentArgTypes[AGENT_PARAM_PORTS], "portList");
}

// ---------------------------------------------------------------------------
// Parameter sets
// ---------------------------------------------------------------------------

class ParamsTest : public brv_test::ProfileDirTest {
 protected:
  void Release() override { FreeAgentParameters(&set_); }

  void load(const char* type, const char* cfg, const char* name = "", AgentParamGetter getter = nullptr,
            void* context = nullptr) {
    // The previous set is released before the new load, so a test can load repeatedly without
    // leaking. On the first call the set is still all zero, which the free function has to accept.
    FreeAgentParameters(&set_);
    // Clearing the whole entry first guarantees termination, because each strncpy below stops one
    // byte short of its field. It also means that the arguments must not point into entry_ itself.
    std::memset(&entry_, 0, sizeof entry_);
    std::strncpy(entry_.type, type, sizeof entry_.type - 1);
    std::strncpy(entry_.cfg, cfg, sizeof entry_.cfg - 1);
    std::strncpy(entry_.name, name, sizeof entry_.name - 1);
    // The return value is 0 even for unsupported types and failed allocations, as the tests below
    // also go through here. Errors are reported in error_text instead.
    EXPECT_EQ(LoadAgentParameters(&entry_, 3, &set_, getter, context), 0);
    EXPECT_EQ(set_.index, 3);
  }
  // Storing overwrites entry_.cfg, so the text passed to load is gone afterwards. The result is a
  // copy.
  std::string stored() {
    StoreAgentParameters(&entry_, &set_);
    return entry_.cfg;
  }
  // A missing label records a failure and returns null. value_of accepts that null, but a test
  // that uses -> on the result needs a label the loaded set really has.
  AgentParameterItem* item(const char* label) {
    for (AgentParameterItem* i = set_.items; i != nullptr; i = i->next) {
      if (i->label != nullptr && std::strcmp(i->label, label) == 0) return i;
    }
    ADD_FAILURE() << "no item " << label;
    return nullptr;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (AgentParameterItem* i = set_.items; i != nullptr; i = i->next) out.push_back(i->label ? i->label : "");
    return out;
  }
  // Gives "service:index:flags " per service, with a trailing space that the expected strings must
  // include.
  std::string services() {
    std::string out;
    for (TvxServiceItem* s = set_.services; s != nullptr; s = s->next) {
      out += std::string(s->service) + ":" + std::to_string(s->index) + ":" + std::to_string(s->flags) + " ";
    }
    return out;
  }

  AgentMapEntry entry_{};
  AgentParameterSet set_{};
};

const char* value_of(AgentParameterItem* item) { return item != nullptr && item->value ? item->value : "(none)"; }

TEST_F(ParamsTest, LoadThenStoreRoundTrips) {
  const struct {
    const char* type;
    const char* cfg;
    const char* stored;
    const char* custom;
  } cases[] = {
      // "#" has no '.', so it is not an address: Tessen stays empty and it is kept as custom text;
      // without ping "Always On" is on.
      {"ZZ:VNC", "10.0.0.5 # +EXT", "10.0.0.5 -on +EXT #", "#"},
      {"ZZ:VNC", "pc", "pc -on", nullptr},
      {"ZZ:VNC", "-D10.0.0.5 -on", "-D10.0.0.5 -on", nullptr},
      // A subnet is no device address: offered to both positional parameters, kept as custom text.
      {"ZZ:VNC", "10.0.0.0/24 10.0.0.7", "-on 10.0.0.0/24 10.0.0.7", "10.0.0.0/24 10.0.0.7"},
      {"ZZ:SUB", "10.0.0.0/24 TCPD=80 +BC", "10.0.0.0/24 TCPD=80 +BC", nullptr},
      {"AB:LAN", "10.0.0.1 +vnc -https +Lhttp x=1", "10.0.0.1 -on +Lhttp -https +vnc x=1", "x=1"},
      {"AB:LAN", "10.0.0.1 10.0.0.2 hqa=10.1.0.1 tcp=502 -p7", "10.0.0.1 10.0.0.2 hqa=10.1.0.1 -on tcp=502 -p7",
       "-p7"},
      // A value equal to its default is left out.
      {"ZZ:OXS", "10.0.0.9 PORT=1799", "10.0.0.9 -on", nullptr},
      {"ZZ:OXS", "10.0.0.9 PORT=1800", "10.0.0.9 -on PORT=1800", nullptr},
      {"QQ:NONE", "10.0.0.3 extra", "10.0.0.3 -on extra", "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.cfg);
    load(c.type, c.cfg);
    EXPECT_EQ(set_.error_text, nullptr);
    EXPECT_STREQ(set_.custom_text, c.custom);
    EXPECT_EQ(stored(), c.stored);
    // Loading the stored text again gives the same text.
    const std::string first = entry_.cfg;
    // The stored text has to be copied out before this call, since load clears entry_ before
    // reading its arguments.
    load(c.type, first.c_str());
    EXPECT_EQ(stored(), first);
  }

  // Where the platform can ping, "Always On" is an ordinary option.
  api_.platform.ping_support = 1;
  load("ZZ:VNC", "10.0.0.5 +EXT");
  EXPECT_EQ(stored(), "10.0.0.5 +EXT");
  load("ZZ:VNC", "10.0.0.5 -on");
  // With ping available, "-on" is stored because the text asked for it and not because of a
  // default, so the default flag must be clear.
  EXPECT_EQ(item("Always On")->flags & AGENT_ITEM_DEFAULT_ON, 0);
  EXPECT_EQ(stored(), "10.0.0.5 -on");
  api_.platform.ping_support = 0;

  load("ZZ:VNC", "10.0.0.5 # +EXT");
  EXPECT_STREQ(value_of(item("Device Address")), "10.0.0.5");
  EXPECT_STREQ(value_of(item("Address on Tessen")), "(none)");
  // A switch without a value loads as "1".
  EXPECT_STREQ(value_of(item("Extended VNC encodings")), "1");
  EXPECT_EQ(item("Always On")->flags & AGENT_ITEM_DEFAULT_ON, AGENT_ITEM_DEFAULT_ON);

  load("ZZ:VNC", "10.0.0.0/24 10.0.0.7");
  EXPECT_STREQ(item("Device Address")->message, "Subnet mask not allowed");
  EXPECT_STREQ(item("Address on Tessen")->message, "Subnet mask not allowed");
  EXPECT_EQ(item("Device Address")->flags & AGENT_ITEM_ERROR, AGENT_ITEM_ERROR);
  load("ZZ:VNC", "10.0.0.5 hqa=nodots");
  // The malformed address is still the item's value, alongside its message. The subnet above was
  // refused instead and ended up in the custom text.
  EXPECT_STREQ(value_of(item("Address on Corrano")), "nodots");
  EXPECT_STREQ(item("Address on Corrano")->message, "Invalid parameter value");
}

TEST_F(ParamsTest, DescriptorsOfTheItem) {
  load("ZZ:WWW", "", "Web");
  EXPECT_STREQ(set_.header, "\"Web\" - GENERIC Web access (WWW) Agent");
  EXPECT_STREQ(set_.device_kind, "Service");
  EXPECT_STREQ(set_.group_name, "GENERIC");
  EXPECT_STREQ(set_.help_key, "agent.vendor");
  EXPECT_EQ(set_.carrow_mode, CARROW_NONE);
  const std::vector<std::string> www = {
      "Device Address", "Address on Tessen", "Address on Corrano", "Always On", "Extra TCP ports", "Extra UDP ports",
      "Extra TVX Service", "Use HTTPS service", "User name", "Password", "Path",
  };
  EXPECT_EQ(labels(), www);
  // Items and services share one index range, so with items 0 to 10 the first service starts at
  // 11. Services are four apart (11, 15, 19).
  EXPECT_EQ(set_.item_count, 11);
  AgentParameterItem* address = item("Device Address");
  EXPECT_EQ(set_.address_index, 0);
  EXPECT_STREQ(address->description, "Target device IP address. Use 'PC' for Host PC.");
  EXPECT_STREQ(address->hint, "PC,BV,LO");
  EXPECT_EQ(address->flags & (AGENT_ITEM_ADDRESS | AGENT_ITEM_MANDATORY), AGENT_ITEM_ADDRESS | AGENT_ITEM_MANDATORY);
  EXPECT_STREQ(item("Extra TCP ports")->description, "Standard TCP Ports: +80,443,+443,80");
  EXPECT_EQ(item("Extra TCP ports")->flags & AGENT_ITEM_SECTION, AGENT_ITEM_SECTION);
  EXPECT_STREQ(item("Extra UDP ports")->description, "Standard UDP Ports: none.  Format: PORT,PORT-PORT,...");
  EXPECT_STREQ(item("Extra TVX Service")->description, "Standard Services: http,+80 https,+443");
  EXPECT_EQ(item("Use HTTPS service")->type, AGENT_PARAM_BOOL);
  EXPECT_EQ(item("Use HTTPS service")->flags & AGENT_ITEM_SECTION, AGENT_ITEM_SECTION);
  EXPECT_EQ(item("Password")->type, AGENT_PARAM_PASSWORD);
  EXPECT_STREQ(item("User name")->name, "USER");
  // "wh/vr": http without an HTTPS choice and on by default; vnc and rdp off.
  EXPECT_EQ(services(), "http:11:1 vnc:15:0 rdp:19:0 ");
  // "w/vr": http on by default with an HTTPS choice (mode 1); vnc and rdp off.
  load("AB:LAN", "");
  // Seven items put http at 7. Its flags are 33 = 1 + 32: the default-on bit seen in ZZ:WWW, plus
  // HTTPS mode 1.
  EXPECT_EQ(services(), "http:7:33 vnc:11:0 rdp:15:0 ");

  // Carrow modes keep only the descriptors of their mode; lblLD renames the address.
  load("ZZ:OXC", "");
  EXPECT_EQ(set_.carrow_mode, CARROW_CLIENT);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Device Address", "Always On", "Log Server Address", "Log Server Port"}));
  EXPECT_STREQ(set_.header, "New \"\" -  Carrow Client Agent");
  load("ZZ:OXS", "");
  EXPECT_EQ(set_.carrow_mode, CARROW_PULL);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Log Server Address", "Always On", "Listen Port"}));
  EXPECT_STREQ(item("Listen Port")->default_value, "1799");
  ASSERT_NE(set_.info_text, nullptr);
  EXPECT_NE(std::strstr(set_.info_text, "\nCarrow set-up @@  describes the pull and push modes."), nullptr);

  load("ZZ:SUB", "");
  EXPECT_EQ(set_.class_bits & AGENT_CLASS_SUBNET, AGENT_CLASS_SUBNET);
  EXPECT_EQ(labels()[0], "Device Subnet/Mask");
  EXPECT_EQ(item("Device Subnet/Mask")->flags & AGENT_ITEM_MASK, AGENT_ITEM_MASK);
  EXPECT_EQ(labels().size(), 7u);
  ASSERT_NE(set_.info_text, nullptr);
  const std::string info = set_.info_text;
  // rfind with position 0 is a prefix test; it does not search the rest of the text.
  EXPECT_EQ(info.rfind("A subnet agent forwards", 0), 0u);
  EXPECT_NE(info.find("\nThe device address is the network address of the subnet with its mask, for example"),
            std::string::npos);
  EXPECT_NE(info.find("192.168.10.0/24.<ul><li>TCP device ports"), std::string::npos);
  EXPECT_NE(info.find("\nBroadcasts are passed only when enabled below."), std::string::npos);
  EXPECT_NE(info.find("\nLeave the TCP device ports empty"), std::string::npos);

  // An alias loads its target.
  load("EX:UOP", "", "HMI1");
  EXPECT_STREQ(set_.header, "\"HMI1\" - Exor Ethernet HMI Agent");
  EXPECT_STREQ(set_.item_code, "EX:UOP");
}

TEST_F(ParamsTest, UnknownAndUnsupportedItems) {
  load("QQ:NONE", "", "PLC1");
  EXPECT_STREQ(set_.header, "Device \"PLC1\" (QQ:NONE Agent) Details");
  EXPECT_STREQ(set_.item_name, "QQ:NONE");
  // A type without a profile still gets the seven common parameters, so its address can be loaded
  // and stored as in the round-trip table.
  EXPECT_EQ(set_.item_count, 7);
  load("QQ:NONE", "");
  EXPECT_STREQ(set_.header, "New Device \"\" (QQ:NONE Agent) Details");

  // An unsupported type leaves no items, services or custom text, even though the cfg has words.
  // The agent name and the loaded flag are still set, so the caller can show which agent the error
  // concerns.
  const struct {
    const char* type;
    const char* error;
  } cases[] = {
      {"CUSTOM", "[9]Custom agents not supported"},
      {"ZZ:GLN", "[8]GLN agents not supported"},
      {"VL:USBPUSH", "[7]Usbstick agent not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    load(c.type, "10.0.0.1 +x", "A");
    EXPECT_STREQ(set_.error_text, c.error);
    EXPECT_EQ(set_.items, nullptr);
    EXPECT_EQ(set_.services, nullptr);
    EXPECT_EQ(set_.custom_text, nullptr);
    EXPECT_STREQ(set_.agent_name, "A");
    EXPECT_EQ(set_.flags & AGENT_SET_LOADED, AGENT_SET_LOADED);
  }
  load("ZZ:GLN", "", "G");
  EXPECT_STREQ(set_.header, "\"G\" - GENERIC Gleaner Module Device Agent");
}

// Form values through the getter: lists are normalised, passwords never stored
// in plain text, and the stored text loads back to the same values.
std::map<int, std::string> g_form;
// Null means the form has no field with that index, while "" is a field left empty. The pointer
// refers into g_form, so the map entry must not change while it is in use.
const char* form_value(int index, AgentParameterItem*, TvxServiceItem*, void*) {
  const auto it = g_form.find(index);
  return it == g_form.end() ? nullptr : it->second.c_str();
}

TEST_F(ParamsTest, FormValuesAndPasswords) {
  // ZZ:WWW: 0 address, 4 tcp, 7 -https, 8 USER, 9 PASS; services from 11 (http), 15 (vnc), 19 (rdp).
  g_form = {{0, "10.0.0.8"}, {1, ""}, {4, " 80, 443 ,"}, {8, "bob"}, {9, "s3cret pass"}, {15, "1"}, {20, "1"}};
  // Index 15 is the first slot of vnc and gives "+vnc"; index 20 is 19 + 1, the second slot of
  // rdp, and gives "+Lrdp".
  load("ZZ:WWW", "", "W", form_value, nullptr);
  EXPECT_EQ(set_.custom_text, nullptr);
  const std::string cfg = stored();
  EXPECT_EQ(cfg.rfind("10.0.0.8 -on tcp=80,443 USER=bob PASS=~", 0), 0u) << cfg;
  // These 12 characters start with the tilde that closes the scrambled password. Its content is
  // not pinned, only framed by the two checks.
  EXPECT_EQ(cfg.substr(cfg.size() - 12), "~ +vnc +Lrdp") << cfg;
  EXPECT_EQ(cfg.find("s3cret"), std::string::npos) << cfg;
  EXPECT_STREQ(entry_.name, "W");
  load("ZZ:WWW", cfg.c_str());
  EXPECT_STREQ(value_of(item("Password")), "s3cret pass");
  EXPECT_STREQ(value_of(item("Extra TCP ports")), "80,443");
  EXPECT_EQ(services(), "http:11:1 vnc:15:2 rdp:19:8 ");
  EXPECT_EQ(set_.custom_text, nullptr);
  // Loading has put the plain password back into the set, so a second store must scramble it anew.
  const std::string again = stored();
  EXPECT_EQ(again.find("s3cret"), std::string::npos);
  load("ZZ:WWW", again.c_str());
  EXPECT_STREQ(value_of(item("Password")), "s3cret pass");

  // The HTTPS choice of an http service that offers one.
  g_form = {{0, "10.0.0.1"}, {10, "1"}};
  // http starts at 7 here, so index 10 is its fourth slot, the HTTPS choice.
  load("AB:LAN", "", "", form_value, nullptr);
  EXPECT_EQ(tvx_https_mode(set_.services->flags), 2);
  EXPECT_EQ(stored(), "10.0.0.1 -on -https");
  // The map is global and would otherwise keep its values after this test.
  g_form.clear();
}

TEST_F(ParamsTest, OutOfMemoryLeavesOnlyTheError) {
  bool completed = false;
  // Each round makes a later allocation fail, until a load finishes with no failure injected. The
  // limit of 400 keeps the loop finite, and the final check fails if it was reached first.
  for (long n = 1; n < 400 && !completed; ++n) {
    SCOPED_TRACE(n);
    const std::size_t blocks = KX_alloc_test_live_blocks();
    KX_alloc_test_fail_nth(n, false);
    load("ZZ:WWW", "10.0.0.1 PASS=~abcd~ +vnc custom", "N");
    completed = KX_alloc_test_injected() == 0;
    // Injection is switched off after its count is read and before anything else runs, so the
    // failure stays confined to the load.
    KX_alloc_test_fail_nth(0, false);
    if (!completed && set_.items == nullptr && set_.services == nullptr && set_.error_text != nullptr) {
      EXPECT_STREQ(set_.error_text, "[1]Out of memory");
    }
    if (completed) {
      EXPECT_EQ(set_.error_text, nullptr);
      EXPECT_STREQ(set_.custom_text, "custom");
    }
    FreeAgentParameters(&set_);
    // Whatever point the load failed at, freeing the set must return to the block count taken
    // before it.
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks);
  }
  EXPECT_TRUE(completed);
}

TEST_F(ParamsTest, FreeingServicesWithoutItems) {
  // The set takes ownership of the node and its strings, so they come from the KX_ allocator that
  // FreeAgentParameters is tested against. With no items present, the services and the header must
  // still be released and their pointers cleared, as the set may be freed again.
  auto* service = static_cast<TvxServiceItem*>(KX_calloc(1, sizeof(TvxServiceItem)));
  ASSERT_NE(service, nullptr);
  service->service = KX_strdup("vnc");
  service->label = KX_strdup("VNC");
  set_.services = service;
  set_.header = KX_strdup("h");
  FreeAgentParameters(&set_);
  EXPECT_EQ(set_.services, nullptr);
  EXPECT_EQ(set_.header, nullptr);
}

}  // namespace
