// Test hooks of the web UI, for tests, fuzz targets and test tools only; the
// module's own code does not include this header. The hooks are defined in
// webui/http_server.cpp, webui/cgi_status.cpp, webui/cgi_wizard.cpp,
// webui/cgi_nonce.cpp and webui/cgi_tmp.cpp, which include it so that
// declarations and definitions are checked together.
#pragma once

#include "webui/cgi_status.h"
#include "webui/http_server.h"

// ---------------------------------------------------------------------------
// Web server (webui/http_server.cpp)
// ---------------------------------------------------------------------------
// Connections in the pool, and allocated so far.
[[nodiscard]] int web_server_test_pool_count();
[[nodiscard]] int web_server_test_allocated();
// True when the connection is in the pool.
[[nodiscard]] bool web_server_test_in_pool(const WebConnection* connection);
// The listener's descriptor, -1 while not started.
[[nodiscard]] int web_server_test_listener_fd();
// Open socket connections, and the idle time-out (0 puts back the default).
[[nodiscard]] int web_server_test_local_count();
void web_server_test_set_idle_timeout(unsigned milliseconds);

// ---------------------------------------------------------------------------
// Status pages (webui/cgi_status.cpp)
// ---------------------------------------------------------------------------
// Replaces the agents' and the relays' status answers (null restores the real
// one).
void cgi_status_test_set_reports(StatusReport agents, StatusReport relays);

// ---------------------------------------------------------------------------
// Assistant (webui/cgi_wizard.cpp)
// ---------------------------------------------------------------------------
// The agents' status report the assistant's agents row reads (the request
// letter in the buffer, as agent_get_status takes it); null restores
// agent_get_status.
using WizardAgentStatus = int (*)(char* buffer, int request_length, int size);
void cgi_wizard_test_set_agent_status(WizardAgentStatus report);

// ---------------------------------------------------------------------------
// Form nonce (webui/cgi_nonce.cpp)
// ---------------------------------------------------------------------------
// Forgets the nonce so that the next use makes a new one.
void cgi_nonce_test_reset();

// ---------------------------------------------------------------------------
// Temporary blocks (webui/cgi_tmp.cpp)
// ---------------------------------------------------------------------------
// The number of temporary and marked blocks held now.
[[nodiscard]] int cgi_tmp_test_count();
