// The master module's configuration callbacks (see master_module.h). Files the
// server writes are collected in tracked memory or streamed to the firmware
// package reader; only one transfer runs at a time, so its state is one
// module-wide record. Everything runs in the module task.
#include "link/master_module.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/approval.h"
#include "core/store/config_exchange.h"
#include "core/store/confmark.h"
#include "core/lib/host_api.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/upgrade.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/dns_fallback.h"
#include "agents/agents.h"
#include "link/test_hooks.h"

// Answers the server's requests on the appliance: it takes files in, hands files out, records link
// states, and supplies identity and heartbeat values. The link reaches these functions through
// hv_conf_api. A file write is a run of calls to hv_conf_ap_write_file: a name opens it, blocks
// with a positive length follow, length 0 applies it and a negative length drops it. In between,
// g_transfer holds the state, and this counter goes up on opening and down on closing. A logo
// takes one step more: hq_custom_logo_callback notes its type and asks for it, and the later write
// picks that note up.
int hq_upgrade_active_count = 0;

// The entries are positional: a callback has to stand at its slot number, and a slot without one
// keeps its null or 0 so that the following entries do not shift.
const ModuleConfApi hv_conf_api = {
    nullptr,                     // 0 module_online: always online
    hv_conf_get_domain_token,    // 1
    hv_conf_get_appliance_name,  // 2
    0,                           // 3 no cookie
    nullptr,                     // 4
    nullptr,                     // 5
    hv_conf_inform_hq_state,     // 6
    nullptr,                     // 7
    "1",                         // 8 command version
    hv_conf_ap_read_file,        // 9
    hv_conf_ap_write_file,       // 10
    hv_conf_ap_control,          // 11
    nullptr,                     // 12: the link reboots through hq_conf_reboot
    "1",                         // 13 heartbeat version
    nullptr,                     // 14
    hv_conf_get_status,          // 15
    hv_conf_get_fw_revision,     // 16
    hv_conf_config_modified,     // 17
    nullptr,                     // 18
    hv_conf_feature_mask,        // 19
};

