// The VPN channel of a VPN agent: a service channel whose server input is the
// framed sub-protocol of vpn_frames.h. The remote client has the appliance
// open up to 128 TCP sub-connections, each to a target that passed the agent's
// filters, and sends and receives their bytes as frames over the one channel;
// or it turns the whole channel into one plain connection to a single target
// (connect-single), after which the channel carries a byte stream like any
// other service channel.
//
// The channel itself holds no socket while it carries the sub-protocol (its
// descriptor stays -1); each sub-connection is a record of its own in the
// multiplexer. Client data for a sub-connection that is still connecting waits
// in a bounded queue and is written once the connect completes. A sub-
// connection whose writes back up holds the whole channel at the server until
// every paused one has drained or closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/device_agent.h"
#include "agents/vpn_frames.h"
#include "core/net/ios.h"

// Client data kept for one sub-connection while it connects: beyond either
// bound the sub-connection ends (status 3) rather than lose bytes inside it.
inline constexpr std::uint32_t VPN_PENDING_MAX_BYTES = 256u << 10;
inline constexpr std::uint32_t VPN_PENDING_MAX_FRAMES = 64;

// The sub-connection number the plain connection of a connect-single reports on.
inline constexpr int VPN_SINGLE_NUMBER = 1;

struct VpnConnection {
  SocketRecord rec;       // ready vpn_ui_ios_ready, control vpn_ui_ios_control
  AgentChannel* channel;  // the owning channel
  char target[VPN_MAX_TARGET_TEXT + 1];
  int number;             // its slot, 0 to 127
  bool paused;            // its writes to the target back up
  WriteQueue* pending;    // client data that came while connecting
};
IOS_ASSERT_RECORD_FIRST(VpnConnection, rec);

// The VPN state of a channel that carries the sub-protocol.
struct AgentVpn {
  VpnConnection* slots[VPN_SUB_CONNECTIONS];
  VpnFrameParser parser;
  bool debug;   // the agent's debug flag when the channel opened
  int paused;   // paused sub-connections
  // A connect-single request, decided before the state goes away: its
  // status and target, the bytes behind it in the same input.
  bool single;
  int single_status;
  VpnTarget single_target;
  std::size_t single_consumed;
};

// A new VPN state (no sub-connections), or none when memory ran out.
[[nodiscard]] AgentVpn* vpn_ui_create(bool debug);

// Closes every sub-connection of the channel without a reply and frees its
// VPN state; the channel has none afterwards.
void vpn_ui_free(AgentChannel* channel);

// Feeds server input of a VPN channel into the frame parser and acts on each
// frame. 0, or VPN_PROTOCOL_ERROR (15) on a protocol error, a reply that could
// not be delivered, or a refused or failed connect-single; the link then
// closes the channel.
[[nodiscard]] int vpn_ui_process_request(AgentChannel* channel, const void* data, int length);

// Sends the 4-byte status frame of a sub-connection: 0, or 1 when the server
// could not be reached.
int vpn_ui_send_status_1(AgentChannel* channel, int number, int status);

// Closes a sub-connection: its slot is cleared, the channel resumed if it was
// the last paused one, its socket closed and its record freed. Disconnect
// first sends status 3 (its result: that of the send).
void vpn_ui_close(VpnConnection* connection);
int vpn_ui_disconnect(VpnConnection* connection);

// The sub-connection's multiplexer callbacks.
int vpn_ui_ios_ready(SocketRecord* record, int connect_error);
void vpn_ui_ios_control(SocketRecord* record, int on);
