// Status lines, the status report, the status-icon text and the reachability
// callbacks of the agents. Every answer is written through a bounded writer
// that cuts at the end of its buffer and keeps the text terminated.
#include "agents/agent_status.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/agent_conf.h"
#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "agents/agents.h"
#include "relays/relay_manager.h"
#include "relays/relay_status.h"

namespace {

// Turns the agent table into text for the status pages and takes in the probe results that this
// text reflects. status_line has add_agent_status write one line per agent for the table, the line
// list and the icon page, while the summary classifies agents by their status entry and flags.
// Reports append through Out to the caller's buffer, from which agent_get_status has copied the
// request beforehand. agent_ping_response and service_ping_response change the flags, online mark
// and probe state that later reports read. Agents without a status entry are left out of the
// reports.
const char* text_of(const char* text) { return text != nullptr ? text : ""; }

// A bounded text writer over a caller's buffer.
struct Out {
  char* buf;
  int size;
  // Length of the text without its NUL. put keeps it at most size - 1, so buf[used] is a valid
  // place for the terminator.
  int used;

  // Counts the terminator's byte too: a full writer still reports 1, which is why ACM_tray_status
  // asks for more than 1.
  [[nodiscard]] int left() const { return size - used; }
  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used >= size - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf + used, static_cast<std::size_t>(size - used), format, args);
    va_end(args);
    if (n < 0) {
      buf[used] = '\0';
      return;
    }
    // vsnprintf returns the length it wanted to write, so a cut text must not be added in full:
    // with size 8 and used 5, a text of 6 stores 2 characters and used becomes 7, not 11.
    used = n < size - used ? used + n : size - 1;
  }
};

// The reports pass table entries through this first, because they read the status entry afterwards
// without a test of their own.
bool running(const DeviceAgent* a) { return a != nullptr && a->status != nullptr; }
bool approved(const DeviceAgent* a) { return (a->flags & AGENT_FLAG_APPROVED) != 0; }
bool online(const DeviceAgent* a) { return a->status != nullptr && a->status->online != 0; }

// A waiting agent gets '0' like an approved one; '1' marks an agent that is neither.
char approval_char(const DeviceAgent* a) {
  return (a->flags & (AGENT_FLAG_WAITING | AGENT_FLAG_APPROVED)) != 0 ? '0' : '1';
}

bool server_side_kind(const AgentRelay* r) { return r->kind == AGENT_RELAY_DEVICE || r->kind == AGENT_RELAY_SERVER; }

// Wraps at 2^32 like the 32-bit counters it adds: 4294967295 and 2 give 1.
std::uint32_t sum32(std::uint32_t a, std::uint32_t b) { return a + b; }

