// The agent manager: reconciles the table of running agents with the agent
// records (keeping what did not change, restarting what did, starting what is
// new), ticks the agents, tears them down, and hands the static relays the
// relay rows and device addresses that belong to agents.
#include "agents/agent_manager.h"

#include "agents/agent_sessions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agents/agent_records.h"
#include "agents/agent_sessions.h"
#include "agents/vpn_filter.h"
#include "core/approval.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_connect.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "agents/agents.h"
#include "relays/relay_manager.h"

// Running agents live in a table whose slot number is also the index of their entry in the status
// block; a record with a status pointer counts as running, one without it is free for reuse.
// HqAgentInitialize drives a reconciliation: it reads the map, has unchanged agents marked as
// kept, detaches running ones without the mark, trims the table's end and then starts what is
// missing. HqAgentInitializeOnce has to come first, because without the status block no agent is
// started. HqAgentTick repeats the reconciliation when its countdown runs out. The relay functions
// at the end only read the table and return freshly allocated rows.
DeviceAgent* hq_agent_table[AGENT_TABLE_MAX];
int hq_agent_count = 0;
AgentStatusTable* hq_agent_status_table = nullptr;
// Counted down by HqAgentTick; reaching 0 runs a reconciliation, and a value of 0 means none is
// pending.
int hq_agent_reinit_countdown = 0;
// Singly linked, newest failure first; each node is one KX_malloc block, released by
// reset_failed_status.
FailedAgentLine* hq_agent_failed_list = nullptr;
void (*hq_agent_call_observer)(const char* line) = nullptr;

// Without an observer nothing is formatted. The text is cut at 255 characters and lives on this
// function's stack, so an observer that wants to keep it must copy it.
void agent_report_call(const char* format, ...) {
  if (hq_agent_call_observer == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n >= 0) hq_agent_call_observer(line);
}

// client_row indexes this with the protocol masked by 3, so all four places must stay filled.
const char* const proto_names[4] = {"TCP", "UDP", "L2", "TCP/UDP"};