namespace {

// None doubles as the mark that no transfer is open; discard_transfer and write_end return at once
// on it.
enum class Tag { None, Logo, Config, Restore, Firmware };

const char* tag_text(Tag tag) {
  switch (tag) {
    case Tag::Logo: return "LOGO";
    case Tag::Config: return "CONFIG";
    case Tag::Restore: return "RESTORE";
    case Tag::Firmware: return "FWUPGR";
    case Tag::None: break;
  }
  return "";
}

// A transfer uses one of two ways: logo, config and restore set collect and grow data, while
// firmware sets reader and leaves data null. The record owns data until write_end frees it or
// gives it to the logo store. length leaves out the spare byte kept behind the bytes for a
// terminating zero.
struct Transfer {
  Tag tag = Tag::None;
  AcmModule* owner = nullptr;
  char logo_type[8] = "";
  unsigned long logo_timestamp = 0;
  bool collect = false;
  unsigned char* data = nullptr;
  int length = 0;
  UpgradeReader* reader = nullptr;
};

Transfer g_transfer;
// Type of the logo last asked for, empty when none is awaited. hq_custom_logo_callback fills it
// and the next LOGO write uses it up.
char g_pending_logo_type[8] = "";
unsigned long g_pending_logo_timestamp = 0;
int g_revision_counter = 0;
// Bit 0 of the first status sent after start; hv_conf_get_status clears it once that line has been
// tried.
unsigned g_first_status = 1;

constexpr int kStatusMinimum = 2048;
// Holds the longest line dump_log_to_hq builds: 16 characters of time in the C locale, 1023 of
// text, about 20 for the repeat note, the newline and the zero make roughly 1061.
constexpr int kLogLineSize = 1124;

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int limit_of(Tag tag) { return tag == Tag::Logo ? HV_LOGO_LIMIT : HV_CONFIG_LIMIT; }

// Ends the transfer's bookkeeping: the count goes down (never below 0).
void close_transfer() {
  // Forgets data and reader without releasing them, so the caller must have freed, handed over or
  // ended both first.
  g_transfer = Transfer{};
  if (hq_upgrade_active_count > 0) --hq_upgrade_active_count;
}

// Drops whatever a transfer holds: the collected bytes are freed and a
// package that did not end is cancelled, never committed.
void discard_transfer() {
  // Without this return, a call with nothing open would still lower the active count.
  if (g_transfer.tag == Tag::None) return;
  if (g_transfer.reader != nullptr) {
    // Has to come before the done call: write_end ends a package that arrived through the same
    // call, and this result is what sets a cancelled one apart.
    g_transfer.reader->result = UPGRADE_FAILED;
    (void)KX_upgrade_firmware_done(g_transfer.reader);
  }
  KX_free(g_transfer.data);
  close_transfer();
}

// Sets single fields instead of a fresh record, because write_start has already put the logo's
// type and time into g_transfer by the time it calls this.
int start_collecting(AcmModule* module, Tag tag) {
  g_transfer.tag = tag;
  g_transfer.owner = module;
  g_transfer.collect = true;
  ++hq_upgrade_active_count;
  return ACM_OK;
}

// Whatever was running is dropped first, even when the new name is then refused. A refused name
// leaves the tag at None and the count unchanged.
int write_start(AcmModule* module, const char* name) {
  discard_transfer();
  if (std::strcmp(name, "LOGO") == 0) {
    // The logo asked for is taken by this write: one the server writes
    // unasked has no type and is not kept.
    std::memcpy(g_transfer.logo_type, g_pending_logo_type, sizeof g_transfer.logo_type);
    g_transfer.logo_timestamp = g_pending_logo_timestamp;
    // One request covers one write: a second LOGO write finds an empty type here and is turned
    // down in write_end.
    g_pending_logo_type[0] = '\0';
    g_pending_logo_timestamp = 0;
    return start_collecting(module, Tag::Logo);
  }
  // Comes after the logo case on purpose of order: a logo is accepted without full access, while
  // the names below need it.
  if ((hq_access & HQ_ACCESS_FULL) == 0) return ACM_REFUSED;
  if (std::strcmp(name, "CONFIG") == 0) return start_collecting(module, Tag::Config);
  // Matches by prefix, so a longer name such as "RESTORE1" opens a restore too, whereas CONFIG and
  // FIRMWARE must match exactly.
  if (starts_with(name, "RESTORE")) return start_collecting(module, Tag::Restore);
  if (std::strcmp(name, "FIRMWARE") == 0) {
    UpgradeReader* reader = KX_upgrade_firmware_start();
    if (reader == nullptr) return ACM_REFUSED;
    g_transfer.tag = Tag::Firmware;
    g_transfer.owner = module;
    g_transfer.reader = reader;
    ++hq_upgrade_active_count;
    return ACM_OK;
  }
  return ACM_REFUSED;
}

// With no transfer open, for example after a refused start or a dropped file, neither branch runs
// and the block is ignored with ACM_OK.
int write_data(const void* data, int length) {
  if (g_transfer.reader != nullptr) {
    // A package that fails is cancelled at its end; its result is not needed here.
    (void)KX_upgrade_firmware_data(g_transfer.reader, data, length);
  }
  if (g_transfer.collect) {
    // The server decides how much it sends: each kind of file has a ceiling,
    // and a transfer that passes it is dropped at once.
    if (length > limit_of(g_transfer.tag) - g_transfer.length) {
      // Logged before the discard, which resets the tag that both the name and the limit are taken
      // from.
      KX_syslog(KX_LOG_ERROR, "File %s from Corrano is larger than %d bytes; aborted",
                tag_text(g_transfer.tag), limit_of(g_transfer.tag));
      discard_transfer();
      return ACM_BUSY;
    }
    // Asks for one byte more than the data needs, so that write_end can put a zero behind the text
    // without growing the block again.
    auto* grown = static_cast<unsigned char*>(
        KX_realloc(g_transfer.data, static_cast<std::size_t>(g_transfer.length + length + 1)));
    // g_transfer.data still points to the earlier block at this point, so discard_transfer can
    // free it.
    if (grown == nullptr) {
      KX_syslog(KX_LOG_ERROR, "No memory for file %s from Corrano", tag_text(g_transfer.tag));
      discard_transfer();
      return ACM_BUSY;
    }
    std::memcpy(grown + g_transfer.length, data, static_cast<std::size_t>(length));
    g_transfer.data = grown;
    g_transfer.length += length;
  }
  return ACM_OK;
}

int write_end() {
  // An end without an open transfer is answered with ACM_OK; this also covers a file that was
  // dropped for its size.
  if (g_transfer.tag == Tag::None) return ACM_OK;
  if (g_transfer.reader != nullptr && g_transfer.tag == Tag::Firmware) {
    (void)KX_upgrade_firmware_done(g_transfer.reader);
    g_transfer.reader = nullptr;
  }
  if (g_transfer.collect) {
    if (g_transfer.tag == Tag::Logo) {
      if (g_transfer.logo_type[0] == '\0') {
        // Only a logo asked for, with its type, replaces the one held.
        KX_syslog(KX_LOG_ERROR, "Custom logo refused: not asked for");
      } else {
        // The logo store takes the block over (or releases it when refused).
        (void)CGI_create_logo_file(g_transfer.logo_type, g_transfer.logo_timestamp,
                                   g_transfer.data, g_transfer.length);
        // The block now belongs to the logo store; clearing the pointer keeps the KX_free below
        // from releasing it a second time.
        g_transfer.data = nullptr;
      }
    } else if (g_transfer.data != nullptr) {
      g_transfer.data[g_transfer.length] = '\0';
      (void)import_tiny_config(reinterpret_cast<char*>(g_transfer.data));
      (void)kelvo_confmark_set(KX_CONFMARK_REMOTE);
    }
  }
  // Frees an imported configuration or a refused logo; for firmware and for a logo handed over,
  // the pointer is null by now.
  KX_free(g_transfer.data);
  close_transfer();
  return ACM_OK;
}

// Appends a line to the status text when it fits; false once it does not.
struct TextOut {
  char* out;
  int capacity;
  // Characters written so far, without the zero; the next line starts here and overwrites that
  // zero.
  int used;
  bool add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int room = capacity - used;
    const int n = std::vsnprintf(out + used, static_cast<std::size_t>(room), format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, and room includes the zero, so n equal to room is
    // already too long. With capacity 10 and 6 used, room is 4 and the four characters "a=1\n" are
    // refused.
    if (n < 0 || n >= room) {
      // Cuts off the part of the line that was written, so the text ends after its last whole
      // line.
      out[used] = '\0';
      return false;
    }
    used += n;
    return true;
  }
};

}  // namespace

