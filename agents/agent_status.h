// The agents' state as text: the status line of an agent, the status report
// that the web pages request with one letter, the text of the status-icon
// page; and the reachability callbacks through which the probes mark devices
// and probed services up or down.
#pragma once

#include <cstdint>

struct DeviceAgent;

// The traffic counters of an agent's Carrow relay, added to the agent's own.
struct AgentCounters {
  std::uint32_t connections;
  std::uint32_t failed_connections;
  std::uint32_t packets_to_server;
  std::uint32_t packets_from_server;
  std::uint64_t bytes_to_server;
  std::uint64_t bytes_from_server;
};

// The agent's status line ("%c%c\t" and the status word) into out (size
// bytes, always terminated); *ok set when the line is a working state. The
// length written.
int add_agent_status(char* out, int size, const DeviceAgent* agent, int* ok, AgentCounters* counters);

// The request's first letter (in the buffer; request_length 0 counts as 'T'
// without a request) selects the answer, which is written over it: T agent
// table, A status lines and failed agents, B summary, Cn ends remote-user
// session n, N number of server-side relays, R relay list, Y remote-user
// sessions; other letters an empty answer. Never writes past size bytes and
// always ends the answer with a NUL. Returns the length including the NUL, 0
// for 'C' with a number (and when size is below 1).
int agent_get_status(char* buffer, int request_length, int size);

// The status-icon page's text: server connection, static relays, remote-user
// sessions, agents and the appliance's address for remote users. The length
// without the NUL.
int ACM_tray_status(char* buffer, int size);

// Reachability of an agent's device (probe callback); 0.
int agent_ping_response(void* agent, int up);
// Reachability of a probed service (owner: the probe id); 1 when probing of
// the service is finished.
int service_ping_response(void* probe_id, int up);
// 1 while the agent has open channels or relay connections.
int agent_active(void* agent);
