// The relay status: the word of every state, the page lines with hidden
// relays and the failed lines, the Carrow relay status and the status-icon
// text, each cut to its buffer and always terminated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "relays/relay_manager.h"

namespace {

// Relays put straight into the table, as the reconciliation leaves them.
class RelayStatusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The relays and their texts are allocated one by one in add(), so each is freed here before
    // the count goes back to 0. The failed lines and the timer tick are global too and would
    // otherwise carry over into the next test.
    for (int i = 0; i < hq_relay_count; ++i) {
      StaticRelay* r = hq_relay_table[i];
      for (char* t : {r->name, r->remote_text, r->local_text}) KX_free(t);
      KX_free(const_cast<char*>(r->serial));
      KX_free(r);
      hq_relay_table[i] = nullptr;
    }
    hq_relay_count = 0;
    relay_reset_failed_status();
    acm_timer_tick = 0;
  }
  // Appends a relay that owns copies of its texts. The name is the serial without its first
  // character, so "#D1" is named "D1". It starts out approved, as an unapproved relay would show
  // "*ATTACH" instead of the word of its up state.
  StaticRelay* add(const char* serial, std::uint8_t type, std::uint8_t state, const char* remote, const char* local) {
    auto* r = static_cast<StaticRelay*>(KX_calloc(1, sizeof(StaticRelay)));
    r->serial = KX_strdup(serial);
    r->name = KX_strdup(serial + 1);
    r->remote_text = remote != nullptr ? KX_strdup(remote) : nullptr;
    r->local_text = local != nullptr ? KX_strdup(local) : nullptr;
    r->type = type;
    r->state = state;
    r->flags = RELAY_FLAG_APPROVED;
    r->index = hq_relay_count;
    hq_relay_table[hq_relay_count++] = r;
    return r;
  }
  static std::string word(const StaticRelay* r, int* up = nullptr) {
    char out[16];
    int u = -1;
    const int n = add_relay_status(out, r, &u);
    if (up != nullptr) *up = u;
    // Built from the returned length, so a length that doesn't match the written word fails the
    // comparison.
    return std::string(out, static_cast<std::size_t>(n));
  }
};

TEST_F(RelayStatusTest, WordsOfEveryState) {
  // The position in this array is the state number, so the order matters. Only states 4 and 6,
  // both "IDLE" here, report the relay as up.
  const char* const words[] = {"*DOWN",   "WAIT",  "WAIT",     "*FAILED",  "IDLE",    "Creating", "IDLE",
                               "*FAILED", "*BUSY", "*BLOCKED", "*DUP",     "*ATTACH", "*HQ DOWN", "*BAD RQ",
                               "*!SUPP",  "*REFUSED", "*ERROR", "*TIMEOUT", "*UNKNOWN"};
  StaticRelay* r = add("#A", RELAY_TYPE_DEVICE, 0, "10.0.0.5:80", "192.168.1.20:80");
  for (int state = 0; state <= 18; ++state) {
    r->state = static_cast<std::uint8_t>(state);
    int up = -1;
    EXPECT_EQ(word(r, &up), words[state]) << state;
    EXPECT_EQ(up, (state == 4 || state == 6) ? 1 : 0) << state;
  }
  // A state beyond the known ones must give the fallback word.
  r->state = 200;
  EXPECT_EQ(word(r), "*UNKNOWN");
  r->state = RELAY_STATE_UP;
  r->active_sessions = 2;
  EXPECT_EQ(word(r), "UP:2");
  // The state is still up and two sessions are active, but a missing approval takes precedence
  // over both.
  r->flags = 0;
  EXPECT_EQ(word(r), "*ATTACH");
  r->flags = RELAY_FLAG_ATTACH_PENDING;
  EXPECT_EQ(word(r), "WAIT");
  // A UDP relay's recent datagram counts as one session.
  r->flags = RELAY_FLAG_APPROVED;
  r->active_sessions = 0;
  r->kind = RELAY_KIND_UDP;
  r->idle_timeout = 60;
  acm_timer_tick = 1000;
  // With the tick at 1000 this datagram is 20 old, within the idle timeout of 60, and counts as a
  // session. The one at 900 below is 100 old and no longer does.
  r->last_datagram = 980;
  EXPECT_EQ(word(r), "UP:1");
  r->last_datagram = 900;
  EXPECT_EQ(word(r), "IDLE");
}