// ===========================================================================
// Identity
// ===========================================================================

int hv_conf_get_domain_token(AcmModule* /*module*/, char* out) {
  // Starts out zeroed because the result of the lookup is dropped: if nothing is filled in, the
  // token comes out empty. The caller's buffer must hold ACM_IDENTITY_SIZE bytes.
  HqSetup setup{};
  (void)HqSetupGetActive(&setup, 0);
  std::snprintf(out, ACM_IDENTITY_SIZE, "%s", setup.domain);
  return ACM_OK;
}

int hv_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  const char* name = get_param(PARAM_NAME);
  const char* host = tiny_hostname();
  // Capping the name one below the buffer size leaves room for the closing zero even when no host
  // name is added.
  const std::size_t n = ::strnlen(name, ACM_IDENTITY_SIZE - 1);
  const std::size_t h = std::strlen(host);
  std::memcpy(out, name, n);
  std::size_t at = n;
  // The host name goes behind only while both fit: n + h + 3 < 254.
  if (n + h < 251) {
    out[at++] = ' ';
    out[at++] = '[';
    std::memcpy(out + at, host, h);
    at += h;
    out[at++] = ']';
  }
  out[at] = '\0';
  return ACM_OK;
}

// ===========================================================================
// Server state
// ===========================================================================