namespace {

// Lets optional texts go to strcmp and "%s", neither of which accepts a null pointer.
const char* text_of(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// Failed agents
// ---------------------------------------------------------------------------

void add_failed_status(DeviceAgent* agent, const char* tag, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  KX_syslog(KX_LOG_ERROR, "%s: %s", text_of(agent->name), message);
  if (tag == nullptr) tag = "ERROR";
  // The temporary record of fail_entry has no status entry, hence the test.
  if (agent->status != nullptr) zstrncpy(agent->status->status, "*ERROR", sizeof agent->status->status);
  // One tab-separated line per failure. Type "ZZ:OXC", serial "123" and a null tag give the fields
  // ZZ:OXC, 123, 90, *ERROR and the message.
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s\t%s\t90\t*%s\t%s\n", agent->type, text_of(agent->serial), tag,
                        message);
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had. A result of 1100 must become 1023
  // here, or the memcpy below would read past the buffer.
  if (static_cast<std::size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
  // The copy takes n + 1 bytes with the terminating zero, which relies on FailedAgentLine itself
  // having room for at least one byte of text.
  auto* entry = static_cast<FailedAgentLine*>(KX_malloc(sizeof(FailedAgentLine) + static_cast<std::size_t>(n)));
  if (entry != nullptr) {
    entry->length = n;
    std::memcpy(entry->text, line, static_cast<std::size_t>(n) + 1);
    entry->next = hq_agent_failed_list;
    hq_agent_failed_list = entry;
  }
  // Set even when there was no memory for the line. second_pass tests it after StartDevice, so an
  // agent that reported an error is detached although its start returned success.
  agent->flags |= AGENT_FLAG_FAILED;
}

void reset_failed_status() {
  while (FailedAgentLine* line = hq_agent_failed_list) {
    hq_agent_failed_list = line->next;
    KX_free(line);
  }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
namespace {

// Takes null, so builders and cleanup can pass a row that was never made. The comment and the
// source address are the texts a row owns.
void free_relay_row(RelayMapEntry* row) {
  if (row == nullptr) return;
  KX_free(row->comment);
  KX_free(row->source_address);
  KX_free(row);
}

// Works on the caller's head pointer and leaves it null, so a second call finds an empty list.
void free_relay_list(AgentRelay** list) {
  while (AgentRelay* r = *list) {
    *list = r->next;
    free_relay(r);
  }
}

}  // namespace

// Releases what starting an agent added, but not its cfg, name, serial or comment. The pointers
// released here end up null, which matters because a failed start runs through this twice: once in
// second_pass and again in free_agent_record.
void agent_free_started_parts(DeviceAgent* agent) {
  while (AgentService* s = agent->services) {
    agent->services = s->next;
    free_service(s);
  }
  free_relay_list(&agent->server_relays);
  free_relay_list(&agent->agent_relays);
  char** owned[] = {&agent->product, &agent->device_port, &agent->expanded_serial, &agent->carrow_server,
                    &agent->carrow_master};
  for (char** text : owned) {
    KX_free(*text);
    *text = nullptr;
  }
  free_relay_row(agent->carrow_master_relay);
  agent->carrow_master_relay = nullptr;
  vpn_ui_free_filters(agent);
}

namespace {

// Frees a record that no longer runs; whatever it still owns goes with it.
void free_agent_record(DeviceAgent* agent) {
  if (agent == nullptr) return;
  agent_free_started_parts(agent);
  KX_free(agent->comment);
  KX_free(agent);
}

// The running agent with exactly this serial.
DeviceAgent* find_running(const char* serial) {
  // Skips records without a status, so a stopped agent's serial does not block a new start. The
  // comparison is case-sensitive and the lowest slot wins.
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* a = hq_agent_table[i];
    if (a != nullptr && a->status != nullptr && std::strcmp(text_of(a->serial), serial) == 0) return a;
  }
  return nullptr;
}

// Records a failure of a map entry that has no agent of its own.
void fail_entry(const AgentMapEntry* entry, const char* format, const char* argument) {
  static DeviceAgent temp;
  // The record is static and holds the previous failure until wiped. Its status stays null, so
  // add_failed_status only logs and queues the line.
  std::memset(&temp, 0, sizeof temp);
  zstrncpy(temp.type, entry->type, sizeof temp.type);
  // Borrowed from the map entry; add_failed_status reads these texts and copies them into the
  // line, so nothing is duplicated or freed here.
  temp.name = const_cast<char*>(entry->name);
  temp.serial = const_cast<char*>(entry->serial);
  temp.pid = -1;
  temp.index = -1;
  add_failed_status(&temp, nullptr, format, argument);
}

// Frees the trailing records that no longer run.
void shrink_table() {
  // Only the tail is cut, because a running agent's slot is its index and must not move. With
  // running, idle, running, idle the count drops from 4 to 3, and slot 1 stays for take_slot.
  while (hq_agent_count > 0) {
    DeviceAgent* last = hq_agent_table[hq_agent_count - 1];
    if (last != nullptr && last->status != nullptr) break;
    free_agent_record(last);
    hq_agent_table[--hq_agent_count] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Reconciliation
// ---------------------------------------------------------------------------

// Detaches running agents whose record was disabled or changed; keeps the rest.
void first_pass(AgentMapEntry** map, int count) {
  for (int i = 0; i < count; ++i) {
    AgentMapEntry* entry = map[i];
    // Forced before the comparison below, so such an agent is not restarted at each pass over a
    // differing carrow value; second_pass sees the changed entry too.
    if (std::strcmp(entry->type, "ZZ:OXC") == 0) entry->carrow = 1;
    DeviceAgent* agent = find_running(entry->serial);
    if (agent == nullptr) continue;
    if (entry->disable != 0 || entry->name[0] == '\0') {
      agent_detach(agent, "disabled", 4, 0);
    } else if ((agent->flags & AGENT_FLAG_RESTART) != 0 || agent->carrow != static_cast<std::int8_t>(entry->carrow) ||
               std::strcmp(agent->type, entry->type) != 0 || std::strcmp(text_of(agent->cfg), entry->cfg) != 0 ||
               std::strcmp(text_of(agent->name), entry->name) != 0) {
      agent_detach(agent, "reconfig", 5, 30);
    } else {
      // A changed comment alone is swapped in place and does not interrupt the agent.
      if (std::strcmp(text_of(agent->comment), entry->comment) != 0) {
        KX_free(agent->comment);
        agent->comment = zstrdup(entry->comment);
      }
      // Without this mark HqAgentInitialize would detach the agent as removed.
      agent->flags |= AGENT_FLAG_KEPT;
    }
  }
}

// A slot for a new agent: the first record that does not run, else a new one
// at the end; none when the table is full or memory runs out.
int take_slot() {
  // Idle records inside the table are reused before it grows, so gaps left by detached agents fill
  // up first.
  for (int i = 0; i < hq_agent_count; ++i) {
    if (hq_agent_table[i] != nullptr && hq_agent_table[i]->status == nullptr) return i;
  }
  if (hq_agent_count >= AGENT_TABLE_MAX) return -1;
  // Zeroed, so the status is null and the record counts as idle until prepare_agent sets it.
  auto* agent = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
  if (agent == nullptr) return -1;
  hq_agent_table[hq_agent_count] = agent;
  return hq_agent_count++;
}

// Clears the record and the status entry of the same index, so no state of the slot's former agent
// carries over.
void prepare_agent(DeviceAgent* agent, int slot, const AgentMapEntry* entry) {
  std::memset(agent, 0, sizeof *agent);
  agent->pid = -1;
  agent->index = slot;
  // Only the start of the configuration counts: any text beginning with "-D" turns debugging on.
  if (std::strncmp(entry->cfg, "-D", 2) == 0) agent->flags |= AGENT_FLAG_DEBUG;
  AgentStatusEntry* status = &hq_agent_status_table->entries[slot];
  std::memset(status, 0, sizeof *status);
  // The default before StartDevice runs; watch_reachability registers a ping target only if the
  // state has become ICMP or TCP by then.
  status->poll_state = AGENT_POLL_ALWAYS_ON;
  status->enabled = 1;
  status->vendor_id = hq_driver_info.master_type;
  status->product_id = hq_driver_info.master_version;
  status->reserved_words[0] = 3;
  status->reserved_words[1] = 10;
  status->reserved_words[2] = 180;
  agent->status = status;
  agent->channel_limit = AGENT_CHANNEL_LIMIT;
  zstrncpy(agent->type, entry->type, sizeof agent->type);
  // These three still point into the map entry. They are valid only until the map is freed, so a
  // successful start replaces them in own_texts and a failed one sets them to null.
  agent->cfg = const_cast<char*>(entry->cfg);
  agent->name = const_cast<char*>(entry->name);
  agent->serial = const_cast<char*>(entry->serial);
}

// Takes the agent's texts over from the map entry, which is freed after the
// reconciliation. False when memory ran out.
bool own_texts(DeviceAgent* agent, const AgentMapEntry* entry) {
  // The old pointers are overwritten without a free because they belong to the map entry.
  agent->cfg = KX_strdup(entry->cfg);
  agent->serial = KX_strdup(entry->serial);
  agent->name = KX_strdup(entry->name);
  agent->comment = zstrdup(entry->comment);
  // A missing comment is tolerated, since its readers accept null; the other three texts are
  // required.
  return agent->cfg != nullptr && agent->serial != nullptr && agent->name != nullptr;
}

// Attaches a started agent to the server link; false when no slot was free.
bool attach_agent(DeviceAgent* agent) {
  // May yield null, in which case the agent's own serial is used below. The expanded text is kept
  // in the agent and freed with its started parts.
  const char* serial = slave_serial_number(agent->serial, &agent->expanded_serial);
  // An agent with neither services nor agent relays is attached without the user interface
  // callbacks.
  const ModuleUiApi* ui = (agent->services != nullptr || agent->agent_relays != nullptr) ? &agent_ui_api : nullptr;
  agent->module = hq_acm_attach_module(agent->status->vendor_id, agent->status->product_id,
                                       serial != nullptr ? serial : agent->serial, &agent_conf_api, ui,
                                       hq_net_main_handle(), agent);
  if (agent->module == nullptr) return false;
  KX_syslog(KX_LOG_DEBUG, "Attached agent %s,%d", agent->name, agent->module->index);
  hq_driver_fast_tick(0);
  return true;
}

void watch_reachability(DeviceAgent* agent) {
  const std::uint8_t poll = agent->status->poll_state;
  if (poll != AGENT_POLL_ICMP && poll != AGENT_POLL_TCP) {
    // An agent that is not polled is reported as reachable at once, since no ping result will ever
    // come for it.
    agent_ping_response(agent, 1);
    return;
  }
  // Polling needs a target, so an ICMP or TCP agent without an address is recorded as failed and
  // detached.
  if (agent->device.sin_addr.s_addr == 0) {
    add_failed_status(agent, nullptr, "Bad agent target address: %s", agent->status->address);
    agent_detach(agent, "init fail", 4, 0);
    return;
  }
  const int state = register_ping_target(agent->device.sin_addr.s_addr, agent->device.sin_port, agent_ping_response,
                                         agent_active, agent, poll == AGENT_POLL_TCP ? 1 : 0,
                                         (agent->flags & AGENT_FLAG_DEBUG) != 0 ? 1 : 0);
  // Only 0 and 1 are passed on right away; for other results the registered callback is left to
  // report.
  if (state == 0 || state == 1) agent_ping_response(agent, state);
}

// Starts the records that are enabled and named and have no running agent.
void second_pass(AgentMapEntry** map, int count, int flag) {
  for (int i = 0; i < count; ++i) {
    AgentMapEntry* entry = map[i];
    // Incomplete entries are skipped silently, without a failed line.
    if (entry->disable != 0 || entry->name[0] == '\0' || entry->type[0] == '\0') continue;
    // Covers agents kept by first_pass and also a second map entry with the same serial, whose
    // first one was started earlier in this loop.
    if (DeviceAgent* running = find_running(entry->serial)) {
      if (flag == 1) running->carrow_mode = AGENT_CARROW_STOPPED;
      continue;
    }
    // Checked before a slot is taken: "ABC" is refused, while "ZZ:OXC" goes on.
    if (std::strchr(entry->type, ':') == nullptr) {
      fail_entry(entry, "Unknown custom agent: %s", entry->type);
      continue;
    }
    const int slot = take_slot();
    if (slot < 0) {
      fail_entry(entry, "%s", "Too many agents -- skipped");
      continue;
    }
    DeviceAgent* agent = hq_agent_table[slot];
    prepare_agent(agent, slot, entry);
    // 0 means the agent did not start. Its parts are freed and the status is cleared, which turns
    // the slot back into an idle one.
    if (StartDevice(agent) == 0) {
      agent_free_started_parts(agent);
      agent->status = nullptr;
      // Borrowed from the map; they must not outlive it in the record.
      agent->cfg = agent->name = agent->serial = nullptr;
      // Only the last slot can be given back. With a count of 3, a failure in slot 2 lowers the
      // count to 2, while one in slot 1 leaves an idle record for take_slot.
      if (slot == hq_agent_count - 1) {
        free_agent_record(agent);
        hq_agent_table[--hq_agent_count] = nullptr;
      }
      continue;
    }
    agent->pid = get_pseudo_pid();
    // The failure sets the failed flag, so the test further down detaches the agent.
    if (!own_texts(agent, entry)) add_failed_status(agent, nullptr, "%s", "Out of memory");
    // Must be compared before the assignment below; a differing value means the relay rows offered
    // for this agent may change.
    if (agent->carrow != static_cast<std::int8_t>(entry->carrow)) hq_relay_config_changed();
    agent->carrow = static_cast<std::int8_t>(entry->carrow);
    if (agent->carrow != 0) agent->flags |= AGENT_FLAG_CARROW;
    // Filled in only when StartDevice left no server.
    if ((agent->flags & AGENT_FLAG_CARROW) != 0 && agent->carrow_server == nullptr) {
      agent->carrow_server = KX_strdup(default_carrow_server_ip(agent, "127.0.0.1"));
    }
    agent->flags |= AGENT_FLAG_KEPT | AGENT_FLAG_STARTING | AGENT_FLAG_WAITING;
    // Catches errors recorded during StartDevice as well as the lack of memory above.
    if ((agent->flags & AGENT_FLAG_FAILED) != 0) {
      agent_detach(agent, "init fail", 4, 0);
      continue;
    }
    // A Carrow master is never attached to the server link here, but its reachability is still
    // watched.
    if ((agent->flags & AGENT_FLAG_CARROW_MASTER) == 0 && !attach_agent(agent)) {
      agent_detach(agent, "init fail", 4, 0);
      break;  // the next reconciliation retries the rest
    }
    watch_reachability(agent);
  }
}

// Carrow agents keep running; only their master rows and modes are dropped. The relay
// configuration is announced as changed once, however many were dropped, and not at all when there
// was nothing to drop.
void drop_carrow_state() {
  int dropped = 0;
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* agent = hq_agent_table[i];
    if (agent == nullptr) continue;
    if (agent->carrow_master_relay != nullptr) {
      free_relay_row(agent->carrow_master_relay);
      agent->carrow_master_relay = nullptr;
      ++dropped;
    }
    if (agent->carrow_mode != AGENT_CARROW_STOPPED) {
      agent->carrow_mode = AGENT_CARROW_STOPPED;
      ++dropped;
    }
  }
  if (dropped != 0) hq_relay_config_changed();
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle
//
// Each entry point adds its call to the call record, from which the tests of
// the main loop and of the approval read the order of the loop's calls.
// ---------------------------------------------------------------------------

void HqAgentInitializeOnce() {
  agent_report_call("HqAgentInitializeOnce");
  // Static rather than tracked: the allocator's sweep at unload would leave a
  // tracked block dangling for the next start in the same process.
  static AgentStatusTable block;
  // Later calls keep the block and its contents and only refresh the device information.
  if (hq_agent_status_table == nullptr) {
    std::memset(&block, 0, sizeof block);
    block.header.magic = AGENT_STATUS_MAGIC;
    block.header.version = 1;
    block.header.header_size = sizeof(AgentStatusHeader);
    block.header.entry_size = sizeof(AgentStatusEntry);
    block.header.capacity = AGENT_TABLE_MAX;
    hq_agent_status_table = &block;
  }
  refresh_device_info(0);
}

// A negative flag only drops the Carrow state and reconciles nothing. With 1, agents that are
// already running when second_pass reaches them also have their Carrow mode stopped; other values
// reconcile without that.
void HqAgentInitialize(int flag) {
  agent_report_call("HqAgentInitialize(%d)", flag);
  if (flag < 0) {
    drop_carrow_state();
    return;
  }
  reset_failed_status();
  refresh_device_info(0);
  if (hq_agent_status_table == nullptr) {
    hq_agent_count = 0;
    return;
  }
  int count = 0;
  AgentMapEntry** map = HqAgentReadMap(&count);
  // Marks of the previous run must go first, otherwise an agent whose record was deleted would
  // still look kept.
  for (int i = 0; i < hq_agent_count; ++i) {
    if (hq_agent_table[i] != nullptr) hq_agent_table[i]->flags &= ~(AGENT_FLAG_KEPT | AGENT_FLAG_FAILED);
  }
  KX_syslog(KX_LOG_DEBUG, "HqAgentInitialize %d", count);
  if (map != nullptr) first_pass(map, count);
  // Detaches running agents that no map entry vouched for. When no map was read, nothing is marked
  // and all running agents go.
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* agent = hq_agent_table[i];
    if (agent != nullptr && agent->status != nullptr && (agent->flags & AGENT_FLAG_KEPT) == 0) {
      agent_detach(agent, "removed", 4, 0);
    }
  }
  // Done before new agents start, so they fill the remaining gaps and the table stays short.
  shrink_table();
  if (map != nullptr) second_pass(map, count, flag);
  // Not earlier: until own_texts has run, a starting agent's texts point into the map.
  HqAgentFreeMap(map);
  KX_syslog(KX_LOG_DEBUG, "HqAgentInitialize => %d", hq_agent_count);
}

void HqAgentTick() {
  agent_report_call("HqAgentTick");
  agent_tvx_active_check();
  // During an upgrade the dynamic relays are not ticked and the countdown stands still, keeping
  // its value.
  if (hq_upgrade_active_count > 0) return;
  dynrly_tick();
  // A countdown of 3 reconciles on the third tick; the value is 0 again before the call.
  if (hq_agent_reinit_countdown > 0 && --hq_agent_reinit_countdown == 0) HqAgentInitialize(0);
}

// Ends sessions and dynamic relays but leaves the agents in the table, running and attached.
void HqAgentResetAll() {
  agent_report_call("HqAgentResetAll");
  KX_syslog(KX_LOG_DEBUG, "HqAgentDeinitialize %d", hq_agent_count);
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* agent = hq_agent_table[i];
    if (agent == nullptr) continue;
    // Only a module with open channels has something to terminate.
    if (agent->open_channels > 0 && agent->module != nullptr) agent_ui_terminate(agent->module);
    agent->flags &= ~AGENT_FLAG_RELAYS_ANNOUNCED;
  }
  master_notify_dynamic_relays = 0;
  dynrly_terminate_all();
  hq_agent_tvx_sessions = 0;
  hq_agent_remote_sessions = 0;
  hq_agent_tvx_hold = 0;
}

// Detaches each agent before freeing its record. The status block stays in place, so a later start
// uses it again.
void HqAgentDeinitialize() {
  agent_report_call("HqAgentDeinitialize");
  KX_syslog(KX_LOG_DEBUG, "HqAgentDeinitialize %d", hq_agent_count);
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* agent = hq_agent_table[i];
    if (agent == nullptr) continue;
    agent_detach(agent, "Shutdown", 3, 150);
    free_agent_record(agent);
    hq_agent_table[i] = nullptr;
  }
  hq_agent_count = 0;
  // The lines are tracked blocks as well; none may survive into the next start.
  reset_failed_status();
}

// ---------------------------------------------------------------------------
// Relay rows and authorized addresses
// ---------------------------------------------------------------------------

void anon_agent_relay_serial_number(char* out, int size, int index, int relay_number) {
  // An index outside the table gives an empty serial and so takes the "#R" form.
  const DeviceAgent* agent = (index >= 0 && index < hq_agent_count) ? hq_agent_table[index] : nullptr;
  const char* serial = agent != nullptr ? text_of(agent->serial) : "";
  // Serial "#abc" with relay 2 gives "#abc.2"; any other serial in slot 3 gives "#R3.2", so the
  // real serial does not appear in the row.
  if (serial[0] == '#') {
    std::snprintf(out, static_cast<std::size_t>(size), "%s.%d", serial, relay_number);
  } else {
    std::snprintf(out, static_cast<std::size_t>(size), "#R%d.%d", index, relay_number);
  }
}

namespace {

// Shared by the counting and the building of rows, which must agree on the kinds.
bool has_server_side_kind(const AgentRelay* r) {
  return r->kind == AGENT_RELAY_DEVICE || r->kind == AGENT_RELAY_SERVER;
}

// Needs an agent that is online, but neither a module nor approval, unlike the other rows.
bool offers_master_row(const DeviceAgent* a) {
  return a->carrow_master_relay != nullptr && a->status != nullptr && a->status->online != 0;
}

bool attached_and_approved(const DeviceAgent* a) {
  return a->module != nullptr && (a->flags & AGENT_FLAG_APPROVED) != 0;
}

// The module test is also what allows client_row to read the module's index without checking.
bool offers_client_row(const DeviceAgent* a) {
  return attached_and_approved(a) && (a->flags & AGENT_FLAG_CARROW) != 0 && a->carrow_mode != AGENT_CARROW_STOPPED &&
         a->device.sin_addr.s_addr != 0;
}

// Has to apply the same conditions as HqAgentRelayMap, which sizes its array from this count.
int count_relay_rows() {
  int rows = 0;
  for (int i = 0; i < hq_agent_count; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (a == nullptr) continue;
    if (offers_master_row(a)) ++rows;
    if (!attached_and_approved(a)) continue;
    if (offers_client_row(a)) ++rows;
    for (const AgentRelay* r = a->server_relays; r != nullptr; r = r->next) {
      if (has_server_side_kind(r)) ++rows;
    }
  }
  return rows;
}

RelayMapEntry* master_row(const DeviceAgent* a) {
  auto* row = static_cast<RelayMapEntry*>(KX_malloc(sizeof(RelayMapEntry)));
  if (row == nullptr) return nullptr;
  *row = *a->carrow_master_relay;
  // The struct copy above still points to the agent's own texts. Both pointers are replaced before
  // free_relay_row can run, so a failure frees only this row's copies.
  row->comment = KX_strdup(a->comment != nullptr && a->comment[0] != '\0' ? a->comment : "Carrow Master");
  row->source_address = KX_strdup(iptoa(a->device.sin_addr.s_addr));
  if (row->comment == nullptr || row->source_address == nullptr) {
    free_relay_row(row);
    return nullptr;
  }
  return row;
}

RelayMapEntry* client_row(const DeviceAgent* a) {
  auto* row = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
  if (row == nullptr) return nullptr;
  const bool push = a->carrow_mode == AGENT_CARROW_PUSH;
  const char* debug = (a->flags & AGENT_FLAG_DEBUG) != 0 ? "^" : "";
  const char* device = iptoa(a->device.sin_addr.s_addr);
  // In pull mode the device itself is the host; otherwise it is the agent's Carrow server, or an
  // empty text when none is set.
  const char* host = a->carrow_mode == AGENT_CARROW_PULL ? device : text_of(a->carrow_server);
  row->type = push ? 1 : 0;
  row->carrow_flags = 0x10;
  row->pre_approved = 1;
  row->max = a->carrow_limit;
  row->tmo = a->carrow_timeout;
  row->restr = push ? 1 : 0;
  // The mask keeps the index within the four names: 1 gives "UDP", and 5 would too.
  zstrncpy(row->proto, proto_names[a->carrow_protocol & 3], sizeof row->proto);
  // The master text comes from the server; snprintf keeps it within the field.
  if (a->carrow_master != nullptr && std::strchr(host, ':') == nullptr) {
    std::snprintf(row->loc, sizeof row->loc, "%s%s:%s", debug, host, a->carrow_master);
  } else {
    std::snprintf(row->loc, sizeof row->loc, "%s%s", debug, host);
  }
  zstrncpy(row->hqa, "0.0.0.0:0", sizeof row->hqa);
  std::snprintf(row->name, sizeof row->name, "Carrow (%s)", text_of(a->name));
  // Protocol 1 on module index 4 gives "[OX:1:4]".
  std::snprintf(row->sn, sizeof row->sn, "[OX:%d:%d]", a->carrow_protocol, a->module->index);
  row->source_address = KX_strdup(device);
  if (row->source_address == nullptr) {
    free_relay_row(row);
    return nullptr;
  }
  return row;
}

// The number counts from 1 within the agent and goes into both the name and the serial, so relay
// order decides a row's identity.
RelayMapEntry* server_side_row(const DeviceAgent* a, const AgentRelay* r, int number) {
  auto* row = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
  if (row == nullptr) return nullptr;
  row->type = r->kind == AGENT_RELAY_SERVER ? 1 : 0;
  row->pre_approved = 1;
  row->max = r->connection_limit;
  row->tmo = r->idle_timeout;
  row->ping = (r->options & AGENT_RELAY_OPT_PING) != 0 ? 1 : 0;
  row->restr = (r->options & AGENT_RELAY_OPT_RESTRICTED) != 0 ? 1 : 0;
  zstrncpy(row->proto, r->protocol != nullptr ? r->protocol : "TCP", sizeof row->proto);
  std::snprintf(row->loc, sizeof row->loc, "%s%s", (a->flags & AGENT_FLAG_DEBUG) != 0 ? "^" : "",
                text_of(r->local_address));
  zstrncpy(row->hqa, r->remote_address, sizeof row->hqa);
  // An unnamed agent is shown by its type; either text is cut at 32 characters before the number.
  const char* name = a->name != nullptr && a->name[0] != '\0' ? a->name : a->type;
  std::snprintf(row->name, sizeof row->name, "%.32s(%d)", name, number);
  anon_agent_relay_serial_number(row->sn, sizeof row->sn, a->index, number);
  return row;
}

}  // namespace

// The caller takes over the array and its rows. Null with a count of 0 means that there are no
// rows or no memory for the array; count itself may be null.
RelayMapEntry** HqAgentRelayMap(int* count) {
  if (count != nullptr) *count = 0;
  const int rows = count_relay_rows();
  if (rows == 0) return nullptr;
  // The extra zeroed place ends the array with a null pointer.
  auto** map = static_cast<RelayMapEntry**>(KX_calloc(static_cast<std::size_t>(rows) + 1, sizeof(RelayMapEntry*)));
  if (map == nullptr) return nullptr;
  int n = 0;
  // A row that could not be built returns false and stops all further building; the rows made so
  // far are still returned, and the count covers just these.
  auto add = [&](RelayMapEntry* row) {
    if (row == nullptr) return false;
    map[n++] = row;
    return true;
  };
  bool ok = true;
  for (int i = 0; ok && i < hq_agent_count && n < rows; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (a == nullptr) continue;
    if (offers_master_row(a)) ok = add(master_row(a));
    // Placed after the master row, which does not depend on attachment or approval.
    if (!ok || n >= rows || !attached_and_approved(a)) continue;
    if (offers_client_row(a)) ok = add(client_row(a));
    int number = 0;
    for (const AgentRelay* r = a->server_relays; ok && r != nullptr && n < rows; r = r->next) {
      // The number grows only for the kinds that get a row, so skipped relays leave no gaps.
      if (has_server_side_kind(r)) ok = add(server_side_row(a, r, ++number));
    }
  }
  if (count != nullptr) *count = n;
  return map;
}

void HqAgentAddTargets() {
  for (int i = 0; i < hq_agent_count; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    // Any record with a device address counts, attached and approved or not; 0 means it has none.
    if (a != nullptr && a->device.sin_addr.s_addr != 0) HqRelayAddAuthorizedAddress(&a->device.sin_addr.s_addr);
  }
}
