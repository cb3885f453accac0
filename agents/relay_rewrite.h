// The protocol rewriters inside the TCP relays of remote-user sessions: which
// rewriter a relay gets when it opens, the relay's side of each rewriter's
// operation table (device socket, remote user, forward queue), and what the
// FTP rewriter needs of the session: the one-shot data listeners that a
// rewritten PORT or EPRT line points the device at (server-relay listeners of
// the session marked as FTP data listeners, whose connection is offered and
// answered as any server relay's), and the data ports a device announced in a
// 227 line (the only ports besides 21 that an FTP relay lets the remote user
// open).
//
// Everything runs in the module task.
#pragma once

#include <cstdint>

struct AgentRelay;
struct DynamicRelaySession;
struct SessionTcpRelay;
struct sockaddr_in;

// Handler numbers of a relay (SessionTcpRelay::handler).
inline constexpr std::uint8_t DYNRLY_HANDLER_PLAIN = 0;
inline constexpr std::uint8_t DYNRLY_HANDLER_FTP = 1;
inline constexpr std::uint8_t DYNRLY_HANDLER_CODESYS = 2;
inline constexpr std::uint8_t DYNRLY_HANDLER_FANUC = 3;
inline constexpr std::uint8_t DYNRLY_HANDLER_PREAMBLE = 4;
inline constexpr std::uint8_t DYNRLY_HANDLER_GEIP = 5;

// Data ports one FTP relay remembers; a newer announcement replaces the oldest.
inline constexpr int RELAY_FTP_PORTS = 8;
// One-shot data listeners one FTP relay keeps open; a new one closes the oldest.
inline constexpr int RELAY_FTP_LISTENERS = 4;

// Chooses and sets up the rewriter of a relay that is being opened: the slot
// holds agent, agent relay and session, fd is its (not yet connected) device
// socket, target the validated device address. Sets the slot's handler (0
// when none applies or its state cannot be had).
void relay_rewrite_open(SessionTcpRelay* relay, int fd, const sockaddr_in* target);

// The relay's device connection is up: the preamble handler writes its
// preamble. 0, or 1 when the write failed.
int relay_rewrite_connected(SessionTcpRelay* relay);

// Device bytes of an FTP or CODESYS relay (the other handlers rewrite only
// what goes toward the device). 0, or non-zero when a send or write failed
// (the relay then closes with status 0).
int relay_rewrite_from_device(SessionTcpRelay* relay, const std::uint8_t* data, int length);

// Remote-user bytes of a relay with a handler. 0, or non-zero when the write
// failed or the handler is unknown (the relay then closes with status 1).
int relay_rewrite_to_device(SessionTcpRelay* relay, const std::uint8_t* data, int length);

// Frees the relay's rewriter state, closes its data listeners and forgets the
// data ports it announced (the relay's close).
void relay_rewrite_close(SessionTcpRelay* relay);

// 1 when the target is a data port that the device of an open FTP relay of
// this session and agent relay announced (same device address), else 0.
int relay_rewrite_allows(const DynamicRelaySession* session, const AgentRelay* relay, const sockaddr_in* target);
