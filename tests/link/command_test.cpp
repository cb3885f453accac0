// The command machine against a module whose read, write and control
// callbacks the test steers: what the server gets (response pieces, end
// messages, command errors 400/430/431/432), which callbacks run in which
// order for chunked writes, out-of-order chunks, restarts and the master
// module's reboot, and a command the module completes later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/approval.h"
#include "link/acm_command.h"
#include "link/acm_operational.h"
#include "tests/link/keepalive_fixture.h"
#include "tests/link/link_messages.h"

namespace {

using keepalive::Bytes;
using keepalive::cat;
using keepalive::msg;
using keepalive::text;

struct Steer {
  std::vector<std::string> calls;
  int open_result = 0;
  int data_result = 0;
  int end_result = 0;
  int abort_result = 0;
  int control_result = 0;
  int read_result = 0;
  int read_size = 0;
  int restart_result = 0;
  bool utf8 = false;
};
Steer* g = nullptr;

int read_file(AcmModule* m, const char* name, std::uint8_t flag) {
  g->calls.push_back("read " + std::string(name) + " " + std::to_string(flag));
  if (g->utf8) hq_acm_response_data_charset_utf8(m);
  const std::string data(static_cast<std::size_t>(g->read_size), 'r');
  if (!data.empty() && hq_acm_deliver_response_data(m, data.data(), g->read_size) != 0) return 1;
  return g->read_result;
}
int write_file(AcmModule*, const char* name, const void* data, int length) {
  if (name != nullptr) {
    g->calls.push_back("open " + std::string(name));
    return g->open_result;
  }
  if (data != nullptr) {
    g->calls.push_back("data " + std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
    return g->data_result;
  }
  g->calls.push_back(length < 0 ? "abort" : "end");
  return length < 0 ? g->abort_result : g->end_result;
}
int control(AcmModule*, const char* text) {
  g->calls.push_back("control " + std::string(text));
  return g->control_result;
}
int restart(AcmModule*) {
  g->calls.push_back("restart");
  return g->restart_result;
}

const ModuleConfApi kConf = link_messages::command_conf(read_file, write_file, control, restart);

// The payload of a command message: chunk flags, the unused four bytes of a
// first chunk, the id, one unused byte, then the bytes.
Bytes chunk(std::uint8_t flags, std::uint32_t id, const Bytes& bytes) {
  Bytes p = {flags};
  if ((flags & ACM_CHUNK_FIRST) != 0) p.insert(p.end(), 4, 0);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  p.push_back(0);
  return cat({p, bytes});
}
// A first chunk's body: type, sub-flags, name length (big-endian), name, data.
Bytes body(std::uint8_t type, std::uint8_t sub, const std::string& name, const std::string& data = "") {
  const auto n = static_cast<unsigned>(name.size() + 1);
  return cat({{type, sub, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, text(name),
              {0}, text(data)});
}

const Bytes kEnd = msg(ACM_OP_RESPONSE, 0, 0, 1, 0);
Bytes error(int code, int module = 1) {
  return msg(ACM_OP_NOTICE, static_cast<std::uint8_t>(code - 400), 0, static_cast<std::uint8_t>(module), 0);
}

class CommandTest : public keepalive::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    g = &steer_;
    master_ = hq_acm_attach_module(1, 1, "master", &kConf, nullptr, &net(), nullptr);
    module_ = hq_acm_attach_module(2, 1, "sub", &kConf, nullptr, &net(), nullptr);
  }
  void TearDown() override {
    g = nullptr;
    hq_access = 0;
    LinkFixture::TearDown();
  }
  // One command message to the module through the dispatcher.
  int command(const Bytes& payload, int module = 1) {
    return link_messages::deliver(&net(),
                                  msg(ACM_OP_COMMAND, 0, 0, static_cast<std::uint8_t>(module), 0, payload));
  }

  Steer steer_;
  AcmModule* master_ = nullptr;
  AcmModule* module_ = nullptr;
};

TEST_F(CommandTest, ReadGoesOutInPiecesThenTheEndMessage) {
  steer_.read_size = 10000;
  EXPECT_EQ(command(chunk(3, 7, body(ACM_CMD_READ, 0x40, "SYSLOG"))), 0);
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 4u);
  const int sizes[] = {4064, 4064, 1872};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].size(), 8u + sizes[i]);
    EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + 4), (Bytes{ACM_OP_RESPONSE, 0, 0, 1}));
  }
  EXPECT_EQ(out[3], kEnd);
  EXPECT_EQ(steer_.calls, std::vector<std::string>{"read SYSLOG 64"});
  // A module that marks its answer UTF-8 gets flags 1 on the end message;
  // the mark belongs to that command only.
  steer_.read_size = 0;
  steer_.utf8 = true;
  EXPECT_EQ(command(chunk(3, 8, body(ACM_CMD_READ, 0, "X"))), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_RESPONSE, 0, 1, 1, 0)});
  steer_.utf8 = false;
  EXPECT_EQ(command(chunk(3, 9, body(ACM_CMD_READ, 0, "X"))), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{kEnd});
}

