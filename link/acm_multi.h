// Multi-connect: with the automatic protocol the main link tries every way to
// reach the central server side by side. Each (server address, protocol,
// route) is an attempt with a socket and link context of its own, started one
// about every second; the first attempt that has sent its init message wins
// and moves into the main link, and all others are dropped.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "link/hq_net.h"

struct SocketRecord;
struct NetHandle;

// 0 while multi-connect runs, 1 once an attempt has won, -1 when all failed.
extern int hq_connection_state;

// The connection that won: what the accepted-connection handling and the data
// tunnels reuse. Texts are as long as their sources, so that a tunnel
// authenticates with the whole proxy password.
struct ActiveConnection {
  char server[HQ_NET_NAME_SIZE];  // the name dialled (a dotted address when direct)
  sockaddr_in address;            // the attempt's destination
  int protocol;                   // protocol row
  char proxy[HQ_NET_NAME_SIZE];
  int proxy_port;
  char proxy_user[HQ_NET_NAME_SIZE];
  char proxy_password[HQ_NET_NAME_SIZE];
};
extern ActiveConnection active_conn;

inline constexpr int MC_MAX_SERVERS = 2;
inline constexpr int MC_MAX_PROXIES = 20;
inline constexpr int MC_PROXY_CAN_TLS = 0x1;       // may carry TLS to port 443
inline constexpr int MC_PROXY_CAN_TLS_HTTP = 0x2;  // may carry TLS over HTTP to port 80

// Starts multi-connect on the main link: 0 started (or discovery runs); 4
// nothing could be started; 8 no server configured; 1 no memory; else the
// configuration callback's failure code.
int hq_net_multi_connect();
// Starts up to n further attempts; chain: the last one started paces the
// next. 1 started, 0 no combination left, -1 no memory or no socket.
int mc_conn_start_some(int n, int chain);
// A proxy found by discovery (text "host" or "host:port", none at the end):
// 1 stop sending, 0 go on, -1 discovery ended with no attempt running.
int mc_add_proxy_callback(char* text, int port, int capabilities);
// Drops every attempt and forgets the multi-connect state.
void mc_cleanup();
// An attempt's link was disconnected by the code above it: its socket and
// TLS session go; the attempt itself is dropped by its failing step.
void mc_attempt_disconnect(NetHandle* attempt);
// Connects an attempt again to its proxy (the proxy closed after a 407),
// without waiting: once connected the CONNECT with the authorization value
// and step is sent. 0 under way; 1 failed.
int hq_net_multi_reconnect(NetHandle* attempt, const char* authorization, int step);

// The attempts' multiplexer callbacks.
int acm_multi_ios_ready(SocketRecord* record, int connect_result);
int mc_conn_start_more(SocketRecord* record);
int mc_connect_timeout(SocketRecord* record);
