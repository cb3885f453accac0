// The server's side of link messages for the link's tests and fuzz targets: a message built
// byte by byte as the server sends it and handed to the dispatcher of a link in the operational
// state, the records the appliance
// sent opened as the server would open them, and the configuration of a module that takes
// commands. Free of the test
// framework, so that the fuzz targets can use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/hq_net.h"

namespace link_messages {

using Bytes = std::vector<std::uint8_t>;

// The eight header bytes (opcode, status, flags, module, channel and payload length, both
// little-endian) and the payload.
inline Bytes msg(std::uint8_t op, std::uint8_t status, std::uint8_t flags, std::uint8_t module,
                 std::uint16_t channel, const Bytes& payload = {}) {
  Bytes m = {op,
             status,
             flags,
             module,
             static_cast<std::uint8_t>(channel),
             static_cast<std::uint8_t>(channel >> 8),
             static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8)};
  m.reserve(m.size() + payload.size());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A cleared link in the operational state (own record format, web UI mode 1) whose cipher
// context ctx and the server's copy peer hold the same AES-128 session key, and an empty module
// table.
inline void start_operational(AcmLink* link, hq_crypto_context* ctx, hq_crypto_context* peer,
                              const std::uint8_t (&key)[16]) {
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  std::memset(link, 0, sizeof *link);
  pxp_setkey(ctx, key, HQ_KEY_KIND_AES128);
  pxp_setkey(peer, key, HQ_KEY_KIND_AES128);
  link->net.cipher = ctx;
  link->net.protocol = ACM_PROTO_PXP;
  link->net.state = ACM_STATE_OPERATIONAL;
  link->net.ui_mode = 1;
}

// Hands a server message (header and payload) to the link's operational dispatcher, as the
// record layer does once it has opened the record; the dispatcher's result.
inline int deliver(NetHandle* link, Bytes message) {
  auto* h = reinterpret_cast<AcmMessageHeader*>(message.data());
  return receive_operational(link, h, message.data() + ACM_HEADER_SIZE);
}

// The messages (header and payload) of the records, opened with the server's copy of the
// cipher context, and records emptied. *failed counts the records that did not open; one that
// yields no message is left out.
inline std::vector<Bytes> open_records(hq_crypto_context* peer, std::vector<Bytes>& records,
                                       int* failed) {
  std::vector<Bytes> out;
  for (Bytes r : records) {
    AcmMessageHeader* h = nullptr;
    if (pxp_open_record(peer, r.data(), &h) != 0) ++*failed;
    if (h == nullptr) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(h);
    out.emplace_back(p, p + ACM_HEADER_SIZE + acm_payload_length(h));
  }
  records.clear();
  return out;
}

// The tags of a heartbeat payload (fixed part included) in the order the
// server reads them, at the link's protocol level; a -1 marks a field that
// runs past the end, or bytes left behind the status field.
inline std::vector<int> heartbeat_tags(const Bytes& p, int level) {
  constexpr std::size_t kFixed = 11;
  std::vector<int> tags;
  std::size_t at = kFixed;
  const auto skip_text = [&] {
    if (at < p.size()) at += 1u + p[at];
  };
  while (at < p.size()) {
    const int tag = p[at++];
    tags.push_back(tag);
    if (tag == 0) {  // the status text, always last
      if (at + 2 > p.size()) break;
      at += 2u + static_cast<std::size_t>(p[at] | p[at + 1] << 8);
      if (at != p.size()) tags.push_back(-1);
      return tags;
    }
    if (tag == 11) {  // a service entry
      for (int f = 0; f < (level <= 4 ? 6 : 9); ++f) skip_text();
    } else if (tag == 1) {  // an account: id, then two texts
      ++at;
      skip_text();
      skip_text();
    } else {
      skip_text();
    }
  }
  tags.push_back(-1);
  return tags;
}

// A module that speaks command protocol 1 and heartbeats 1, with its file read, file write,
// control and restart callbacks.
inline ModuleConfApi command_conf(int (*read_file)(AcmModule*, const char*, std::uint8_t),
                                  int (*write_file)(AcmModule*, const char*, const void*, int),
                                  int (*control)(AcmModule*, const char*),
                                  int (*restart)(AcmModule*)) {
  ModuleConfApi c{};
  c.command_version = "1";
  c.heartbeat_version = "1";
  c.ap_read_file = read_file;
  c.ap_write_file = write_file;
  c.ap_control = control;
  c.ap_restart = restart;
  return c;
}

}  // namespace link_messages
