// The event-log queue on an operational link: the record and batch bytes,
// one batch in flight until the acknowledgement, the lost count reported as a
// code-0 record, a server without the event log, and a batch that was in
// flight or unsendable when the link dropped going out on the next
// connection (and never freed by a flush that could not send it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/event_log.h"
#include "link/test_hooks.h"
#include "tests/link/keepalive_fixture.h"

namespace {

using keepalive::Bytes;
using keepalive::cat;
using keepalive::text;

const ModuleConfApi kMaster{};

// The records of an event-log batch message, after its checks.
struct Batch {
  std::vector<std::pair<int, std::string>> events;  // code, text
  std::string source_of_first;
};

class EventLogTest : public keepalive::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    acm_master_module = hq_acm_attach_module(1, 1, "master", &kMaster, nullptr, &net(), nullptr);
  }
  // The batches sent so far, decoded; every header and batch head checked.
  std::vector<Batch> batches() {
    std::vector<Batch> out;
    for (const Bytes& m : sent()) {
      EXPECT_EQ(Bytes(m.begin(), m.begin() + 6), (Bytes{20, 0, 1, 0, 0, 0}));
      EXPECT_GE(m.size(), 16u);
      if (m.size() < 16) continue;
      EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 12), (Bytes{1, 0, 0, 0}));
      Batch b;
      std::size_t p = 16;
      while (p + 9 <= m.size()) {
        const int code = m[p + 4] | m[p + 5] << 8;
        const std::size_t t = m[p + 6] | m[p + 7] << 8;
        const std::size_t s = m[p + 8];
        b.events.emplace_back(code, std::string(m.begin() + static_cast<long>(p) + 9,
                                                m.begin() + static_cast<long>(p + 9 + t)));
        if (b.events.size() == 1) {
          b.source_of_first.assign(m.begin() + static_cast<long>(p + 9 + t),
                                   m.begin() + static_cast<long>(p + 9 + t + s));
        }
        p += 9 + t + s;
      }
      EXPECT_EQ(p, m.size()) << "records fill the message exactly";
      out.push_back(b);
    }
    return out;
  }
};

TEST_F(EventLogTest, RecordFormat) {
  std::uint8_t out[64];
  EXPECT_EQ(hq_acm_format_log_event(out, 8, 1, nullptr, -1, ""), -1);
  EXPECT_EQ(hq_acm_format_log_event(out, 9, 1, nullptr, -1, ""), 9);
  EXPECT_EQ(Bytes(out + 4, out + 9), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(hq_acm_format_log_event(out, 64, 0x1234, "web", 3, "abcdef"), 15);
  EXPECT_EQ(Bytes(out + 4, out + 15), cat({{0x34, 0x12, 3, 0, 3}, text("abc"), text("web")}));
  EXPECT_EQ(hq_acm_format_log_event(out, 14, 11, "web", 3, "abc"), -1);
}

TEST_F(EventLogTest, OneBatchInFlightUntilTheAcknowledgement) {
  net().state = ACM_STATE_SYNC_SENT;
  log_event_internal(1, nullptr, nullptr);
  log_event_internal(3, nullptr, "%s", "tls://hq1.test");
  EXPECT_TRUE(sent().empty()) << "not operational yet";
  net().state = ACM_STATE_OPERATIONAL;
  // The first event's batch was taken for sending at once and waits; the
  // others wait in the list behind it.
  EXPECT_EQ(send_queued_log_event(), 0);
  std::vector<Batch> b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{1, ""}}));
  EXPECT_TRUE(log_event_awaiting_ack());
  log_event_internal(11, "admin", "Changed %d", 2);
  EXPECT_TRUE(sent().empty()) << "no second batch before the acknowledgement";
  EXPECT_EQ(log_event_ack_callback(acm_master_module), 0);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events,
            (std::vector<std::pair<int, std::string>>{{3, "tls://hq1.test"}, {11, "Changed 2"}}));
  EXPECT_EQ(b[0].source_of_first, "");
  // With nothing pending an acknowledgement only clears the flags.
  EXPECT_EQ(log_event_ack_callback(acm_master_module), 0);
  EXPECT_EQ(log_event_ack_callback(acm_master_module), 0);
  EXPECT_FALSE(log_event_awaiting_ack());
  EXPECT_TRUE(sent().empty());
  log_event_internal(2, nullptr, nullptr);
  EXPECT_EQ(batches().size(), 1u) << "sent at once when nothing is outstanding";
}

