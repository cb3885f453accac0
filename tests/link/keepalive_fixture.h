// A link in the operational state with its records opened as the server
// would, a module table, a captured log and a reboot hook: the fixture of the
// tests of heartbeats, the timer tick, commands and the event log.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "crypto/hq_crypto.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"

namespace keepalive {

using link_messages::Bytes;

inline std::vector<std::string>* g_lines = nullptr;
inline int g_reboots = 0;

inline void capture(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  if (g_lines != nullptr) g_lines->push_back(std::to_string(level) + " " + buf);
}
inline int reboot_hook(int /*seconds*/) {
  ++g_reboots;
  return 0;
}

using link_messages::msg;

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    link_messages::start_operational(&link_, &ctx_, &peer_, key);
    net().modules = acm_module_table;
    net().protocol_level = 3;
    net().ping_timeout = 180;
    net().ping_countdown = 180;
    net().link_type = HQ_LINK_MAIN;
    // The link's socket counts as registered: the event log sends only then.
    link_.record.type = IOS_TYPE_STREAM;
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture;
    api_.control.reboot = reboot_hook;
    saved_api_ = KX_brv_api;
    KX_brv_api = &api_;
    g_lines = &lines_;
    g_reboots = 0;
    hq_acm_pending_reboot = 0;
    hq_acm_features = HQ_FEATURE_OPERATIONAL | HQ_FEATURE_EVENT_LOG;
    log_event_test_reset();
    log_event_test_set_flush_sleep(0);
  }
  void TearDown() override {
    log_event_test_reset();
    log_event_test_set_flush_sleep(1);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    acm_master_module = nullptr;
    hq_acm_pending_reboot = 0;
    hq_acm_features = 0;
    g_lines = nullptr;
    KX_brv_api = saved_api_;
  }
  NetHandle& net() { return link_.net; }

  // The messages sent so far, opened as the server would.
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0) << "records that did not open";
    return out;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  HostApi api_{};
  HostApi* saved_api_ = nullptr;
  std::vector<std::string> lines_;
};

}  // namespace keepalive
