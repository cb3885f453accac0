// A filter around the link's own record format, so that a peer written
// elsewhere (the test central server's codec) can check its records against
// the module's: it seals messages into records or opens records into
// messages, one hex line in, one hex line out, for one direction of a
// connection whose CBC chain runs on from line to line.
//
//   link-record seal KEYHEX IVHEX   each input line: a whole message (8-byte
//                                   header and payload; the payload length
//                                   field is written from the line's length);
//                                   output: the record (header and body)
//   link-record open KEYHEX IVHEX   each input line: one record; output: the
//                                   message (header and payload), short-cut
//                                   records included
//
// KEYHEX is 32 hex digits (AES-128) or 64 (AES-256), IVHEX 32 hex digits, the
// chaining value the direction starts from. A line that cannot be sealed (its
// record would pass the receive bound) or that is refused when opened prints
// "ERR"; a refused record leaves the chain as it was. Exit status 0, or 2 for
// a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "tests/tools/tool_usage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string& text, Bytes* out) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

void put_line(const std::uint8_t* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(2 * n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    line.push_back(kDigits[data[i] >> 4]);
    line.push_back(kDigits[data[i] & 15]);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void put_err() {
  std::fputs("ERR\n", stdout);
  std::fflush(stdout);
}

// One message line into one record line.
void seal_line(hq_crypto_context* ctx, const std::string& line) {
  Bytes msg;
  if (!from_hex(line, &msg) || msg.size() < ACM_HEADER_SIZE ||
      msg.size() - ACM_HEADER_SIZE > 0xFFFF) {
    put_err();
    return;
  }
  const int payload = static_cast<int>(msg.size()) - ACM_HEADER_SIZE;
  if (pxp_body_length(payload) > PXP_MAX_BODY) {
    put_err();
    return;
  }
  Bytes buf(ACM_ROOM_FRONT + msg.size() + ACM_ROOM_BACK);
  std::memcpy(buf.data() + ACM_ROOM_FRONT, msg.data(), msg.size());
  auto* header = reinterpret_cast<AcmMessageHeader*>(buf.data() + ACM_ROOM_FRONT);
  acm_set_payload_length(header, static_cast<std::uint16_t>(payload));
  const int total = pxp_seal_record(ctx, header);
  if (total == 0) {
    put_err();
    return;
  }
  put_line(buf.data() + ACM_ROOM_FRONT - PXP_HEADER_SIZE, static_cast<std::size_t>(total));
}

// One record line into one message line; the checks of the receive path.
void open_line(hq_crypto_context* ctx, const std::string& line) {
  Bytes rec;
  if (!from_hex(line, &rec) || rec.size() < PXP_HEADER_SIZE || pxp_check_header(rec.data()) != 0) {
    put_err();
    return;
  }
  const std::size_t n = static_cast<std::size_t>(rec[3] << 8 | rec[4]);
  if (n > PXP_MAX_BODY || rec.size() != PXP_HEADER_SIZE + n) {
    put_err();
    return;
  }
  std::uint8_t saved_iv[sizeof ctx->in_iv];
  std::memcpy(saved_iv, ctx->in_iv, sizeof saved_iv);
  AcmMessageHeader* message = nullptr;
  if (pxp_open_record(ctx, rec.data(), &message) != 0) {
    std::memcpy(ctx->in_iv, saved_iv, sizeof saved_iv);
    put_err();
    return;
  }
  put_line(reinterpret_cast<const std::uint8_t*>(message),
           ACM_HEADER_SIZE + static_cast<std::size_t>(acm_payload_length(message)));
}

constexpr const char* kUsage =
    "usage: link-record seal|open KEYHEX IVHEX\n"
    "  KEYHEX: 32 hex digits (AES-128) or 64 (AES-256); IVHEX: 32 hex digits\n";

int usage() { return tool_usage::show(kUsage, false); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && tool_usage::asks_help(argv[1])) return tool_usage::show(kUsage, true);
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  Bytes key, iv;
  if ((mode != "seal" && mode != "open") || !from_hex(argv[2], &key) || !from_hex(argv[3], &iv) ||
      (key.size() != 16 && key.size() != 32) || iv.size() != 16) {
    return usage();
  }
  hq_crypto_context ctx{};
  pxp_setkey(&ctx, key.data(), key.size() == 16 ? HQ_KEY_KIND_AES128 : HQ_KEY_KIND_AES256);
  std::memcpy(ctx.out_iv, iv.data(), 16);
  std::memcpy(ctx.in_iv, iv.data(), 16);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "seal") {
      seal_line(&ctx, line);
    } else {
      open_line(&ctx, line);
    }
  }
  return 0;
}
