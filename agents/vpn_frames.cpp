// Frames of the VPN sub-protocol (see vpn_frames.h): the incremental parser,
// the status and data frame builders, the connect target text and the query.
#include "agents/vpn_frames.h"

#include <arpa/inet.h>

#include <cstring>

#include "agents/device_agent.h"
#include "agents/vpn_filter.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_syslog.h"

namespace {

// The text's length up to its first NUL, at most length.
std::size_t text_length(const void* text, std::size_t length) {
  // A zero length skips memchr, so a null pointer is fine when there is no payload.
  const void* nul = length > 0 ? std::memchr(text, '\0', length) : nullptr;
  return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - static_cast<const char*>(text))
                        : length;
}

const char* name_of(const DeviceAgent* agent) { return agent->name != nullptr ? agent->name : ""; }

// Only the counts are cleared. The payload bytes stay in place, which vpn_frames_feed relies on
// when it resets before calling the handler.
void reset(VpnFrameParser* parser) {
  parser->header_count = 0;
  parser->buffered = 0;
}

}  // namespace

// All progress between calls lives in header_count and buffered, so a frame may be cut at any
// byte, even inside its header, and the next call resumes there.
int vpn_frames_feed(VpnFrameParser* parser, const void* data, std::size_t length, VpnFrameHandler handler,
                    void* context, std::size_t* consumed) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t pos = 0;
  int result = 0;
  for (;;) {
    while (parser->header_count < VPN_HEADER_SIZE && pos < length) parser->header[parser->header_count++] = in[pos++];
    if (parser->header_count < VPN_HEADER_SIZE) break;
    VpnFrame frame;
    // Decoded anew on each pass, because a call that continues a split payload arrives here with
    // the four header bytes already stored.
    frame.command = parser->header[0];
    frame.number = parser->header[1];
    // Low byte first: header bytes 0x10 0x02 give 0x0210, a length of 528.
    frame.length = static_cast<std::uint16_t>(parser->header[2] | parser->header[3] << 8);
    // Checked before any payload is taken, so that a bad length never sizes a copy.
    if (frame.number >= VPN_SUB_CONNECTIONS || frame.length > VPN_MAX_PAYLOAD) {
      reset(parser);
      result = VPN_PROTOCOL_ERROR;
      break;
    }
    // A whole frame is handed over without copying, but only if none of it was buffered by an
    // earlier call. Zero-length frames take this branch too and get the parser's buffer as a
    // non-null payload.
    if (parser->buffered == 0 && length - pos >= frame.length) {
      frame.payload = frame.length > 0 ? in + pos : parser->payload;
      pos += frame.length;
    } else {
      // With length 10 and 4 bytes at hand, this call stores 4 and leaves the loop; the next one
      // takes the remaining 6 and leaves any further bytes for the following frame.
      std::size_t take = static_cast<std::size_t>(frame.length - parser->buffered);
      if (take > length - pos) take = length - pos;
      std::memcpy(parser->payload + parser->buffered, in + pos, take);
      parser->buffered = static_cast<std::uint16_t>(parser->buffered + take);
      pos += take;
      // header_count stays at 4 here, which is how the next call knows that payload bytes come
      // first.
      if (parser->buffered < frame.length) break;
      frame.payload = parser->payload;
    }
    // Done before the handler runs, so that a handler that stops the feed still leaves the parser
    // waiting for a fresh header.
    reset(parser);
    // A skipped command has had its payload consumed by now, so the stream stays aligned on the
    // next header.
    if (frame.command <= VPN_CMD_CONNECT_SINGLE) {
      const int r = handler(context, &frame);
      if (r != 0) {
        result = r;
        break;
      }
    }
  }
  if (consumed != nullptr) *consumed = pos;
  return result;
}

void vpn_status_frame(std::uint8_t out[VPN_HEADER_SIZE], int number, int status) {
  out[0] = static_cast<std::uint8_t>(status);
  out[1] = static_cast<std::uint8_t>(number);
  out[2] = 0;
  out[3] = 0;
}

// A length of 4092 (0x0FFC) is written as 0xFC 0x0F.
void vpn_data_header(std::uint8_t out[VPN_HEADER_SIZE], int number, std::size_t length) {
  out[0] = VPN_STATUS_DATA;
  out[1] = static_cast<std::uint8_t>(number);
  out[2] = static_cast<std::uint8_t>(length & 0xff);
  out[3] = static_cast<std::uint8_t>(length >> 8);
}