TEST_F(EventLogTest, TheHundredAndFirstEventIsCountedAndReported) {
  net().state = ACM_STATE_SYNC_SENT;
  // The first event's batch is taken for sending at once (and waits for the
  // link); 100 more fill the queue, the next one is lost.
  for (int i = 0; i < 102; ++i) log_event_internal(20, "relay", "session %d", i);
  LogEventTestState st = log_event_test_state();
  EXPECT_EQ(st.queued, 100);
  EXPECT_EQ(st.lost, 1);
  net().state = ACM_STATE_OPERATIONAL;
  EXPECT_EQ(send_queued_log_event(), 0);
  std::vector<Batch> b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{20, "session 0"}, {0, "1"}}));
  // Acknowledged: the count is down, and the next batch (sent by the
  // acknowledgement) carries the 100 queued events and no count.
  log_event_ack_callback(acm_master_module);
  EXPECT_EQ(log_event_test_state().lost, 0);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].events.size(), 100u);
  EXPECT_EQ(b[0].events.back(), (std::pair<int, std::string>{20, "session 100"}));
}

TEST_F(EventLogTest, ServerWithoutTheEventLogDropsTheQueueIntoTheLostCount) {
  hq_acm_features = HQ_FEATURE_OPERATIONAL;
  log_event_internal(1, nullptr, nullptr);
  log_event_internal(3, nullptr, "x");
  EXPECT_TRUE(sent().empty());
  LogEventTestState st = log_event_test_state();
  EXPECT_EQ(st.lost, 2);
  EXPECT_EQ(st.queued, 100) << "later events are only counted";
  EXPECT_FALSE(st.pending);
  log_event_internal(4, nullptr, "Restart");
  EXPECT_EQ(log_event_test_state().lost, 3);
  // The next connection takes events again and reports the count.
  log_event_new_connection();
  hq_acm_features = HQ_FEATURE_OPERATIONAL | HQ_FEATURE_EVENT_LOG;
  log_event_internal(3, nullptr, "y");
  const std::vector<Batch> b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{3, "y"}, {0, "3"}}));
}

TEST_F(EventLogTest, BatchPendingAtALinkDropGoesOutOnTheNextConnection) {
  log_event_internal(1, nullptr, nullptr);
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_TRUE(log_event_awaiting_ack());
  // The link drops before the acknowledgement; its socket is gone when the
  // reset flushes: nothing can be sent and the batch is kept.
  link_.record.type = IOS_TYPE_NONE;
  log_event_internal(4, nullptr, "Restart");
  log_event_new_connection();
  flush_event_log(0);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log_event_test_state().pending);
  // The next connection: the same batch again, then the one queued meanwhile.
  link_.record.type = IOS_TYPE_STREAM;
  log_event_new_connection();
  EXPECT_EQ(send_queued_log_event(), 0);
  std::vector<Batch> b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{1, ""}}));
  log_event_ack_callback(acm_master_module);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{4, "Restart"}}));
}

TEST_F(EventLogTest, FlushSendsEverythingWithoutWaitingAndFreesWhatWasSent) {
  net().state = ACM_STATE_SYNC_SENT;
  for (int i = 0; i < 60; ++i) log_event_internal(15, "user", "%s", std::string(90, 'c').c_str());
  net().state = ACM_STATE_OPERATIONAL;
  log_event_internal(2, nullptr, nullptr);  // sends the first batch
  flush_event_log(1);
  const std::vector<Batch> b = batches();
  ASSERT_GE(b.size(), 2u);
  std::size_t events = 0;
  for (const Batch& x : b) events += x.events.size();
  EXPECT_EQ(events, 61u) << "every event once, no acknowledgement awaited";
  const LogEventTestState st = log_event_test_state();
  EXPECT_FALSE(st.pending);
  EXPECT_FALSE(st.awaiting);
  EXPECT_EQ(st.batches, 0);
  EXPECT_EQ(st.queued, 0);
  // Nothing left: a flush sends nothing.
  flush_event_log(1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(EventLogTest, SingleEventWithoutTheQueue) {
  EXPECT_EQ(hq_acm_log_event(acm_master_module, 12, nullptr, -1, "oper:x"), 0);
  const std::vector<Batch> b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].events, (std::vector<std::pair<int, std::string>>{{12, "oper:x"}}));
  net().state = ACM_STATE_SYNC_SENT;
  EXPECT_EQ(hq_acm_log_event(acm_master_module, 12, nullptr, -1, "y"), ACM_OFFLINE);
  net().state = ACM_STATE_OPERATIONAL;
  hq_acm_features = HQ_FEATURE_OPERATIONAL;
  EXPECT_EQ(hq_acm_log_event(acm_master_module, 12, nullptr, -1, "y"), ACM_NOT_AVAILABLE);
}

}  // namespace
