// The status pages ("/cgi-bin/cgi_status?status=System" and "?status=HQ"):
// the appliance's system table, and the server link with the active
// remote-user connections (each of which the user may end), the operational
// agents and the operational relays. Also the server-link notice that the
// agent and relay pages show above their content. Every text that comes from
// a status answer, the store or the central server is escaped: only the two
// direction arrows of the relay lines pass as markup.
#pragma once

#include <cstddef>
#include <cstdint>

struct CgiVariable;

// The handler (inside the info page the dispatcher opened): "status" System
// or HQ, anything else writes nothing. A disconnect ("sagdisc_N") is taken
// only with the verified nonce. Returns the help section the page chose
// ("status.system" or "corrano.status"), none when it wrote nothing.
const char* cgi_status(CgiVariable* variables);

// The server-link notice: -1 the caller shows nothing more (deleted on the
// server), 0 the caller shows its content with reduced services, 1 every
// service is available (nothing written).
int hq_server_status_info();

// The sections of the pages.
void showsystem();
void showhqstatus();
// Each writes its table, after a section break of the given kind
// (CGI_Section), and returns the kind for the next one.
int show_dynamic_relay_connection(int section);
int show_agents(int section);
int show_relays(int section);

// Writes the character at position escaped for element text; a direction
// arrow ("&#9664;" or "&#9654;") complete before end passes unchanged. Returns
// the position after what it consumed.
const char* putc_esc(const char* position, const char* end);

// The uptime as the system table shows it ("2 days,  3 hours ", " 5 sec"...),
// always terminated.
void status_uptime_text(std::uint32_t seconds, char* out, std::size_t size);

// The status answers of the agents and the relays (request in the buffer, as
// agent_get_status and relay_get_status take it); the status and relay pages
// read them through here. Tests may replace them (webui/test_hooks.h).
using StatusReport = int (*)(char* buffer, int request_length, int size);
int status_agent_report(char* buffer, int request_length, int size);
int status_relay_report(char* buffer, int request_length, int size);