void hv_conf_inform_hq_state(AcmModule* /*module*/, int state, int /*argument*/) {
  // The first argument of set_hq_status picks what is recorded: 2 for states of the connection, 4
  // for approval and 5 for relay authorization. A state that is not listed changes nothing.
  switch (state) {
    case ACM_HQ_DOWN: {
      KX_syslog(KX_LOG_INFO, "Corrano Disconnected");
      ServerStatusInfo info{};
      // When the flags already show '-' with a second flag other than 'b', nothing is written, so
      // a more exact reason recorded earlier is not replaced by the general 'd'.
      if (get_hq_status(&info) > 0 && (info.flags[0] != '-' || info.flags[1] == 'b')) {
        set_hq_status(2, '-', 'd');
      }
      break;
    }
    case ACM_HQ_CONNECTING:
      KX_syslog(KX_LOG_DEBUG, "Connecting to Corrano...");
      break;
    case ACM_HQ_CANNOT_CONNECT:
      KX_syslog(KX_LOG_ERROR, "Corrano Connection Failed");
      set_hq_status(2, '-', 'f');
      // Of all the states handled here, this is the one that also starts the DNS query.
      hq_dns_query_start();
      break;
    case ACM_HQ_REJECTED:
      KX_syslog(KX_LOG_ERROR, "Corrano Connection Rejected");
      set_hq_status(2, '-', 'j');
      break;
    case ACM_HQ_DISABLED:
      // The value decides just the wording of the log; both cases record the same 's'.
      if (hq_acm_appliance_disabled == 2) {
        KX_syslog(KX_LOG_ERROR, "Corrano Connection Rejected -- serial number blocked");
      } else {
        KX_syslog(KX_LOG_ERROR, "Corrano Connection Rejected -- duplicate serial number");
      }
      set_hq_status(2, '-', 's');
      break;
    case ACM_HQ_CONNECTED:
      KX_syslog(KX_LOG_INFO, "Corrano Connected");
      set_hq_status(2, '+', 0);
      break;
    // Holds the relay services back but leaves the recorded status alone.
    case 6:
      KX_syslog(KX_LOG_WARN, "Corrano Server is down; must delay starting relays services");
      hq_start_stop_slaves(-1);
      break;
    case ACM_HQ_ADDED:
    case ACM_HQ_APPROVED:
      KX_syslog(KX_LOG_INFO, "Approved by Corrano Administrator");
      hq_start_stop_slaves(1);
      set_hq_status(4, '+', 0);
      break;
    case ACM_HQ_NOT_APPROVED:
      KX_syslog(KX_LOG_WARN, "Not approved by Corrano Administrator");
      hq_start_stop_slaves(-1);
      set_hq_status(4, '-', 0);
      break;
    case ACM_HQ_REMOTE_DISABLED:
      KX_syslog(KX_LOG_WARN, "Disabled by Corrano Administrator");
      hq_start_stop_slaves(-1);
      set_hq_status(4, '!', 0);
      break;
    case ACM_HQ_UNKNOWN_TOKEN: {
      char token[ACM_IDENTITY_SIZE];
      (void)hv_conf_get_domain_token(nullptr, token);
      KX_syslog(KX_LOG_WARN, "Unrecognized Corrano Domain Token: '%s'", token);
      hq_start_stop_slaves(-1);
      set_hq_status(4, '-', 0);
      break;
    }
    // Deletion touches both records, approval and connection, and passes 0 to hq_start_stop_slaves
    // where the other refusals pass -1.
    case ACM_HQ_DELETED:
      KX_syslog(KX_LOG_ERROR, "Appliance deleted by Corrano Administrator");
      hq_start_stop_slaves(0);
      set_hq_status(4, '-', 0);
      set_hq_status(2, '-', 'D');
      break;
    case ACM_HQ_AUTHORISED:
      KX_syslog(KX_LOG_INFO, "Relay Services authorized");
      set_hq_status(5, '+', 0);
      break;
    case ACM_HQ_BUSY:
      KX_syslog(KX_LOG_WARN, "Corrano temporarily busy ... delaying initialization");
      // Records the same 'f' as a failed connection, but without starting the DNS query.
      set_hq_status(2, '-', 'f');
      break;
    case ACM_HQ_MAINTENANCE:
      KX_syslog(KX_LOG_WARN, "Corrano locked down for maintenance");
      set_hq_status(2, '-', 'l');
      break;
    case ACM_HQ_VERSION_UNSUPPORTED:
      KX_syslog(KX_LOG_WARN, "Corrano does not support this Brevant version");
      set_hq_status(2, '-', 'P');
      break;
    default:
      break;
  }
}

