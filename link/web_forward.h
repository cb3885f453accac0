// The local web UI reached through the central server: the master module's
// only session service, "http". Each session is a socketless connection of
// the embedded web server; the request bytes the server sends on the session
// go into it, and the answer comes back through web_server_tvx_forward_data
// in chunks of at most 4096 bytes. Exactly one side puts a connection back
// into the web server's pool: this module when the server closes the session,
// the web server when it ends the answer stream itself.
#pragma once

#include "link/acm_module.h"

struct WebConnection;

// The session table the main loop attaches the master module with.
extern const ModuleUiApi hv_ui_api;

inline constexpr int HV_UI_SESSIONS = 20;
inline constexpr int HV_UI_CHUNK = 4096;
inline constexpr int HV_UI_SERVICE_ID = 2;

int hv_ui_initialize(AcmModule* module, int* max_sessions);
void hv_ui_terminate(AcmModule* module);
int hv_ui_get_user_account(AcmModule* module, int service, int* flag, char* text, int* length,
                           char* text2, int* length2, int full);
int hv_ui_open(AcmModule* module, int service, std::uint16_t port, int* session, int* flags);
int hv_ui_get_service_info(AcmModule* module, int index, ServiceInfoField fields[9], int full);
int hv_ui_open_service(AcmModule* module, const char* service, int* session, int* window,
                       int* flags);
void hv_ui_control(AcmModule* module, int session, int operation);
int hv_ui_send_input(AcmModule* module, int session, const void* data, int length);
void hv_ui_close(AcmModule* module, int session);

// Called by the web server with the session handle it was given: length above
// 0 sends answer bytes, 0 ends the session (the web server then pools the
// connection itself), below 0 sends nothing. 0, or 1 when the link failed.
int web_server_tvx_forward_data(void* session, const void* data, int length);