TEST_F(CommandTest, ChunkedWriteInOrderAndOutOfOrder) {
  // First and last chunk in one, with data: open, one data call, end, end message.
  EXPECT_EQ(command(chunk(3, 1, body(ACM_CMD_WRITE, 0, "LOGO", "abc"))), 0);
  EXPECT_EQ(steer_.calls, (std::vector<std::string>{"open LOGO", "data abc", "end"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{kEnd});
  // Three chunks.
  steer_.calls.clear();
  EXPECT_EQ(command(chunk(1, 2, body(ACM_CMD_WRITE, 0, "CONFIG", "a"))), 0);
  EXPECT_EQ(command(chunk(0, 2, text("b"))), 0);
  EXPECT_EQ(command(chunk(2, 2, text("c"))), 0);
  EXPECT_EQ(steer_.calls, (std::vector<std::string>{"open CONFIG", "data a", "data b", "data c", "end"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{kEnd});
  // Another id while the transfer is open: aborted, 430, and the chunk is
  // not taken as data.
  steer_.calls.clear();
  EXPECT_EQ(command(chunk(1, 3, body(ACM_CMD_WRITE, 0, "CONFIG"))), 0);
  EXPECT_EQ(command(chunk(0, 4, text("x"))), 0);
  EXPECT_EQ(steer_.calls, (std::vector<std::string>{"open CONFIG", "abort"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{error(430)});
  EXPECT_TRUE(logged("3 command error: bad state. iwf=1 ok=1 fl=0 cc=3/4"));
  // A new first chunk during a transfer aborts it and is itself not run.
  steer_.calls.clear();
  EXPECT_EQ(command(chunk(1, 5, body(ACM_CMD_WRITE, 0, "CONFIG"))), 0);
  EXPECT_EQ(command(chunk(3, 6, body(ACM_CMD_CONTROL, 0, "REBOOT"))), 0);
  EXPECT_EQ(steer_.calls, (std::vector<std::string>{"open CONFIG", "abort"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{error(430)});
  // A later chunk with nothing open is ignored.
  steer_.calls.clear();
  EXPECT_EQ(command(chunk(2, 6, text("y"))), 0);
  EXPECT_TRUE(steer_.calls.empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(CommandTest, FailuresGiveTheirErrorCodes) {
  struct Case {
    const char* what;
    Bytes first;
    int open, data, abort, control;
    int result;
    std::vector<Bytes> out;
    bool heartbeat;  // a failed write asks for a heartbeat
  } cases[] = {
      {"data 6", body(ACM_CMD_WRITE, 0, "F", "d"), 0, 6, 0, 0, 0, {error(432)}, true},
      {"data 6, clean abort", body(ACM_CMD_WRITE, 0, "F", "d"), 0, 6, 5, 0, 0, {error(431)}, true},
      {"data 4", body(ACM_CMD_WRITE, 0, "F", "d"), 0, 4, 0, 0, 0, {error(431)}, true},
      {"data 1", body(ACM_CMD_WRITE, 0, "F", "d"), 0, 1, 0, 0, 0, {error(431)}, true},
      {"open refused", body(ACM_CMD_WRITE, 0, "F", "d"), 4, 0, 0, 0, 0, {error(430)}, false},
      {"control 4", body(ACM_CMD_CONTROL, 0, "X"), 0, 0, 0, 4, 0, {error(430)}, false},
      {"control 1", body(ACM_CMD_CONTROL, 0, "X"), 0, 0, 0, 1, 0, {error(400)}, false},
      {"control 6", body(ACM_CMD_CONTROL, 0, "X"), 0, 0, 0, 6, 0, {error(400)}, false},
      // No response wanted: nothing is sent, and the 6 ends the link.
      {"quiet control 6", body(ACM_CMD_CONTROL, 2, "X"), 0, 0, 0, 6, 6, {}, false},
      {"quiet control 4", body(ACM_CMD_CONTROL, 2, "X"), 0, 0, 0, 4, 0, {}, false},
      {"unknown type", body(9, 0, "X"), 0, 0, 0, 0, 0, {error(430)}, false},
      {"name without zero", {1, 0, 0, 2, 'a', 'b'}, 0, 0, 0, 0, 0, {error(430)}, false},
      {"name length 0", {1, 0, 0, 0}, 0, 0, 0, 0, 0, {error(430)}, false},
      {"name past the chunk", {1, 0, 0, 9, 'a', 0}, 0, 0, 0, 0, 0, {error(430)}, false},
      {"body of 3 bytes", {1, 0, 0}, 0, 0, 0, 0, 0, {error(430)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    steer_.open_result = c.open;
    steer_.data_result = c.data;
    steer_.abort_result = c.abort;
    steer_.control_result = c.control;
    module_->heartbeat_state = ACM_HEARTBEAT_NONE;
    EXPECT_EQ(command(chunk(3, 9, c.first)), c.result);
    EXPECT_EQ(sent(), c.out);
    EXPECT_EQ(module_->cmd_write_open, 0);
    EXPECT_EQ(module_->command_id, 0u);
    EXPECT_EQ(module_->heartbeat_state, c.heartbeat ? ACM_HEARTBEAT_WANTED : ACM_HEARTBEAT_NONE);
  }
}

TEST_F(CommandTest, RestartAndRebootAfterSuccess) {
  // A sub-module restarts itself: no reboot.
  steer_.end_result = 0;
  steer_.restart_result = 3;
  EXPECT_EQ(command(chunk(3, 1, body(ACM_CMD_WRITE, 1, "F", "d"))), 0);
  EXPECT_EQ(steer_.calls, (std::vector<std::string>{"open F", "data d", "end", "restart"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{kEnd});
  EXPECT_EQ(keepalive::g_reboots, 0);
  // The master module's control answered with 3: end message, then the
  // appliance reboot; refused, the reboot is left to the tick.
  hq_access = HQ_ACCESS_FULL;
  steer_.calls.clear();
  steer_.restart_result = 0;
  steer_.control_result = 3;
  EXPECT_EQ(command(chunk(3, 2, body(ACM_CMD_CONTROL, 0, "REBOOT")), 0), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_RESPONSE, 0, 0, 0, 0)});
  EXPECT_EQ(keepalive::g_reboots, 1);
  EXPECT_EQ(hq_acm_pending_reboot, 0);
  api_.control.reboot_inhibit = "Upgrade running";
  EXPECT_EQ(command(chunk(3, 3, body(ACM_CMD_CONTROL, 0, "REBOOT")), 0), 0);
  EXPECT_EQ(keepalive::g_reboots, 1);
  EXPECT_EQ(hq_acm_pending_reboot, 1);
  // A sub-module's 3 without a restart of its own reboots nothing.
  hq_acm_pending_reboot = 0;
  EXPECT_EQ(command(chunk(3, 4, body(ACM_CMD_CONTROL, 0, "REBOOT"))), 0);
  EXPECT_EQ(hq_acm_pending_reboot, 0);
}

TEST_F(CommandTest, ApplianceRebootAfterACommandNeedsFullAccess) {
  struct Case {
    const char* what;
    Bytes body;
    int control_result;
    std::uint32_t access;
    int reboots;
  } cases[] = {
      // The logo is written without full access; its restart flag must not
      // reboot what REBOOT itself may not.
      {"logo write with restart", body(ACM_CMD_WRITE, 1, "LOGO", "png"), 0, 0, 0},
      {"logo write with restart, full access", body(ACM_CMD_WRITE, 1, "LOGO", "png"), 0,
       HQ_ACCESS_FULL, 1},
      {"control answered 3", body(ACM_CMD_CONTROL, 0, "REBOOT"), 3, HQ_ACCESS_FULL - 1, 0},
      {"control answered 3, full access", body(ACM_CMD_CONTROL, 0, "REBOOT"), 3, HQ_ACCESS_FULL, 1},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keepalive::g_reboots = 0;
    hq_access = c.access;
    steer_.control_result = c.control_result;
    EXPECT_EQ(command(chunk(3, id++, c.body), 0), 0);
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_RESPONSE, 0, 0, 0, 0)}) << "the command succeeded";
    EXPECT_EQ(keepalive::g_reboots, c.reboots);
    EXPECT_EQ(hq_acm_pending_reboot, 0) << "a refusal is not retried by the tick";
    EXPECT_EQ(logged("4 Reboot refused: no full access"), c.reboots == 0);
    lines_.clear();
  }
}

TEST_F(CommandTest, ModuleThatCompletesLater) {
  steer_.read_result = ACM_WOULD_BLOCK;
  EXPECT_EQ(command(chunk(3, 1, body(ACM_CMD_READ, 0, "SLOW"))), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hq_acm_command_complete(module_, 0), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{kEnd});
}

TEST_F(CommandTest, ItemRequestCutsClassAndName) {
  EXPECT_EQ(hq_acm_read_item(&net(), "LOGO", "a.png", 5), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_COMMAND, 0, 0, 0, 0,
                                           cat({{3, 1, 4, 5}, text("LOGO"), text("a.png")}))});
  const std::string long_name(300, 'n');
  EXPECT_EQ(hq_acm_read_item(&net(), "LOGO", long_name.c_str(), 300), 0);
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 8u + 4 + 4 + 255);
  EXPECT_EQ(out[0][8 + 3], 255);
}

}  // namespace