// The status word of the static relay with that key (an agent's Carrow relay)
// in word (16 bytes), its counters added to the agent's and *ok its up state;
// null when there is no such relay.
const char* carrow_relay_word(const char* key, AgentCounters* counters, int* ok, char* word) {
  RelayCounters rc{};
  int up = 0;
  word[0] = '\0';
  // Without such a relay the counters and *ok stay as they were, so the caller has to preset both.
  if (get_carrow_relay_status(word, key, &up, &rc) <= 0) return nullptr;
  if (counters != nullptr) {
    counters->connections = sum32(counters->connections, rc.connections);
    counters->failed_connections = sum32(counters->failed_connections, rc.failures);
    counters->packets_to_server = sum32(counters->packets_to_server, rc.tx_packets);
    counters->packets_from_server = sum32(counters->packets_from_server, rc.rx_packets);
    counters->bytes_to_server += rc.tx_bytes;
    counters->bytes_from_server += rc.rx_bytes;
  }
  *ok = up;
  return word;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status lines
// ---------------------------------------------------------------------------

int add_agent_status(char* out, int size, const DeviceAgent* agent, int* ok, AgentCounters* counters) {
  // The first state that matches writes the line, so the order of the tests is their priority. The
  // counters are only added to and must come in initialised.
  Out o{out, size, 0};
  if (size <= 0) return 0;
  out[0] = '\0';
  *ok = 0;
  const char a = approval_char(agent);
  // agent_ping_response clears this flag with the first answer; until then the online mark says
  // nothing and must not give DOWN.
  if ((agent->flags & AGENT_FLAG_STARTING) != 0) {
    o.put("%c0\tSTARTING", '3');
    return o.used;
  }
  if (!online(agent)) {
    o.put("%c0\t*%s%s", '2', "DOWN", "");
    return o.used;
  }
  // Here the line speaks for the relay: its up state becomes *ok, and a relay without a status
  // leaves an empty word and *ok at 0.
  if (agent->carrow_master_relay != nullptr) {
    char relay_word[16];
    const char* word = carrow_relay_word(agent->carrow_master_relay->sn, counters, ok, relay_word);
    o.put("0%c\t%s", a, text_of(word));
    return o.used;
  }
  const char* relay_text = nullptr;
  char relay_word[16];
  if (agent->carrow_mode != AGENT_CARROW_STOPPED && agent->module != nullptr) {
    // The relay is looked up by protocol and module index: protocol 2 on module 5 gives [OX:2:5].
    char key[48];
    std::snprintf(key, sizeof key, "[OX:%d:%d]", agent->carrow_protocol, agent->module->index);
    // The relay's up state is not passed on; from here only its word and its counters are used.
    int relay_ok = 0;
    relay_text = carrow_relay_word(key, counters, &relay_ok, relay_word);
  }
  // Waiting is no working state, so this returns before *ok is set, though the relay's counters
  // have been added by then.
  if ((agent->flags & AGENT_FLAG_WAITING) != 0) {
    o.put("%c0\tWAIT", '0');
    return o.used;
  }
  *ok = 1;
  // With no services, relays or Carrow role there are no connections to show, so the word is the
  // relay's, else UP or *ATTACH by approval.
  if (agent->services == nullptr && agent->agent_relays == nullptr && (agent->flags & AGENT_FLAG_CARROW) == 0) {
    o.put("%c%c\t%s%s%s", '0', a, "", relay_text != nullptr ? relay_text : (approved(agent) ? "UP" : "*ATTACH"), "");
    return o.used;
  }
  // For an approved agent, 2 open channels, 1 relay connection and vpn_connections of 1 give 00, a
  // tab and UP:3 (1).
  const int active = agent->open_channels + agent->relay_connections;
  if (active > 0) {
    if (agent->vpn_connections != 0) {
      o.put("%c%c\tUP:%d (%d)", '0', a, active, agent->vpn_connections);
    } else {
      o.put("%c%c\tUP:%d", '0', a, active);
    }
    return o.used;
  }
  const char* word;
  // *ATTACH leaves *ok at 1, so a caller that wants approved agents only must test that too, as
  // report_table does.
  if (!approved(agent)) {
    word = "*ATTACH";
  } else if ((agent->flags & AGENT_FLAG_CARROW_CLIENT) != 0 && agent->carrow_mode == AGENT_CARROW_STOPPED) {
    word = "*N/C";
    *ok = 0;
  } else {
    word = relay_text != nullptr ? relay_text : "IDLE";
  }
  o.put("%c%c\t%s", '0', a, word);
  return o.used;
}

// ---------------------------------------------------------------------------
// The status report
// ---------------------------------------------------------------------------
namespace {

// The reserves are the room that must be left before a row is begun, so that a list normally ends
// between rows; Out still cuts a row that turns out longer.
constexpr int kTableReserve = 250;
constexpr int kLinesReserve = 200;
constexpr int kListReserve = 400;

// Clears the counters first because add_agent_status adds to them, so callers may pass used ones.
void status_line(const DeviceAgent* a, char* line, int size, int* ok, AgentCounters* c) {
  *c = AgentCounters{};
  add_agent_status(line, size, a, ok, c);
}

// The status line brings its own tab and so fills two columns of the row. The traffic columns
// follow only for an approved agent whose line is a working state.
void report_table(Out& o, bool with_request) {
  for (int i = 0; i < hq_agent_count && o.left() >= kTableReserve; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (!running(a)) continue;
    char line[64];
    int ok = 0;
    AgentCounters c{};
    status_line(a, line, sizeof line, &ok, &c);
    if (a->session_mask != 0) o.put("L");
    o.put("%u\t%u\t%s\t", a->status->vendor_id, a->status->product_id, line);
    // With a request the sessions appear as user names, without one as their positions, the same
    // numbers that the C request takes.
    const char* separator = with_request ? ", " : ",";
    bool first = true;
    RemoteSessionView view{};
    for (int position = 1; dynrly_session_view(position, &view) != 0; ++position) {
      // The index is tested before the shift, because shifting a 32-bit value by 32 or more, or by
      // a negative count, is undefined.
      if (view.index < 0 || view.index >= 32 || (a->session_mask & (1u << view.index)) == 0) continue;
      const char* sep = first ? "" : separator;
      if (with_request) {
        // A name is written only if the reserve for the rest of the row remains. With 260 bytes
        // left, a separator of 2 and a name of 9 would leave 249, below 250, so dots end the list.
        const int need = static_cast<int>(std::strlen(sep) + std::strlen(text_of(view.user)));
        if (o.left() - need < kTableReserve) {
          o.put("%s...", sep);
          break;
        }
        o.put("%s%s", sep, text_of(view.user));
      } else {
        o.put("%s%d", sep, position);
      }
      first = false;
    }
    const char* product = a->product != nullptr && a->product[0] != '\0' ? a->product : a->type;
    const char* address = a->status->virtual_address[0] != '\0' ? a->status->virtual_address : a->status->address;
    o.put("\t%s\t%s\t%s\t%.64s", text_of(a->name), product, text_of(a->serial), address);
    if (ok != 0 && approved(a)) {
      // Packets are summed in 64 bits and can show more than 4294967295, while the connection
      // counts wrap in sum32.
      o.put("\t%lu\t%lu\t%s\t%s\t%s\t%s", static_cast<unsigned long>(sum32(a->connections, c.connections)),
            static_cast<unsigned long>(sum32(a->failed_connections, c.failed_connections)),
            ull2a_ksep(std::uint64_t{a->packets_to_server} + c.packets_to_server),
            ull2a_ksep(std::uint64_t{a->packets_from_server} + c.packets_from_server),
            ull2a_ksep(a->bytes_to_server + c.bytes_to_server), ull2a_ksep(a->bytes_from_server + c.bytes_from_server));
    }
    o.put("\n");
  }
}

void report_lines(Out& o) {
  for (int i = 0; i < hq_agent_count && o.left() >= kLinesReserve; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (!running(a)) continue;
    char line[64];
    int ok = 0;
    AgentCounters c{};
    status_line(a, line, sizeof line, &ok, &c);
    o.put("%s\t%s\t%s\n", a->type, text_of(a->serial), line);
  }
  for (const FailedAgentLine* f = hq_agent_failed_list; f != nullptr; f = f->next) {
    // Stops at the first line that would not leave 10 bytes to spare, instead of cutting it in the
    // middle.
    if (f->length + 10 > o.left()) break;
    o.put("%s", f->text);
  }
}

void report_summary(Out& o) {
  int up = 0, down = 0, starting = 0, failed = 0, not_approved = 0;
  for (const FailedAgentLine* f = hq_agent_failed_list; f != nullptr; f = f->next) ++failed;
  for (int i = 0; i < hq_agent_count; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    // Records kept only for reuse are no agents of the appliance.
    if (!running(a) || (a->flags & AGENT_FLAG_FAILED) != 0) continue;
    const bool waiting_or_approved = (a->flags & (AGENT_FLAG_WAITING | AGENT_FLAG_APPROVED)) != 0;
    // A text in the status entry outranks the flags unless it is empty or starts with a dot. A
    // leading asterisk counts as a failure, on top of the lines of the failed list.
    const char* word = a->status->status;
    if (word[0] != '\0' && word[0] != '.') {
      if (word[0] == '*') {
        ++failed;
      } else if (!waiting_or_approved) {
        ++not_approved;
      } else {
        ++up;
      }
    } else if ((a->flags & AGENT_FLAG_STARTING) != 0) {
      ++starting;
    } else if (!online(a)) {
      ++down;
    } else if ((a->flags & AGENT_FLAG_WAITING) != 0) {
      // Online but still waiting for approval counts as starting, not as up.
      ++starting;
    } else if (!waiting_or_approved) {
      ++not_approved;
    } else {
      ++up;
    }
  }
  // Zero counts are left out, and the separator is reset after the tab so that each half starts
  // without a comma: 3 up, 1 down, tab, 2 failed.
  const char* sep = "";
  auto count = [&](int n, const char* what) {
    if (n == 0) return;
    o.put("%s%d %s", sep, n, what);
    sep = ", ";
  };
  count(up, "up");
  count(down, "down");
  count(starting, "starting");
  const int before_tab = o.used;
  o.put("\t");
  sep = "";
  count(failed, "failed");
  count(not_approved, "not approved");
  // Only the tab was written, so every count was zero and the answer becomes an empty text.
  if (before_tab == 0 && o.used == 1) {
    o.used = 0;
    o.buf[0] = '\0';
  }
}

void end_session(const char* request, int request_length) {
  char number[16];
  // C12 has length 3, so n is 2 and the number 12. The caller ensures at least one character after
  // the letter; if it is no digit, atoi gives 0, which is refused below.
  const int n = request_length - 1 < static_cast<int>(sizeof number) - 1 ? request_length - 1
                                                                         : static_cast<int>(sizeof number) - 1;
  std::memcpy(number, request + 1, static_cast<std::size_t>(n));
  number[n] = '\0';
  const int position = std::atoi(number);
  if (position < 1 || dynrly_end_session(position) == 0) return;
  // No session at position 1 means that none is left; only then is nodelay switched off on the
  // server link.
  RemoteSessionView view{};
  if (dynrly_session_view(1, &view) == 0 && acm_socket != nullptr) ios_nodelay(acm_socket, 0);
}

// Independent of the room in the buffer, so N also counts relays that R drops when its buffer
// fills up.
int count_server_relays() {
  int n = 0;
  for (int i = 0; i < hq_agent_count; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (!running(a) || !approved(a)) continue;
    for (const AgentRelay* r = a->server_relays; r != nullptr; r = r->next) ++n;
  }
  return n;
}

void report_relays(Out& o) {
  int overall = 0;
  for (int i = 0; i < hq_agent_count && o.left() >= kListReserve; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (!running(a) || !approved(a)) continue;
    // Numbers the relays within the agent, while overall runs across agents. The serial is made
    // from the agent's index and this number, so the kind filter must stay ahead of the counting
    // or the serials would shift.
    int own = 0;
    for (const AgentRelay* r = a->server_relays; r != nullptr && o.left() >= kListReserve; r = r->next) {
      if (!server_side_kind(r)) continue;
      ++own;
      ++overall;
      char serial[48];
      anon_agent_relay_serial_number(serial, sizeof serial, a->index, own);
      // The last mark stands for a different option by kind: ping for a device relay, restricted
      // for a server relay.
      const bool marked = r->kind == AGENT_RELAY_DEVICE ? (r->options & AGENT_RELAY_OPT_PING) != 0
                                                        : (r->options & AGENT_RELAY_OPT_RESTRICTED) != 0;
      o.put("%c%d\t\t%s\t%s\t%.32s(%d)\t%s\t%s\t%d\t%d\t[%c]\t\t\n", r->kind == AGENT_RELAY_DEVICE ? 'D' : 'S',
            overall, r->protocol != nullptr ? r->protocol : "TCP", serial, text_of(a->name), own,
            text_of(r->remote_address), text_of(r->local_address), r->connection_limit, r->idle_timeout,
            marked ? 'X' : '_');
    }
  }
}

void report_sessions(Out& o) {
  RemoteSessionView view{};
  // A session without a client is skipped but keeps its position, so the first column remains the
  // number to send with C.
  for (int position = 1; o.left() >= kListReserve && dynrly_session_view(position, &view) != 0; ++position) {
    if (view.client == nullptr) continue;
    o.put("%d\t%s\t%s\t%lu\n", position, view.client, text_of(view.user),
          static_cast<unsigned long>(acm_timer_tick - view.start));
  }
}

}  // namespace

int agent_get_status(char* buffer, int request_length, int size) {
  if (buffer == nullptr || size < 1) return 0;
  if (request_length > size) request_length = size;
  // Copied out because the answer overwrites the request in the same buffer. At most 31 characters
  // are kept, and a length of 0 or less leaves it empty.
  char request[32] = "";
  const int kept = request_length < static_cast<int>(sizeof request) - 1 ? request_length
                                                                         : static_cast<int>(sizeof request) - 1;
  if (kept > 0) std::memcpy(request, buffer, static_cast<std::size_t>(kept));
  request[kept > 0 ? kept : 0] = '\0';
  const char letter = request_length > 0 ? request[0] : 'T';
  Out o{buffer, size, 0};
  buffer[0] = '\0';
  switch (letter) {
    case 'T': report_table(o, request_length > 0); break;
    case 'A': report_lines(o); break;
    case 'B': report_summary(o); break;
    case 'C':
      // A C without a number ends as an empty answer with result 1, unlike the 0 returned here.
      if (request_length > 1) {
        end_session(request, kept);
        return 0;
      }
      break;
    case 'N': o.put("%d", count_server_relays()); break;
    case 'R': report_relays(o); break;
    case 'Y': report_sessions(o); break;
    default: break;
  }
  buffer[o.used] = '\0';
  return o.used + 1;
}

// ---------------------------------------------------------------------------
// The status-icon text
// ---------------------------------------------------------------------------

int ACM_tray_status(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  Out o{buffer, size, 0};
  buffer[0] = '\0';
  o.put("\n");
  ServerStatusInfo info{};
  const int state = get_hq_status(&info);
  // flags[0] is the connection: plus is connected, minus is not, anything else shows as
  // connecting. flags[2] adds disabled, which is tested ahead of the connection, or not attached.
  const char conn = info.flags[0];
  const char third = info.flags[2];
  if (state > 0 && third == '!') {
    o.put("Disabled by Corrano operator");
  } else if (state < 1 || conn == '-') {
    o.put("Corrano not connected.");
    if (state > 0 && info.status_text != nullptr) o.put(": %s", info.status_text);
  } else {
    char server[sizeof info.rest];
    zstrncpy(server, info.rest, sizeof server);
    // Cut at the first line break, since the server text has to stay on one line with what
    // follows.
    server[std::strcspn(server, "\r\n")] = '\0';
    o.put("%s: %s", conn == '+' ? "Corrano connected" : "Connecting to Corrano", server);
    if (conn == '+' && third == '-') o.put(" -- Not Attached!");
  }
  // Writes directly behind the text and is given the remaining room with the NUL's byte. Its
  // result is added as a length without the NUL.
  if (o.left() > 1) o.used += ACM_tray_relay_status(buffer + o.used, o.left());
  RemoteSessionView view{};
  // Counted in a pass of its own because the heading needs the plural before the first session is
  // written.
  int sessions = 0;
  while (dynrly_session_view(sessions + 1, &view) != 0) ++sessions;
  if (sessions > 0) {
    o.put("\nTessen User%s:", sessions > 1 ? "s" : "");
    for (int position = 1; position <= sessions; ++position) {
      if (dynrly_session_view(position, &view) == 0 || view.client == nullptr) continue;
      // The tick is treated as seconds: 150 since the start show as 2 min.
      o.put("\n* %s from %s (%lu min)", text_of(view.user), view.client,
            static_cast<unsigned long>((acm_timer_tick - view.start) / 60));
    }
    o.put("\n");
  }
  int agents = 0;
  for (int i = 0; i < hq_agent_count; ++i) agents += running(hq_agent_table[i]) ? 1 : 0;
  if (agents > 0) {
    o.put("\nCorrano Agent%s:", agents >= 2 ? "s" : "");
    for (int i = 0; i < hq_agent_count; ++i) {
      const DeviceAgent* a = hq_agent_table[i];
      if (!running(a)) continue;
      o.put("\n* %s %s: %.64s", text_of(a->serial), text_of(a->name), a->status->address);
      char line[64];
      int ok = 0;
      AgentCounters c{};
      status_line(a, line, sizeof line, &ok, &c);
      if (std::strlen(line) > 3 && line[2] == '\t') {
        const char* word = line + 3;
        if (*word == '*') ++word;
        if (ok != 0) {
          o.put(" (%s)", word);
        } else {
          o.put("\n  Failed: %s", word);
        }
      }
      const std::uint32_t conns = a->connections + c.connections;
      const std::uint32_t fails = a->failed_connections + c.failed_connections;
      if (ok != 0 && (conns != 0 || fails != 0)) {
        o.put("\n   OK: %lu  Fail: %lu  Tx: %s (%s)  Rx: %s (%s)", static_cast<unsigned long>(conns),
              static_cast<unsigned long>(fails), ull2a_ksep(std::uint64_t{a->packets_to_server} + c.packets_to_server),
              ull2a_ksep(a->bytes_to_server + c.bytes_to_server),
              ull2a_ksep(std::uint64_t{a->packets_from_server} + c.packets_from_server),
              ull2a_ksep(a->bytes_from_server + c.bytes_from_server));
      }
      o.put("\n");
    }
  }
  const char* tna = get_param(PARAM_TNA);
  const char* own = hosting_ip_str();
  const char* address;
  // The configured address wins, then the hosting address unless it is unset or loopback, then a
  // fixed one. It is printed only when it differs from the hosting address, so the second choice
  // adds no line.
  if (tna != nullptr && tna[0] != '\0') {
    address = tna;
  } else if (hosting_ip() != 0 && std::strncmp(own, "127.", 4) != 0) {
    address = own;
  } else {
    address = "10.127.128.254";
  }
  if (std::strcmp(address, own) != 0) o.put("\nAddress on Tessen: %s", address);
  buffer[o.used] = '\0';
  return o.used;
}

// ---------------------------------------------------------------------------
// Reachability
// ---------------------------------------------------------------------------

int agent_ping_response(void* owner, int up) {
  auto* agent = static_cast<DeviceAgent*>(owner);
  if (agent == nullptr || agent->status == nullptr) return 0;
  agent->flags &= ~AGENT_FLAG_STARTING;
  // Going down withdraws the wait for approval; coming up begins it, unless the agent is approved
  // already.
  if (up == 0) {
    agent->flags &= ~AGENT_FLAG_WAITING;
  } else if (!approved(agent)) {
    agent->flags |= AGENT_FLAG_WAITING;
  }
  agent->status->online = up != 0 ? 1 : 0;
  KX_syslog(KX_LOG_INFO, "Agent %s #%d: o%sline", text_of(agent->name), agent->index, up != 0 ? "n" : "ff");
  for (AgentService* s = agent->services; s != nullptr; s = s->next) {
    if (s->probe_id == 0) continue;
    // The id serves as owner instead of a pointer, so a late callback looks its service up afresh.
    // The local copy matters: service_ping_response may zero the field before the unregistering
    // below.
    void* probe_owner = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s->probe_id));
    if (up != 0) {
      // Marks a registered probe, which going down must remove. It is set before registering
      // because service_ping_response clears it when the probe ends.
      s->probe_options |= 0x80;
      const int state = register_ping_target(s->device.sin_addr.s_addr, s->device.sin_port, service_ping_response,
                                             nullptr, probe_owner, PING_MODE_TCP_SERVICE, 1);
      // 0 or 1 is a result known at once, so the callback is run here and the target removed if
      // that finishes the probing.
      if ((state == 0 || state == 1) && service_ping_response(probe_owner, state) != 0) {
        unregister_ping_targets(probe_owner);
      }
    } else if ((s->probe_options & 0x80) != 0) {
      unregister_ping_targets(probe_owner);
      s->probe_options &= static_cast<std::uint8_t>(~0x80);
    }
  }
  if (up == 0) {
    // add_agent_status builds its relay key from these two, so resetting them keeps an old relay
    // word from showing when the device returns.
    agent->carrow_mode = AGENT_CARROW_STOPPED;
    agent->carrow_protocol = 0;
  }
  if (agent->server_relays != nullptr || (agent->flags & AGENT_FLAG_CARROW) != 0 ||
      agent->carrow_master_relay != nullptr) {
    hq_relay_config_changed();
  }
  return 0;
}

