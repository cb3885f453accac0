// Fuzz target for the agents page and the chat page as a browser submits
// them: the front of the input is a cutting plan (see web_fuzz.h), then one
// byte chooses the form (the agents list, an agent's parameter form, a chat
// post, a chat refresh from an offset), then the rest is the form's body (or
// the offset), sent behind the nonce through a forwarding session (which may
// always save). One stored agent holds a password in its argument text. Checked: the connection
// is back in the pool once, the answer is a page (200) whenever the request
// was complete and fits the request buffer (a longer one is answered 400),
// and the stored password never appears in it.
// The chat store lives in memory. A save queues a configuration event for
// the central server, which stays queued, so the tracked-block balance of
// web_fuzz.h does not apply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agents/agent_records.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"
#include "webui/cgi_nonce.h"
#include "webui/test_hooks.h"

BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax + 1)

namespace {

constexpr const char* kSecret = "Qz9-agent-secret";
// The stored record of the agent (made once) and its password text.
std::string g_record;
std::string g_token;
int g_slot = -1;

// The chat store in memory, at most 64 KiB.
std::string g_chat;

long chat_info(int* age) {
  if (age != nullptr) *age = 0;
  return g_chat.empty() ? -1 : static_cast<long>(g_chat.size());
}
std::FILE* chat_open(long offset) {
  if (g_chat.empty()) return nullptr;
  std::FILE* f = fmemopen(g_chat.data(), g_chat.size(), "r");
  if (f != nullptr && offset > 0 && offset <= static_cast<long>(g_chat.size())) (void)std::fseek(f, offset, SEEK_SET);
  return f;
}
int chat_read_line(std::FILE* f, char* buffer, int size) { return std::fgets(buffer, size, f) != nullptr ? 1 : 0; }
long chat_close(std::FILE* f) {
  const long p = std::ftell(f);
  std::fclose(f);
  return p;
}
long chat_append(const char* first, const char* second, const char* text) {
  const std::string block = std::string("[") + first + " - " + second + "]\n" + text + "\n\n";
  if (g_chat.size() + block.size() > 65536) g_chat.clear();
  g_chat += block;
  return static_cast<long>(g_chat.size());
}
int chat_delete() {
  g_chat.clear();
  return 0;
}

bool store_agent() {
  auto** map = static_cast<AgentMapEntry**>(KX_calloc(2, sizeof(AgentMapEntry*)));
  if (map == nullptr) return false;
  map[0] = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
  if (map[0] == nullptr) return false;
  std::snprintf(map[0]->type, sizeof map[0]->type, "ZZ:WWW");
  std::snprintf(map[0]->name, sizeof map[0]->name, "web");
  std::snprintf(map[0]->serial, sizeof map[0]->serial, "#00");
  std::snprintf(map[0]->cfg, sizeof map[0]->cfg, "10.0.0.1 PASS=%s", kSecret);
  const bool ok = HqAgentSaveMap(map) == 1;
  HqAgentFreeMap(map);
  g_slot = lookup_param("Agent1");
  if (!ok || g_slot < 0) return false;
  g_record = get_param(g_slot);
  const std::size_t at = g_record.find("PASS=");
  g_token = at != std::string::npos ? g_record.substr(at + 5, g_record.find_first_of(" \t|", at + 5) - at - 5) : "";
  return true;
}

bool set_up() {
  if (!web_fuzz::set_up()) return false;
  KX_brv_api->chat = ChatOps{chat_info, chat_open, chat_read_line, chat_close, chat_append, chat_delete};
  return store_agent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan) || size < 1) return 0;
  const unsigned choice = data[0] & 3;
  const std::string_view fields(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)set_param(g_slot, g_record.c_str());

  static const char* const kFronts[] = {"&apply=1&", "&parmindex=0&", "&who=f&", ""};
  static const char* const kPaths[] = {"/cgi-bin/cgi_hqplug", "/cgi-bin/cgi_hqplug", "/cgi-bin/cgi_chat",
                                       "/cgi-bin/cgi_chat?refresh="};
  std::string body = "@@=" + std::string(CGI_nonce()) + kFronts[choice];
  std::string path = kPaths[choice];
  if (choice == 3) {
    path += std::string(fields.substr(0, fields.find_first_of(" \r\n")));
  } else {
    body += fields;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "User-Agent: f\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  const auto parts = web_fuzz::pieces(plan, request);
  static char session;
  web_fuzz::Outcome& o = web_fuzz::detail::sink_outcome();
  o = web_fuzz::Outcome{};
  WebConnection* c = web_server_tvx_connect(&session);
  web_fuzz::check(c != nullptr, "forwarding connection");
  for (std::string_view part : parts) {
    if (o.ended) break;
    (void)web_server_tvx_input(c, part.data(), static_cast<int>(part.size()));
  }
  if (!o.ended && plan.end == web_fuzz::End::kHalfClose) (void)web_server_tvx_input(c, nullptr, 0);
  if (!o.ended) web_server_tvx_close(c);
  web_fuzz::check(web_server_test_in_pool(c), "forwarded connection back in the pool");
  cgi_free_tmp();
  const int status = web_fuzz::first_status(o.received);
  const bool over_limit = request.size() >= WS_REQUEST_BUFFER_LIMIT;
  web_fuzz::check(status == 0 || status == (over_limit ? 400 : 200),
                  over_limit ? "over-long form not answered 400" : "form not answered with a page");
  // What the form itself carries may come back; the stored secret must not.
  if (fields.find("Qz9") == std::string_view::npos && fields.find('%') == std::string_view::npos &&
      fields.find('+') == std::string_view::npos && fields.find('~') == std::string_view::npos) {
    web_fuzz::check(o.received.find(kSecret) == std::string::npos, "stored password written into a page");
    web_fuzz::check(g_token.size() < 4 || o.received.find(g_token) == std::string::npos,
                    "stored password text written into a page");
  }
  web_fuzz::reset_settings();
  return 0;
}