// ===========================================================================
// Files read by the server
// ===========================================================================

int dump_log_to_hq(void* module, const LogEntry* entry, int /*remaining*/) {
  char line[kLogLineSize];
  std::tm tm{};
  const std::time_t t = entry->time;
  int n = 0;
  // The time is written in UTC. If it cannot be converted, n stays 0 and the line begins with the
  // text.
  if (gmtime_r(&t, &tm) != nullptr) {
    n = static_cast<int>(std::strftime(line, sizeof line, "%b %d %H:%M:%S ", &tm));
  }
  // The length goes in as the precision of %.*s, so the entry's text needs no terminating zero and
  // adds at most 1023 characters.
  const int text = entry->length < 1023 ? entry->length : 1023;
  n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%.*s", text, entry->text);
  // The count holds the repeats after the first occurrence: 2 is shown as " [3 times]".
  if (entry->repeat_count > 0) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " [%d times]",
                       entry->repeat_count + 1);
  }
  n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "\n");
  return hq_acm_deliver_response_data(static_cast<AcmModule*>(module), line, n) != 0 ? 1 : 0;
}

// The lambda captures nothing, so it can be passed as a plain function; the module travels as its
// context, and each piece goes to the server as it is produced.
int export_tiny_config(AcmModule* module) {
  return export_tiny_config_text(
      [](void* context, const void* data, int length) {
        return hq_acm_deliver_response_data(static_cast<AcmModule*>(context), data, length);
      },
      module);
}

int hv_conf_ap_read_file(AcmModule* module, const char* name, std::uint8_t /*flag*/) {
  if (std::strcmp(name, "SYSLOG") == 0) {
    // A host without a log dump is no error: the server gets ACM_OK and no lines.
    if (KX_brv_api != nullptr && KX_brv_api->log.dump != nullptr) {
      (void)KX_brv_api->log.dump(module, dump_log_to_hq, 1, 0);
    }
    return ACM_OK;
  }
  if (std::strcmp(name, "CONFIG") == 0 || starts_with(name, "BACKUP")) {
    const int result = export_tiny_config(module);
    // A BACKUP read clears the configuration mark, and only after a delivery that succeeded; a
    // CONFIG read delivers the same export and leaves the mark.
    if (result == 0 && name[0] == 'B') kelvo_confmark_clear();
    return result;
  }
  // An unknown name is answered with this text as the file's content; 12 is its length without the
  // zero.
  return hq_acm_deliver_response_data(module, "No such file", 12);
}

// ===========================================================================
// Files written by the server, control
// ===========================================================================

int hv_conf_ap_write_file(AcmModule* module, const char* name, const void* data, int length) {
  // A name decides alone: data and length of that call are not looked at.
  if (name != nullptr) return write_start(module, name);
  if (length > 0) return data != nullptr ? write_data(data, length) : ACM_REFUSED;
  if (length == 0) return write_end();
  // An abort: nothing that arrived so far is applied.
  discard_transfer();
  return ACM_OK;
}

// Nothing restarts in here; ACM_RESTART tells the caller to do it. Any other command, a null one,
// or a missing full access is refused.
int hv_conf_ap_control(AcmModule* /*module*/, const char* command) {
  if (command != nullptr && std::strcmp(command, "REBOOT") == 0 && (hq_access & HQ_ACCESS_FULL) != 0) {
    return ACM_RESTART;
  }
  return ACM_REFUSED;
}

// ===========================================================================
// Heartbeat values
// ===========================================================================