int service_ping_response(void* probe_owner, int up) {
  const auto probe_id = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(probe_owner));
  // The low ten bits are the agent's table index: 0x0C05 leads to agent 5, and the whole id then
  // has to match one of its services.
  const int index = probe_id & 0x3ff;
  if (probe_id == 0 || index >= AGENT_TABLE_MAX || index >= hq_agent_count) return 0;
  DeviceAgent* agent = hq_agent_table[index];
  if (!running(agent)) return 0;
  AgentService* s = agent->services;
  while (s != nullptr && s->probe_id != probe_id) s = s->next;
  if (s == nullptr) return 0;
  int result = 0;
  // Probing ends once the service is up, or at the first failure when bit 0x2 is set; otherwise
  // the 0 result keeps it going.
  if (up != 0 || (s->probe_options & 0x2) != 0) {
    s->probe_options &= static_cast<std::uint8_t>(~0x80);
    result = 1;
  }
  if (up != 0) {
    // Without an id the service is passed over at the device's next rise. After a failure the id
    // stays, so the probe is registered again then.
    s->probe_id = 0;
    if ((s->probe_options & 0x4) != 0) agent->flags |= AGENT_FLAG_WEB_HIDDEN;
  }
  KX_syslog(KX_LOG_INFO, "Agent %s: service %s %savailable", text_of(agent->name), text_of(s->name),
            up != 0 ? "" : "not ");
  if (agent->module != nullptr) agent->module->heartbeat_state = ACM_HEARTBEAT_WANTED;
  hq_driver_fast_tick(1000000);
  return result;
}

// Tests the same two counters that make the UP:n word. The owner is read without a null test and
// must be an agent.
int agent_active(void* owner) {
  const auto* agent = static_cast<const DeviceAgent*>(owner);
  return agent->open_channels > 0 || agent->relay_connections > 0 ? 1 : 0;
}
