// Shared by the web server's fuzz targets: how the front of an input says
// where the byte stream a client sends is cut into pieces and how the client
// ends, and the two ways of sending those pieces, a forwarding session of the
// central server and a connection on the local socket. Both finish with the
// checks that hold whatever the bytes were: the connection is back in the
// pool once, no record but the listener is left, nothing lingers, no tracked
// block but a new pooled connection stays, and what a local client received
// begins as an HTTP answer. A half-closed local connection must be ended by
// the server (a client left waiting for ever is a failure).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/net/test_hooks.h"
#include "core/store/params.h"
#include "core/store_links.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "tests/support/local_web_client.h"
#include "webui/cgi_tmp.h"
#include "webui/http_server.h"
#include "webui/test_hooks.h"

namespace web_fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "web fuzz: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// How the client ends once every piece is sent.
enum class End : std::uint8_t {
  kHalfClose,  // no more bytes; the server answers what it has and closes
  kClose,      // gone at once, answers unread
  kLinger,     // stays a while, then goes
};

// Control bytes at the front of an input:
//   byte 0: bits 0-1 the end (0 and 3 half-close, 1 close, 2 linger),
//           bits 2-4 the chunk size (below), bits 5-7 the target's own;
//   byte 1: the number of cut positions (0-15, low 4 bits), followed by that
//           many two-byte positions (big-endian, taken modulo the length).
// The stream is cut at the positions, and each piece again into chunks.
struct Plan {
  End end = End::kHalfClose;
  std::size_t chunk = 0;  // 0: pieces as cut
  unsigned target_bits = 0;
  std::vector<std::size_t> cuts;
};

inline constexpr std::array<std::size_t, 8> kChunks = {0, 1, 2, 7, 64, 1023, 1024, 1025};
// Largest control prefix read_plan takes.
inline constexpr std::size_t kPlanMax = 2 + 2 * 15;

// Reads the plan from the front of the input and advances past it; false when
// the input is too short to hold it.
inline bool read_plan(const std::uint8_t*& p, std::size_t& left, Plan* plan) {
  if (left < 2) return false;
  const unsigned flags = p[0];
  const std::size_t n = p[1] & 0x0F;
  if (left < 2 + 2 * n) return false;
  static constexpr std::array<End, 4> kEnds = {End::kHalfClose, End::kClose, End::kLinger, End::kHalfClose};
  plan->end = kEnds[flags & 3];
  plan->chunk = kChunks[(flags >> 2) & 7];
  plan->target_bits = flags >> 5;
  plan->cuts.clear();
  for (std::size_t i = 0; i < n; ++i) plan->cuts.push_back(std::size_t{p[2 + 2 * i]} << 8 | p[3 + 2 * i]);
  p += 2 + 2 * n;
  left -= 2 + 2 * n;
  return true;
}

// Pieces of one input at most: the rest goes as the last piece, so that
// tiny chunks of a large stream still run quickly.
inline constexpr std::size_t kPiecesMax = 256;

// The non-empty pieces of the stream under the plan, in order.
inline std::vector<std::string_view> pieces(const Plan& plan, std::string_view stream) {
  std::vector<std::size_t> at;
  for (std::size_t c : plan.cuts) at.push_back(c % (stream.size() + 1));
  std::sort(at.begin(), at.end());
  at.push_back(stream.size());
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t to : at) {
    while (from < to) {
      std::size_t n = to - from;
      if (plan.chunk != 0 && n > plan.chunk && out.size() + 1 < kPiecesMax) n = plan.chunk;
      out.push_back(stream.substr(from, n));
      from += n;
    }
  }
  return out;
}

// What the client or session got back.
struct Outcome {
  std::string received;
  bool ended = false;  // the server ended the session or connection
};