int hv_conf_get_status(AcmModule* /*module*/, char* out, int* length) {
  // Too small a buffer is turned away before anything is written, and *length keeps its value.
  if (*length < kStatusMinimum) return ACM_BUSY;
  TextOut t{out, *length, 0};
  out[0] = '\0';
  const char* model = get_param(PARAM_MODEL);
  // The model splits at its last slash: "X20/200" gives product=X20 and model=200, "X20/100" gives
  // the product line alone, and a text without a slash is all product.
  const char* slash = std::strrchr(model, '/');
  const int product = slash != nullptr ? static_cast<int>(slash - model) : static_cast<int>(std::strlen(model));
  // ok runs through all the lines below: once one does not fit, the rest are skipped, so the text
  // breaks off at the end instead of losing a line in the middle.
  bool ok = t.add("product=%.*s\n", product, model);
  if (ok && slash != nullptr && slash[1] != '\0' && std::strcmp(slash + 1, "100") != 0) {
    ok = t.add("model=%s\n", slash + 1);
  }
  const int level = kelvo_access_level(nullptr, nullptr);
  // Full access is shown by leaving the line out; the other levels read "Relays and Heartbeats
  // only" or "Heartbeats only".
  if (ok && level != HQ_LEVEL_FULL) {
    ok = t.add("access=%sHeartbeats only\n", level == HQ_LEVEL_RELAYS ? "Relays and " : "");
  }
  const char* devname = get_param(PARAM_DEVNAME);
  if (ok && devname[0] != '\0') ok = t.add("name=%s\n", devname);
  if (ok) ok = t.add("dev=%s\n", hosting_ip_str());
  const HostApi* api = KX_brv_api;
  const char* os = api != nullptr && api->platform.platform_name != nullptr ? api->platform.platform_name : "";
  if (ok) ok = t.add("os=%s\n", os);
  if (ok && api != nullptr && api->oem.vendor_name != nullptr &&
      std::strcmp(api->oem.vendor_name, "Velmora") != 0) {
    ok = t.add("type=%s %s\n", api->oem.vendor_name,
               api->oem.model_class != nullptr ? api->oem.model_class : "");
  }
  if (ok) {
    // The remote-user lines: gateway and user name, each well below this.
    char relay[1024] = "";
    if (DynamicRelayStatus(nullptr, relay) > 0) ok = t.add("%s", relay);
  }
  if (ok) ok = t.add("uptime=%lu\n", static_cast<unsigned long>(uptime_seconds()));
  if (ok) ok = t.add("time=%lu\n", static_cast<unsigned long>(std::time(nullptr)));
  if (ok) {
    // Bit 0 is added to the first status alone: flags of 6 are sent as 7 the first time and as 6
    // from then on.
    ok = t.add("status=%u\n", static_cast<unsigned>(kelvo_state_flags()) | g_first_status);
    g_first_status = 0;
  }
  // Being the last line, its result no longer matters; a shortened text is still answered with
  // ACM_OK.
  if (ok) (void)t.add("hqip=%s\n", get_param(PARAM_SERVER));
  *length = t.used;
  return ACM_OK;
}

int hv_conf_get_fw_revision(AcmModule* /*module*/, int index, char* out, int* length) {
  if (index == 0) g_revision_counter = 0;
  // Gives one revision per listing: index 0 resets the counter and gets the text, and the call
  // after it finds 1 and is refused, which ends the list.
  if (g_revision_counter++ != 0) return ACM_REFUSED;
  const int n = static_cast<int>(std::strlen(HV_FW_REVISION));
  // Clamped to the caller's room, with a negative room taken as 0. The bytes carry no terminating
  // zero; *length tells how many there are.
  const int copy = *length < n ? (*length > 0 ? *length : 0) : n;
  std::memcpy(out, HV_FW_REVISION, static_cast<std::size_t>(copy));
  *length = copy;
  return ACM_OK;
}

