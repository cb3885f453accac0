// The service channels of an agent module: each session that a remote user
// opens on one of the agent's services is one of the agent's 20 channels, a
// non-blocking TCP connection from the appliance to the device. Bytes from the
// server are written to the device; bytes from the device go to the server
// link, or wait in the channel's forward queue while the link is backed up.
// The same session table answers the server's acceptance of the module and
// announces the agent's dynamic relays then. Everything runs in the module
// task.
#pragma once

#include <cstdint>

#include "agents/device_agent.h"
#include "link/acm_module.h"

// The session table of agent modules that offer services or relays.
extern const ModuleUiApi agent_ui_api;

// Agent modules that announced their dynamic relays since the last reset.
extern int master_notify_dynamic_relays;

// Limits of the device side.
inline constexpr int AGENT_READ_SIZE = 4096;
// A forward queue above this many bytes stops reading the device ...
inline constexpr std::uint32_t AGENT_FORWARD_HOLD = 0x400000;
// ... until the drain has brought it down to this many or fewer.
inline constexpr std::uint32_t AGENT_FORWARD_RELEASE = 0x2fffff;

// The header put in front of a device's first HTML reply.
inline constexpr char AGENT_HTML_HEADER[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
inline constexpr int AGENT_HTML_HEADER_LENGTH = sizeof AGENT_HTML_HEADER - 1;
static_assert(AGENT_HTML_HEADER_LENGTH == 63);

// The session callbacks (slots 1, 2 and 5-11 of agent_ui_api). Results are
// the module result codes: 0, 4 refused, 6 busy, 12 not available, 13
// pending, 15 write failed.
int agent_ui_initialize(AcmModule* module, int* channel_count);
void agent_ui_terminate(AcmModule* module);
int agent_ui_get_service_info(AcmModule* module, int n, ServiceInfoField fields[9], int full);
int agent_ui_open_service(AcmModule* module, const char* service, int* channel, int* window,
                          int* flags);
int agent_ui_ack(AcmModule* module, int channel, std::uint8_t result);
int agent_ui_control(AcmModule* module, int channel, int operation);
int agent_ui_service_send_input(AcmModule* module, int channel, const void* data, int length);
int agent_ui_close(AcmModule* module, int channel);

// The channel socket's callbacks: the ready callback (non-zero when the
// server link is broken) and the control callback of the device's write
// queue, which pauses (0) or resumes (1) the user's input at the server.
int agent_ui_ios_ready(SocketRecord* record, int connect_error);
void agent_ios_control(SocketRecord* record, int on);

// Passes device output of a channel to the server, or parks it in the
// channel's forward queue; a length of 0 or less ends the stream after the
// queue. 1 when delivery to the server failed.
int agent_ui_send_response_data(AgentChannel* channel, void* data, int length);

// Drops a channel's forward queue, if any.
void flush_forward_queue(AgentChannel* channel);

// The number of records whose forward queue is in use, and the drain the
// multiplexer calls on each of them while the server link's own queue is
// empty: moves the first element to the server (agent channels, flag 0x20)
// and clears the read hold once at most AGENT_FORWARD_RELEASE bytes are left;
// an emptied queue, or one whose send failed, is freed and the record's flag
// 0x10 cleared. Non-zero when the send failed.
extern int hq_agent_forward_queues;
int HqAgentForwardQueueElement(SocketRecord* record);