namespace detail {

inline Outcome& sink_outcome() {
  static Outcome o;
  return o;
}

inline int record_forward(void* /*session*/, const void* data, int length) {
  Outcome& o = sink_outcome();
  if (length == 0) {
    o.ended = true;
  } else if (length > 0 && data != nullptr) {
    o.received.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return 0;
}

// Tracked blocks and pooled connections before one input.
struct Baseline {
  std::size_t blocks;
  int pooled;
};

inline Baseline baseline() { return {KX_alloc_test_live_blocks(), web_server_test_pool_count()}; }

// The connection came from the pool (or was the first one) and went back
// once; only that first one may have stayed allocated.
inline void check_settled(const Baseline& before) {
  cgi_free_tmp();
  const bool first = before.pooled == 0;
  check(web_server_test_pool_count() == (first ? 1 : before.pooled), "connection pooled once");
  check(KX_alloc_test_live_blocks() <= before.blocks + (first ? 1 : 0), "tracked blocks left");
}

}  // namespace detail

// Host record and defaults for the web server, once per process.
// The settings go nowhere: a flush writes them to the null device, and a load
// finds none, so that saves succeed as on a panel with room on its disk (a
// save that cannot be written is answered 500).
namespace detail {
inline std::FILE* null_storage_open(int mode) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return mode == 0 ? sink : nullptr;
}
inline int null_storage_close(std::FILE* stream, int /*mode*/) { return std::fflush(stream) == 0 ? 0 : -1; }
inline int null_storage_set(std::FILE* /*stream*/, const char* /*name*/, const char* /*value*/, int /*length*/,
                            int /*password*/) {
  return 0;
}
}  // namespace detail

inline bool set_up() {
  static HostApi api;
  api.config.open = detail::null_storage_open;
  api.config.close = detail::null_storage_close;
  api.config.set = detail::null_storage_set;
  KX_brv_api = &api;
  if (KX_init_config(nullptr) != 0) return false;
  brv_register_store_hooks();
  link_test_set_tvx_sink(detail::record_forward);
  return true;
}

// Requests may change settings; the next input starts from the defaults.
inline void reset_settings() { (void)KX_init_config(nullptr); }

// The pieces through a fresh forwarding session; the end of the input is the
// session's end of stream (half-close) or the link closing the session.
inline Outcome forward(const std::vector<std::string_view>& parts, End end) {
  const detail::Baseline before = detail::baseline();
  static char session;
  Outcome& o = detail::sink_outcome();
  o = Outcome{};
  WebConnection* c = web_server_tvx_connect(&session);
  check(c != nullptr, "forwarding connection");
  for (std::string_view part : parts) {
    if (o.ended) break;
    (void)web_server_tvx_input(c, part.data(), static_cast<int>(part.size()));
  }
  if (!o.ended && end == End::kHalfClose) (void)web_server_tvx_input(c, nullptr, 0);
  if (!o.ended) web_server_tvx_close(c);
  check(web_server_test_in_pool(c), "forwarded connection back in the pool");
  detail::check_settled(before);
  return o;
}

// The pieces over a new local connection, each read by the server before the
// next is sent.
inline Outcome local(const std::vector<std::string_view>& parts, End end) {
  static brv_test::LocalWebClient client;
  const detail::Baseline before = detail::baseline();
  check(client.connect(), "local connection accepted");
  // What is registered besides this connection (the listener, from the first
  // connection on).
  const int records = ios_test_record_count() - 1;
  for (std::string_view part : parts) {
    if (client.closed() || !client.send(part.data(), part.size())) break;
    client.serve_for(part.size());
  }
  switch (end) {
    case End::kHalfClose:
      client.half_close();
      check(client.wait_closed(), "half-closed connection not ended by the server");
      break;
    case End::kLinger:
      for (int i = 0; i < 8; ++i) client.serve();
      break;
    case End::kClose:
      break;
  }
  Outcome o{client.received(), client.closed()};
  client.close_client();
  for (int i = 0; i < 8 && (ios_test_record_count() > records || ios_test_lingering_count() > 0); ++i) {
    (void)IoSocketPoll(0, nullptr);
  }
  check(ios_test_record_count() == records, "local connection still registered after the client left");
  check(ios_test_lingering_count() == 0, "answer still lingering after the client left");
  check(o.received.empty() || o.received.compare(0, 7, "HTTP/1.") == 0, "answer without a status line");
  detail::check_settled(before);
  return o;
}

// The status code of the first answer, 0 when there is none.
inline int first_status(const std::string& received) {
  if (received.size() < 12 || received.compare(0, 7, "HTTP/1.") != 0) return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (received[i] < '0' || received[i] > '9') return 0;
    code = code * 10 + (received[i] - '0');
  }
  return code;
}

}  // namespace web_fuzz
