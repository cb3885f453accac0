// The static relays: the relay manager turns the relay and server records and
// the agents' relay rows into running relays, each a module of its own on the
// server link, and serves the relays' own sockets from the main loop.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "link/acm_module.h"
#include "relays/authorized_sources.h"
#include "relays/relay_records.h"
#include "relays/relay_status.h"
#include "relays/static_relay.h"

struct WaitSet;

// ---------------------------------------------------------------------------
// Main loop
// ---------------------------------------------------------------------------

// Builds the relays and reconciles the running ones with the records; 0.
int HqRelayInitialize();
// Detaches and frees every relay and empties the authorized sources.
void HqRelayDeinitialize();
// Adds the relays' sockets to the read set and retries backlogged
// connections; the set's highest descriptor.
int HqRelaySetFdMasks(WaitSet* ws);
// Serves the ready relay sockets, counting *ready_count down; -1 when a
// delivery to the server failed (the link counts as lost), else 0.
int HqRelayHandleFdMasks(int* ready_count, WaitSet* ws);
// Relay work of every tick: delayed rebuild, datagram expiry, remote-end
// retries.
void HqRelayTick();

// ---------------------------------------------------------------------------
// Relay table and address parser
// ---------------------------------------------------------------------------

extern StaticRelay* hq_relay_table[RELAY_TABLE_MAX];
extern int hq_relay_count;
// Ticks until a pending rebuild, and seconds until remote ends are retried.
extern int hq_relay_reinit_countdown;
extern int hq_relay_retry_countdown;

// Parses the addresses of a relay whose type, kind, Carrow flags and texts
// are set: fills the target, remote end, server ports and virtual range.
// 1 done; 0 with *error and *detail (never none) on a configuration error.
int relay_parse_addresses(StaticRelay* relay, const char* loc, const char* hqa, const char** error,
                          const char** detail);

// ---------------------------------------------------------------------------
// Relay modules
// ---------------------------------------------------------------------------

extern const ModuleConfApi relay_conf_api;
extern const ModuleUiApi relay_ui_api;
extern ServerListener* relay_tcp_listeners;
extern ServerListener* relay_udp_listeners;

int relay_conf_module_online(AcmModule* module);
int relay_conf_config_modified(AcmModule* module, int* revision);

// 1 attached, 0 failed (state 3).
int relay_attach(StaticRelay* relay);
// Tears the relay down and frees its slot (its serial becomes none).
void relay_detach(StaticRelay* relay, const char* reason, int code, int value);
int relay_ping_response(void* relay, int up);
int relay_active(void* relay);
// 1 listening on the port (shared with relays of the same port and bind
// address for TCP), 0 failed.
int open_server_sock(StaticRelay* relay, int protocol, int port);
void close_server_socks(StaticRelay* relay);
// The create-remote-server request; 0 when it was sent.
int setup_remote_server(StaticRelay* relay, const UiAddress* address, std::uint16_t channel, int protocol);
// The remote-end answer: state 6/4 or an error state with its retry.
int relay_remote_server_answer(StaticRelay* relay, std::uint8_t status);
// The attach answer of the server.
int relay_attach_answer(StaticRelay* relay, std::uint8_t status);

// ---------------------------------------------------------------------------
// Relay sessions
// ---------------------------------------------------------------------------

// Prepares the first session_limit sessions and chains them free.
void relay_init_sessions(StaticRelay* relay);
// A channel for a local client's connection: 1 opened (*session set), 0 no
// free session, -1 the request could not be sent (the socket is closed).
int ui_connect_remote(StaticRelay* relay, int fd, const sockaddr_in* client, const UiAddress* remote, int flags,
                      int* session);
// A local client's datagram to a server relay: 0, 1 when the link failed.
int relay_send_datagram(StaticRelay* relay, const sockaddr_in* client, const sockaddr_in* local, void* data,
                        int length);
// Binds a datagram socket as the relay's datagram source says; the bound port.
int bind_local_endpoint(int fd, const StaticRelay* relay, std::uint16_t port);
// Closes and frees every datagram session of the relay.
void relay_free_udp_sessions(StaticRelay* relay);
// Closes and frees every backlogged connection of the relay.
void relay_free_backlog(StaticRelay* relay);
void relay_ui_close(AcmModule* module, int session);
// Closes a session (0; 4 for a bad number), sending end of stream while the
// link still holds its channel.
int relay_close_session(StaticRelay* relay, int session);
void relay_ui_terminate(AcmModule* module);
// The module-wide datagram buffer, with the link's room around it.
inline constexpr int RELAY_DATAGRAM_SIZE = 4096;

// The datagram expiry list of relays with datagram sessions.
void relay_expiry_add(StaticRelay* relay);
void relay_expiry_remove(StaticRelay* relay);

// Test hook, not used by the module: when set, each of the five main-loop
// entry points above reports its name on entry, so that the loop's tests can
// see the order of the calls.
extern void (*hq_relay_call_observer)(const char* name);