// One entry with two uses: with a pointer it reports the configuration flags, with null it clears
// the configuration mark.
int hv_conf_config_modified(AcmModule* /*module*/, int* revision) {
  if (revision != nullptr) {
    *revision = kelvo_config_flags();
  } else {
    kelvo_confmark_clear();
  }
  return ACM_OK;
}

std::uint32_t hv_conf_feature_mask(AcmModule* /*module*/) {
  // Bit 0x2 is set in both cases. Without relays, and with both the TESSEN and the heartbeat
  // access bits present, the mask ends as 0x2 | 0x4 = 0x6.
  std::uint32_t mask = DynamicRelayStatus(nullptr, nullptr) != 0 ? 0x10000002u : 0x2u;
  // Works the other way round from the tests below: the bit is set when the access right is
  // missing.
  if ((hq_access & HQ_ACCESS_TVX_TESSEN) == 0) mask |= 0x400;
  if ((hq_access & HQ_ACCESS_HEARTBEAT) != 0) {
    mask |= 0x4;
  } else if (master_notify_dynamic_relays != 0) {
    mask |= 0x1;
  }
  return mask;
}

// ===========================================================================
// Custom logo
// ===========================================================================

void hq_custom_logo_callback(AcmModule* module, const std::uint8_t* name, int length,
                             std::uint32_t timestamp) {
  if (module == nullptr || module->index != 0) return;
  // No name means no custom logo. The pending type is cleared as well, so a LOGO write that still
  // arrives is refused at its end.
  if (name == nullptr || length <= 0) {
    g_pending_logo_type[0] = '\0';
    g_pending_logo_timestamp = 0;
    (void)CGI_create_logo_file(nullptr, 0, nullptr, 0);
    return;
  }
  // The name comes with a length and not as a terminated string, so the last dot is searched by
  // hand. For "corp.logo.png", 13 bytes long, dot is 9 and the type has 13 - 9 - 1 = 3 characters.
  int dot = -1;
  for (int i = 0; i < length; ++i) {
    if (name[i] == '.') dot = i;
  }
  const int type_length = length - dot - 1;
  // Turns away a name without a dot and one that begins with its only dot. Seven characters are
  // the most that fit the 8-byte type with its zero.
  if (dot <= 0 || type_length < 1 || type_length > 7) return;
  // The type ends up in the web UI's path and pages: letters and digits only.
  for (int i = dot + 1; i < length; ++i) {
    // The second test keeps out bytes above ASCII, which isalnum may accept as letters in some
    // locales.
    if (std::isalnum(name[i]) == 0 || name[i] > 0x7F) return;
  }
  char type[sizeof g_pending_logo_type];
  std::memcpy(type, name + dot + 1, static_cast<std::size_t>(type_length));
  type[type_length] = '\0';
  unsigned long held_time = 0;
  const char* held = CGI_get_logo_file_type(&held_time);
  // Same type and same time stamp as the logo held: it is not fetched again.
  if (held != nullptr && std::strcmp(held, type) == 0 && held_time == timestamp) return;
  // Noted before the request below goes out, because write_start takes the type and time from here
  // when the file arrives.
  std::memcpy(g_pending_logo_type, type, sizeof type);
  g_pending_logo_timestamp = timestamp;
  KX_syslog(KX_LOG_DEBUG, "Update logo: %.*s", length, reinterpret_cast<const char*>(name));
  (void)hq_acm_read_item(module->link, "LOGO", reinterpret_cast<const char*>(name), length);
}

// ===========================================================================
// Test hooks
// ===========================================================================

void hv_conf_test_reset() {
  // Comes first because it lowers the active count itself and needs the record to release what it
  // holds; the count is then set to 0 whatever it was.
  discard_transfer();
  hq_upgrade_active_count = 0;
  g_pending_logo_type[0] = '\0';
  g_pending_logo_timestamp = 0;
  g_revision_counter = 0;
  g_first_status = 1;
}

const char* hv_conf_test_transfer_tag() { return tag_text(g_transfer.tag); }

// Stays 0 for a firmware transfer, whose blocks go straight to the reader and are not counted.
int hv_conf_test_collected() { return g_transfer.length; }