TEST_F(RelayStatusTest, PageLinesHideHiddenRelaysAndListFailedLinesNewestFirst) {
  StaticRelay* d = add("#D1", RELAY_TYPE_DEVICE, RELAY_STATE_UP_REMOTE, "10.0.0.5:80", "192.168.1.20:80");
  d->connections = 3;
  d->tx_bytes = 1234567;
  StaticRelay* h = add("#D2", RELAY_TYPE_DEVICE, 8, "[10.0.0.6:80", "192.168.1.21:80");
  h->flags |= RELAY_FLAG_HIDDEN;
  add("#S1", RELAY_TYPE_SERVER, RELAY_STATE_UP, "0.0.0.0:0", "127.0.0.1:8080");
  // Without a word of its own a failed line is shown as "*ERROR"; the next one passes "ATTN" and
  // appears as "*ATTN".
  add_failed_status(d, nullptr, "%s", "first");
  add_failed_status(d, "ATTN", "%s", "second");
  StaticRelay* s = hq_relay_table[2];
  add_failed_status(s, nullptr, "%s", "server");

  char buf[2048] = "";
  const int n = relay_get_status(buf, 0, sizeof buf);
  // The page call counts the terminating zero in its result, whereas the tray call further down
  // returns the bare text length.
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)) + 1);
  EXPECT_STREQ(buf,
               "IDLE\tD1\t#D1\t10.0.0.5:80 (TCP)\t&#9654;\t192.168.1.20:80\t3\t0\t0\t0\t1,234,567\t0\n"
               "IDLE\tS1\t#S1\tTCP\t&#9664;\t127.0.0.1:8080\t0\t0\t0\t0\t0\t0\n");
  // The buffer is input as well as output in this mode: its first letter selects device or server
  // relays, and the answer overwrites it. This short list includes the hidden "#D2", which the
  // page lines above leave out.
  std::strcpy(buf, "D");
  relay_get_status(buf, 1, sizeof buf);
  EXPECT_STREQ(buf, "#D1\tIDLE\n#D2\t*BUSY\n#D1\t*ATTN\tsecond\n#D1\t*ERROR\tfirst\n");
  std::strcpy(buf, "S");
  relay_get_status(buf, 1, sizeof buf);
  EXPECT_STREQ(buf, "#S1\tIDLE\n#S1\t*ERROR\tserver\n");
  std::strcpy(buf, "X");
  // A letter that selects neither list gives an empty text, and the result of 1 is just its
  // terminator.
  EXPECT_EQ(relay_get_status(buf, 1, sizeof buf), 1);
  EXPECT_STREQ(buf, "");

  // The tray text shows hidden relays too; cut to any buffer, always terminated.
  char tray[512];
  const int t = ACM_tray_relay_status(tray, sizeof tray);
  EXPECT_STREQ(tray,
               "\nCorrano Relays:"
               "\n* #D1 10.0.0.5:80 -> 192.168.1.20:80 (IDLE)"
               "\n   OK: 3  Fail: 0  Tx: 0 (1,234,567)  Rx: 0 (0)"
               "\n* #D2 [10.0.0.6:80 -> 192.168.1.21:80\n  Failed: BUSY"
               "\n  127.0.0.1:8080 <- 0.0.0.0:0 (IDLE)\n");
  EXPECT_EQ(t, static_cast<int>(std::strlen(tray)));
  for (int size : {1, 2, 17, 60}) {
    // Eight spare bytes of 'x' behind the stated size reveal a write past the end. At size 1 there
    // is room for the terminator only, so the result is 0.
    std::vector<char> small(static_cast<std::size_t>(size) + 8, 'x');
    const int m = ACM_tray_relay_status(small.data(), size);
    EXPECT_EQ(m, size - 1) << size;
    EXPECT_EQ(small[static_cast<std::size_t>(m)], '\0') << size;
    EXPECT_EQ(small[static_cast<std::size_t>(size)], 'x') << size;  // nothing written past the buffer
  }
  // A long remote text cannot overrun a page line either.
  KX_free(d->remote_text);
  // Replaced by another KX copy because TearDown frees whatever the relay holds.
  d->remote_text = KX_strdup(std::string(215, 'r').c_str());
  std::vector<char> page(300, 'x');
  // The line is longer than the 260 bytes allowed, so the result is the full size: 259 characters
  // and the terminator at index 259, with index 260 untouched.
  const int p = relay_get_status(page.data(), 0, 260);
  EXPECT_EQ(p, 260);
  EXPECT_EQ(page[259], '\0');
  EXPECT_EQ(page[260], 'x');

  RelayCounters c{};
  char w[16];
  EXPECT_EQ(get_carrow_relay_status(w, "#D1", nullptr, &c), 4);
  EXPECT_STREQ(w, "IDLE");
  EXPECT_EQ(c.connections, 3u);
  EXPECT_EQ(c.tx_bytes, 1234567u);
  // An unknown serial is reported by a length of 0.
  EXPECT_EQ(get_carrow_relay_status(w, "#none", nullptr, &c), 0);
}

}  // namespace
