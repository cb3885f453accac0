// The "http" session service of the master module (see web_forward.h).
// Sessions come from a fixed table of 20 records on a last-in, first-out free
// list; a record's address is the session handle the web server keeps.
#include "link/web_forward.h"

#include <cstring>

#include "core/approval.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/test_hooks.h"
#include "webui/http_server.h"

namespace {

constexpr int kServiceIds[] = {HV_UI_SERVICE_ID, ACM_SERVICE_IDS_END};

struct Session {
  Session* next_free;
  AcmModule* owner;
  WebConnection* connection;
  bool in_use;
};

Session g_sessions[HV_UI_SESSIONS];
Session* g_free = nullptr;

// One chunk at a time, framed in place: room for the link's headers in front,
// for padding and checksum behind.
alignas(8) unsigned char g_output[ACM_ROOM_FRONT + 8 + HV_UI_CHUNK + ACM_ROOM_BACK];
unsigned char* const g_chunk = g_output + ACM_ROOM_FRONT + 8;

WebForwardTestTap g_tap = nullptr;

int number_of(const Session* s) { return static_cast<int>(s - g_sessions); }

bool valid(int session) { return session >= 0 && session < HV_UI_SESSIONS; }

bool tvx_allowed() { return (hq_access & HQ_ACCESS_TVX) != 0; }

// The handle the web server gives back, if it is one of ours.
Session* session_of(void* handle) {
  for (Session& s : g_sessions) {
    if (&s == handle) return &s;
  }
  return nullptr;
}

}  // namespace

const ModuleUiApi hv_ui_api = {
    kServiceIds,
    hv_ui_initialize,
    hv_ui_terminate,
    hv_ui_get_user_account,
    hv_ui_open,
    hv_ui_get_service_info,
    hv_ui_open_service,
    nullptr,  // ack: the module asks the server for nothing
    hv_ui_control,
    hv_ui_send_input,
    nullptr,  // no datagrams
    hv_ui_close,
};

int hv_ui_initialize(AcmModule* module, int* max_sessions) {
  g_free = nullptr;
  for (Session& s : g_sessions) {
    // A connection still bound from a link that ended without its clean-up
    // goes back to the pool, not astray.
    if (s.in_use && s.connection != nullptr) web_server_tvx_close(s.connection);
    s.connection = nullptr;
    s.owner = module;
    s.in_use = false;
    s.next_free = g_free;
    g_free = &s;
  }
  if (max_sessions != nullptr) *max_sessions = HV_UI_SESSIONS;
  return ACM_OK;
}

void hv_ui_terminate(AcmModule* module) {
  for (int i = 0; i < HV_UI_SESSIONS; ++i) hv_ui_close(module, i);
}

int hv_ui_get_user_account(AcmModule* /*module*/, int /*service*/, int* flag, char* text,
                           int* length, char* text2, int* length2, int /*full*/) {
  if (!tvx_allowed()) return ACM_REFUSED;
  *flag = 1;
  text[0] = '\0';
  *length = 0;
  text2[0] = '\0';
  *length2 = 0;
  return ACM_OK;
}

int hv_ui_open(AcmModule* /*module*/, int /*service*/, std::uint16_t /*port*/, int* /*session*/,
               int* /*flags*/) {
  return ACM_REFUSED;
}

int hv_ui_get_service_info(AcmModule* /*module*/, int index, ServiceInfoField fields[9],
                           int /*full*/) {
  if (!tvx_allowed()) return ACM_REFUSED;
  for (int i = 0; i < ACM_SERVICE_INFO_FIELDS; ++i) fields[i] = ServiceInfoField{nullptr, 0};
  if (index == 0) {
    fields[0] = ServiceInfoField{"http", 4};
    return ACM_OK;
  }
  return index >= 1 && index <= 4 ? ACM_NOT_AVAILABLE : ACM_REFUSED;
}

int hv_ui_open_service(AcmModule* /*module*/, const char* service, int* session, int* /*window*/,
                       int* /*flags*/) {
  if (!tvx_allowed()) return ACM_REFUSED;
  if (g_free == nullptr) return ACM_BUSY;
  if (service == nullptr || std::strcmp(service, "http") != 0) return ACM_REFUSED;
  Session* s = g_free;
  WebConnection* c = web_server_tvx_connect(s);
  if (c == nullptr) return ACM_BUSY;
  g_free = s->next_free;
  s->next_free = nullptr;
  s->connection = c;
  s->in_use = true;
  *session = number_of(s);
  return ACM_OK;
}

int hv_ui_send_input(AcmModule* /*module*/, int session, const void* data, int length) {
  if (!valid(session)) return ACM_REFUSED;
  Session& s = g_sessions[session];
  // The web server may end the session inside this call (its answer's end of
  // stream closes it through the link); nothing touches it afterwards.
  if (s.connection != nullptr) (void)web_server_tvx_input(s.connection, data, length);
  return ACM_OK;
}

void hv_ui_control(AcmModule* /*module*/, int /*session*/, int /*operation*/) {
  // Hold and resume do not apply: a forwarded answer is written at once.
}

void hv_ui_close(AcmModule* /*module*/, int session) {
  if (!valid(session)) return;
  Session& s = g_sessions[session];
  if (!s.in_use) return;
  if (s.connection != nullptr) {
    WebConnection* c = s.connection;
    s.connection = nullptr;
    web_server_tvx_close(c);
  }
  s.in_use = false;
  s.next_free = g_free;
  g_free = &s;
}

int web_server_tvx_forward_data(void* handle, const void* data, int length) {
  if (g_tap != nullptr) return g_tap(handle, data, length);
  Session* s = session_of(handle);
  if (s == nullptr || !s->in_use || s->owner == nullptr) return 1;
  if (length < 0) return 0;
  if (length == 0) {
    // The web server pools the connection itself right after this call.
    s->connection = nullptr;
    return hq_acm_ui_deliver_output(s->owner, number_of(s), g_chunk, 0) != 0 ? 1 : 0;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  for (int done = 0; done < length;) {
    const int n = length - done < HV_UI_CHUNK ? length - done : HV_UI_CHUNK;
    std::memcpy(g_chunk, p + done, static_cast<std::size_t>(n));
    if (hq_acm_ui_deliver_output(s->owner, number_of(s), g_chunk, n) != 0) return 1;
    done += n;
  }
  return 0;
}

WebConnection* hv_ui_test_connection(int session) {
  return valid(session) && g_sessions[session].in_use ? g_sessions[session].connection : nullptr;
}

void link_test_set_tvx_sink(WebForwardTestTap tap) { g_tap = tap; }
