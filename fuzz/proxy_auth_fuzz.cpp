// Fuzz target for the proxy's replies: the input's first two bytes pick the
// step reached, the size of the pieces the replies arrive in and the account
// form; the rest is read by the proxy reply reader as one proxy's replies
// (over a socket pair, in pieces), and split at
// line feeds into Proxy-Authenticate values for the challenge reader and the
// values built from it (NTLM tokens are decoded and answered, so the
// challenge-message reader is fuzzed too). The input is also read directly
// as an NTLM challenge message and as base64. Besides the sanitizers' checks, a value that is not a text
// inside its buffer, or that is made for a step the reply no longer allows,
// is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/net/ios.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_connect.h"
#include "link/hq_net.h"
#include "link/http_connect.h"
#include "link/proxy_auth.h"

// One reply's header block is at most 4096 bytes; the 407 bodies behind it
// are skipped as they arrive, so replies run to three times that.
BRV_FUZZ_MAX_LEN(3 * 4096 + 2)

namespace {

// The reply reader on a DNS query link through a proxy (its 2xx answer is the
// plain query; no proxy host, so a new connection is never dialled).
void read_reply(const std::uint8_t* data, std::size_t size, std::size_t piece, int last_step,
                const char* user) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  int big = 1 << 17;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  static AcmLink link;
  std::memset(static_cast<void*>(&link), 0, sizeof link);
  ios_init(&link.record, acm_ios_ready, acm_ios_control, nullptr);
  NetHandle& n = link.net;
  n.link_type = HQ_LINK_DNS;
  n.link_letter = 'N';
  n.protocol = ACM_PROTO_DNS_PROXY;
  n.state = static_cast<std::uint8_t>(last_step);
  std::strcpy(n.server_name[0], "hq1.test");
  n.server_names[0] = n.server_name[0];
  std::strcpy(n.proxy_user, user);
  std::strcpy(n.proxy_password, "pw");
  if (ios_register(&link.record, sv[0], IOS_TYPE_STREAM) != 1) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  std::size_t off = 0;
  for (int round = 0; round < 256 && link.record.type != IOS_TYPE_NONE; ++round) {
    if (off < size) {
      const std::size_t k = size - off < piece ? size - off : piece;
      if (send(sv[1], data + off, k, MSG_NOSIGNAL) > 0) off += k;
    }
    if (off >= size) shutdown(sv[1], SHUT_WR);
    if (n.protocol != ACM_PROTO_DNS_PROXY) break;  // answered: the query went out
    const int rounds = n.wpx.rounds;
    const int step = n.state;
    if (receive_wpx_connect_ack(&n, n.rx_buffer) != 0) break;
    if (n.rx_count < 0 || n.rx_count > WPX_REPLY_MAX) std::abort();
    // Every 407 answered moves on to a later step, so an attempt answers
    // one per step at most.
    if (n.wpx.rounds > rounds && n.protocol == ACM_PROTO_DNS_PROXY && n.state <= step) std::abort();
    if (n.wpx.rounds > WPX_MAX_AUTH_ROUNDS) std::abort();
  }
  if (link.record.type != IOS_TYPE_NONE) hq_net_disconnect(&n);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static NetHandle link;
  std::memset(&link, 0, sizeof link);
  std::strcpy(link.server_name[0], "hq1.test");
  link.server_names[0] = link.server_name[0];
  link.protocol = (data[1] & 1) ? ACM_PROTO_TLS_PROXY : ACM_PROTO_TLS_HTTP_PROXY;
  static const char* const users[] = {"user", "ws:DOM\\user", "user@dom", "#", "a:b:c\\d@e"};
  std::strcpy(link.proxy_user, users[(data[1] >> 1) % 5]);
  std::strcpy(link.proxy_password, (data[1] & 0x10) ? "p&#233;ss&#65536;" : "#");
  const int last_step = 2 + data[0] % 7;

  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size() && lines.size() < 32) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  std::vector<const char*> values;
  for (const std::string& l : lines) values.push_back(l.c_str());

  read_reply(data + 2, size - 2, 1 + ((data[0] >> 3) & 15) * 97, last_step, link.proxy_user);

  static char out[3000];
  for (int room : {3000, 220, 40}) {
    std::memset(out, 'x', sizeof out);
    const int step = setup_wpx_auth_string(&link, ProxyChallengeSet{values.data(), static_cast<int>(values.size())},
                                           last_step, out, room);
    if (std::memchr(out, '\0', static_cast<std::size_t>(room)) == nullptr) std::abort();
    if (step != 0 && (step < 3 || step > 8)) std::abort();
    if (step == 3 && last_step > 2) std::abort();
    if ((step >= 4 && step <= 7) && last_step > 6) std::abort();
    if (step == 8 && last_step > 7) std::abort();
    if (step == 0 && out[0] != '\0') std::abort();
  }

  static std::uint8_t message[8192];
  NtlmAuthInput in{};
  in.v2 = data[1] & 1;
  in.workstation = "WS";
  in.domain = "DOM";
  in.user = "user";
  in.password = "pw";
  in.challenge = data;
  // The chooser decodes a challenge token into 3072 bytes at most.
  in.challenge_length = static_cast<int>(size < 3072 ? size : 3072);
  const int n = ntlm_authenticate_message(in, message, sizeof message, nullptr);
  if (n > static_cast<int>(sizeof message)) std::abort();

  static std::uint8_t decoded[4096];
  const int d = base64_decode(decoded, decoded + sizeof decoded, text.c_str());
  if (d > static_cast<int>(sizeof decoded)) std::abort();
  return 0;
}