// *out is written only on success.
bool vpn_parse_target(const void* text, std::size_t length, std::uint32_t service_address, unsigned service_port,
                      VpnTarget* out) {
  const char* t = static_cast<const char*>(text);
  const std::size_t n = text_length(text, length);
  // The length test comes first and keeps memcmp from reading past a short text.
  if (n < 4 || std::memcmp(t, "tcp:", 4) != 0) return false;
  const char* address = t + 4;
  const char* end = t + n;
  // The first colon ends the address; a second one would land in the port text and fail the digit
  // check.
  const char* colon = static_cast<const char*>(std::memchr(address, ':', static_cast<std::size_t>(end - address)));
  if (colon == nullptr) return false;
  VpnTarget target{};
  const std::size_t address_length = static_cast<std::size_t>(colon - address);
  if (address_length == 1 && *address == '*') {
    target.address = service_address;
  } else if (!vpn_parse_dotted(address, address_length, &target.address)) {
    return false;
  }
  const char* port = colon + 1;
  unsigned value = 0;
  if (end - port == 1 && *port == '*') {
    value = service_port;
  } else {
    // Five digits reach at most 99999, so the sum cannot overflow. Leading zeros pass: "00080" is
    // port 80.
    if (port == end || end - port > 5) return false;
    for (const char* p = port; p < end; ++p) {
      if (*p < '0' || *p > '9') return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  // This also covers a service port taken through '*'.
  if (value == 0 || value > 65535) return false;
  target.port = static_cast<std::uint16_t>(value);
  *out = target;
  return true;
}

int vpn_query_status(const DeviceAgent* agent, const AgentVpnFilter* filters, const void* payload,
                     std::size_t length, char* id) {
  const std::size_t n = text_length(payload, length);
  std::uint32_t address = 0;
  if (n > VPN_MAX_QUERY_TEXT || !vpn_parse_dotted(static_cast<const char*>(payload), n, &address)) {
    return VPN_STATUS_BAD_QUERY;
  }
  return vpn_ui_check_target(agent, filters, address, 0, id);
}

int vpn_connect_status(const DeviceAgent* agent, bool debug, const VpnFrame* frame, std::uint32_t service_address,
                       unsigned service_port, VpnTarget* out) {
  // The payload need not end in a NUL, so the logs below bound it with this length as the
  // precision.
  const int n = static_cast<int>(text_length(frame->payload, frame->length));
  const char* text = reinterpret_cast<const char*>(frame->payload);
  if (debug) KX_syslog(KX_LOG_DEBUG, "Parse VPN target '%.*s'", n, text);
  VpnTarget target{};
  if (!vpn_parse_target(frame->payload, frame->length, service_address, service_port, &target)) {
    KX_syslog(KX_LOG_WARN, "Failed to parse VPN target %.*s", n, text);
    return VPN_STATUS_FAILED;
  }
  char id = VPN_FILTER_ID_NONE;
  // The agent is dereferenced here for its filters, so it must not be null, although the check
  // itself accepts none.
  const int verdict = vpn_ui_check_target(agent, agent->vpn_filters, target.address, target.port, &id);
  if (verdict != VPN_ALLOWED) {
    KX_syslog(KX_LOG_WARN, "%s[F%c]: Reject connection to %s:%u", name_of(agent), id, iptoa(htonl(target.address)),
              target.port);
    // Verdicts and statuses share their numbers, so the refusal goes back unchanged.
    return verdict;
  }
  *out = target;
  return VPN_STATUS_OK;
}

int vpn_query_reply(const DeviceAgent* agent, bool debug, const VpnFrame* frame) {
  // Stays '-' in the log line when the payload is no valid address, since no filter is consulted
  // then.
  char id = '-';
  const int status = vpn_query_status(agent, agent->vpn_filters, frame->payload, frame->length, &id);
  if (debug) {
    const int n = static_cast<int>(text_length(frame->payload, frame->length));
    KX_syslog(KX_LOG_DEBUG, "%s: Query %.*s => F%c: %d", name_of(agent), n,
              reinterpret_cast<const char*>(frame->payload), id, status);
  }
  return status;
}
