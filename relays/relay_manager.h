// The static relays: the relay manager turns the relay and server records and
// the agents' relay rows into running relays, each a module of its own on the
// server link, and serves the relays' own sockets from the main loop.
#pragma once

#include <netinet/in.h>

#include <cstddef>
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
// Sets or lifts one reason (RELAY_HOLD_*) for not reading the session's
// socket; reading resumes when no reason is left.
void relay_session_hold(RelaySession* session, std::uint8_t reason, bool on);
// Closes a session (0; 4 for a bad number), sending end of stream while the
// link still holds its channel.
int relay_close_session(StaticRelay* relay, int session);
void relay_ui_terminate(AcmModule* module);
// The module-wide datagram buffer, with the link's room around it.
inline constexpr int RELAY_DATAGRAM_SIZE = 4096;

// The datagram expiry list of relays with datagram sessions.
void relay_expiry_add(StaticRelay* relay);
void relay_expiry_remove(StaticRelay* relay);

// ---------------------------------------------------------------------------
// FTP data channels
// ---------------------------------------------------------------------------

// The FTP handling of a session in FTP mode: one block of one direction,
// lines toward the device written to its socket, lines from it delivered to
// the server. answer is the server's endpoint for a data-channel request
// (data then holds the request's line and rest), else none. 0, or the
// failure of a write, delivery or request.
[[nodiscard]] int ftp_handler(RelaySession* session, const char* data, std::size_t length, int toward_device,
                              const sockaddr_in* answer);
// Opens a data listener on local (network order) for a line toward the
// device that named peer and peer_port; its port (host order), 0 when none.
std::uint16_t get_local_ftp_port(StaticRelay* relay, RelaySession* session, std::uint32_t local, std::uint32_t peer,
                                 std::uint16_t peer_port);
// Files a data-channel request for the device's address and port (network
// order, host order) and keeps the line and the rest; 0, 1 without memory, or
// the failure of the request to the server.
int request_remote_ftp_port(StaticRelay* relay, RelaySession* session, int with_address, std::uint32_t address,
                            std::uint16_t port, const char* line, std::size_t line_length, const char* rest,
                            std::size_t rest_length);
// A connection on a data listener (accepted here when fd is -1): joined to
// the peer through a new server channel (positive), -1 a refused source (the
// listener keeps waiting), -2 the request to the server failed, 0 nothing
// taken. *peer is the connection's source.
int ftp_handle_local_server(StaticRelay* relay, RelayFtpListener* listener, int fd, sockaddr_in* peer);
// The server's answer to a data-channel request (ack -2 while the link's
// create-server channel is set); 0.
int relay_ftp_answer(StaticRelay* relay, std::uint8_t status);
// The device end of the data channel that an open with a service name
// beginning with byte 1 asks for (the request number follows as decimal
// text); 0 when no request of that number stands.
int relay_ftp_data_target(StaticRelay* relay, const char* name, sockaddr_in* target);
// Serves the relay's readable data listeners; -1 when the server link failed.
int relay_ftp_serve_listeners(StaticRelay* relay, int* ready, WaitSet* ws);
// Closes the data listeners that waited too long.
void relay_ftp_expire(StaticRelay* relay);
// A session closes: its held lines and its requests go.
void relay_ftp_session_closed(StaticRelay* relay, RelaySession* session);
// The relay ends: every data listener and request goes.
void relay_ftp_free(StaticRelay* relay);

// Test hook, not used by the module: when set, each of the five main-loop
// entry points above reports its name on entry, so that the loop's tests can
// see the order of the calls.
extern void (*hq_relay_call_observer)(const char* name);
