// The DNS fallback: when the central server cannot be reached, a link of its
// own ('N', plain HTTP, directly or through the configured proxy) asks a
// DNS-over-HTTP service for the addresses of the configured server names.
// The answer is kept for 30 minutes, and every other start of multi-connect
// resolves the server names through it before the platform's lookup.
#pragma once

struct NetHandle;

// The built-in address of the DNS-over-HTTP service, dotted; its last digit
// is replaced before each query to spread the queries over ten addresses.
// The deliverable's build sets the service's own address; any other build
// stays on loopback, so that no query ever leaves the machine.
#ifndef BRV_DNS_SERVICE_ADDRESS
#define BRV_DNS_SERVICE_ADDRESS "127.0.0.50"
#endif

inline constexpr unsigned HQ_DNS_ANSWER_SECONDS = 1800;
inline constexpr int HQ_DNS_REQUEST_MAX = 1018;

// Flipped by every hq_dns_query_start: while set, multi-connect resolves the
// server names through the fallback answer first.
extern int hq_net_try_fallback_dns;

// Starts a query unless an answer younger than 30 minutes is held.
void hq_dns_query_start();
// Ends a running query and frees its link.
void hq_dns_query_stop();
// Forgets the answer.
void hq_dns_reset_cache();
// The answer's value for a name (normalised as the query writes names):
// -1 no answer held, 0 not found (out empty), else the value's length copied
// (at most size - 1 characters, lower case). *wildcard (when given) tells a
// value that was marked with '*'.
int hq_dns_lookup(const char* name, char* out, int size, int* wildcard);
// Keeps a reply body as the answer.
void hq_dns_query_callback(const char* body, int length);
// The query link's state reports: ignored.
void hq_dns_inform_state(NetHandle* link, int state, int argument);
// Reads the settings into the query link and dials: 8 no server name or no
// proxy configuration; else as hq_acm_connected.
int hq_acm_start_dns_query(NetHandle* link);
// Sends the query on the link; the send's result.
int send_dns_query(NetHandle* link);
// Reads the reply as far as it has arrived; ends the link once it is
// complete. 0.
int receive_dns_response(NetHandle* link);

// Writes the query for the two name slots into out (at most size - 1 bytes
// and a terminator); its length.
int hq_dns_build_query(const char* const names[2], const char* service, const char* serial,
                       char* out, int size);
// The query link, for tests (none while no query exists).
[[nodiscard]] NetHandle* hq_dns_query_link();
