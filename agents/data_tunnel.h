// The data tunnel of a remote-user session: a second link to the central
// server that carries the session's relay traffic once the server moved it
// there. The server drives it with command 20 in three phases: start (the
// tunnel link is made, with the keys it will use), handshake (the session's
// relay traffic goes to the tunnel, whose reading is held) and operational
// (reading is released). Once the tunnel's own connection is up it names
// itself to the server and installs the session's keys: either the link's own
// record format under one key, or TLS 1.2 records under a pair of keys. The
// key material is wiped as soon as it is installed. Module task only.
#pragma once

#include <cstdint>

#include "link/acm_module.h"
#include "link/hq_net.h"

struct AcmMessageHeader;
struct DynamicRelaySession;

inline constexpr std::uint8_t DYNRLY_CMD_TUNNEL = 20;
inline constexpr int DATA_TUNNEL_NAME_MAX = 64;
inline constexpr int DATA_TUNNEL_KEY_MAX = 96;

// The multiplexer class of a session's tunnel: the tunnel puts it into the
// hold mask while it is backed up, and the session's relays that write into
// the tunnel are held by it (the main link's class holds only the others).
[[nodiscard]] constexpr std::uint32_t data_tunnel_class(int session) { return 1u << session; }

// Key flag bits of DataTunnelParams.
inline constexpr std::uint8_t DATA_TUNNEL_KEY_256 = 0x1;
inline constexpr std::uint8_t DATA_TUNNEL_KEY_SHA256 = 0x2;

struct DataTunnelParams {
  std::int32_t key_length;
  std::uint8_t key[DATA_TUNNEL_KEY_MAX];
  std::uint32_t mode;
  std::uint32_t kept;
  std::uint32_t id1;
  std::uint32_t id2;
  std::int32_t name_length;
  std::uint8_t key_flags;  // DATA_TUNNEL_KEY_*
  char name[DATA_TUNNEL_NAME_MAX];
  AcmModule modules[ACM_TUNNEL_MODULE_SLOTS];
};

// One allocation per session with a tunnel, owned by the session.
struct DataTunnel {
  AcmLink link;  // the multiplexer record followed by the tunnel's NetHandle
  HqLinkConnectedFn connected;
  DataTunnelParams params;
};

// Command 20 of a session (the phase in the status byte). 0.
int data_tunnel_setup(NetHandle* link, DynamicRelaySession* session, const AcmMessageHeader* header,
                      const std::uint8_t* payload, int length);
// The tunnel link became operational: it names itself and installs the keys.
int data_tunnel_connected_callback(NetHandle* tunnel, const char* text);
// Ends the session's tunnel: the link is ended, the block wiped and freed and
// the session's references cleared. Nothing without a tunnel.
void data_tunnel_end(DynamicRelaySession* session);
// Ends the session that owns the tunnel.
void dynrly_data_tunnel_closed(DataTunnel* tunnel);

// The tunnel module's configuration callbacks: the domain token and the
// appliance name, the fixed text "Brevant".
extern const ModuleConfApi data_tunnel_conf_api;
int data_tunnel_conf_get_appliance_name(AcmModule* module, char* out);
