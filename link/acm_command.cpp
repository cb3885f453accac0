// The command machine of the modules (see acm_command.h). A module runs one
// command at a time: the first chunk starts it, a write stays open across
// chunks until its last one, and every end goes through one completion that
// answers the server, aborts what is left open and asks for a restart or a
// reboot. The response and item buffers are static and used by one send at
// a time.
#include "link/acm_command.h"

#include <cstring>

#include "core/approval.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/acm_status_msg.h"
#include "link/hq_conf.h"
#include "link/test_hooks.h"

// Feeds command chunks to a module's file and control callbacks and turns their results into
// messages. handle_command sends a chunk to first_chunk, which resets the cmd_ fields and picks
// the callback, or, while cmd_write_open is set, on to file_data. A result that ends the command
// passes through complete into hq_acm_command_complete, which also decides on a restart. A module
// that returned 16 has to call hq_acm_command_complete itself later, so the cmd_ fields must stay
// as they are until then.
std::uint8_t hq_acm_pending_reboot = 0;

namespace {

constexpr int kBodyFixed = 4;  // type, sub-flags, name length
constexpr int kItemMax = 255;

// Sized for the largest piece plus header, with spare bytes on both sides; a larger
// ACM_RESPONSE_PIECE grows it along.
std::uint8_t g_response[ACM_ROOM_FRONT + ACM_HEADER_SIZE + ACM_RESPONSE_PIECE + ACM_ROOM_BACK];
std::uint8_t g_item[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 4 + 2 * kItemMax + ACM_ROOM_BACK];
LinkTestResponseSink g_sink = nullptr;

// 16 means the module completes the command itself later.
int complete(AcmModule* m, int result) {
  if (result == ACM_WOULD_BLOCK) return 0;
  return hq_acm_command_complete(m, result);
}

// ap_write_file tells its calls apart by the arguments: a name opens the file, data with a count
// above 0 adds to it, no data with 0 closes it, and -1 drops it.
int abort_write(AcmModule* m) {
  if (m->conf->ap_write_file == nullptr) return ACM_FAILED;
  return m->conf->ap_write_file(m, nullptr, nullptr, -1);
}

// Passes one chunk's data to the open write and closes it on the last chunk. An empty chunk is not
// passed on, as it would differ from the closing call only in its data pointer. A non-zero result
// returns before the last-chunk test, so the closing call is not made then.
int file_data(AcmModule* m, const std::uint8_t* data, int count, std::uint8_t flags) {
  if (m->cmd_response_expected != 0 && count > 0) {
    const int r = m->conf->ap_write_file(m, nullptr, data, count);
    if (r != 0) return complete(m, r);
  }
  if ((flags & ACM_CHUNK_LAST) != 0) {
    return complete(m, m->cmd_response_expected != 0
                           ? m->conf->ap_write_file(m, nullptr, nullptr, 0)
                           : 0);
  }
  return 0;
}

int first_chunk(AcmModule* m, const std::uint8_t* bytes, int count, std::uint8_t flags,
                std::uint32_t id) {
  m->command_id = id;
  m->cmd_response_expected = 1;
  m->cmd_reboot_after = 0;
  m->cmd_no_response = 0;
  m->cmd_utf8 = 0;
  // The name length is read only once the fixed part is there; the name must
  // hold at least its terminating zero inside the chunk.
  const int n = count >= kBodyFixed ? (bytes[2] << 8 | bytes[3]) : 0;
  // The order of the tests keeps the last read inside the chunk. With a name of four letters n is
  // 5, so count must be at least 9, bytes[8] must be 0 and file data starts at bytes[9].
  if (count < kBodyFixed || n < 1 || count < n + kBodyFixed || bytes[n + kBodyFixed - 1] != 0) {
    KX_syslog(3, "command error: bad format");
    return complete(m, ACM_REFUSED);
  }
  const char* name = reinterpret_cast<const char*>(bytes + kBodyFixed);
  const std::uint8_t sub = bytes[1];
  const ModuleConfApi* c = m->conf;
  switch (bytes[0]) {
    case ACM_CMD_WRITE: {
      // Bit 0 asks for a reboot afterwards, bit 1 suppresses the answer; a sub value of 3 sets
      // both. A control command uses bit 1 alone, and a read hands the whole byte to its callback.
      m->cmd_reboot_after = sub & 1;
      m->cmd_no_response = (sub >> 1) & 1;
      const int r = c->ap_write_file != nullptr ? c->ap_write_file(m, name, nullptr, 0) : ACM_REFUSED;
      if (r != 0) return complete(m, r);
      // Set only after the open succeeded, so a refused open is answered without an abort call.
      m->cmd_write_open = 1;
      return file_data(m, bytes + kBodyFixed + n, count - kBodyFixed - n, flags);
    }
    case ACM_CMD_CONTROL:
      m->cmd_no_response = (sub >> 1) & 1;
      return complete(m, c->ap_control != nullptr ? c->ap_control(m, name) : ACM_REFUSED);
    case ACM_CMD_READ:
      return complete(m, c->ap_read_file != nullptr ? c->ap_read_file(m, name, sub) : ACM_REFUSED);
    default:
      KX_syslog(3, "command error: unknown");
      return complete(m, ACM_REFUSED);
  }
}

}  // namespace

int handle_command(AcmModule* module, const std::uint8_t* bytes, int count, std::uint8_t flags,
                   std::uint32_t id) {
  if (module->cmd_write_open != 0) {
    if ((flags & ACM_CHUNK_FIRST) != 0 || id != module->command_id) {
      KX_syslog(3, "command error: bad state. iwf=%d ok=%d fl=%x cc=%x/%x", module->cmd_write_open,
                module->cmd_response_expected, flags, module->command_id, id);
      // Cleared before completing, so the completion does not abort a second time and the server
      // gets 430, not 431 or 432. The offending chunk is dropped even when it is a first chunk.
      module->cmd_write_open = 0;
      if (module->cmd_response_expected != 0) (void)abort_write(module);
      return complete(module, ACM_REFUSED);
    }
    return file_data(module, bytes, count, flags);
  }
  // Later chunks of a write that already failed land here and are ignored without ending the link.
  if ((flags & ACM_CHUNK_FIRST) == 0) return 0;
  return first_chunk(module, bytes, count, flags, id);
}

int hq_acm_command_complete(AcmModule* module, int result) {
  int r = result;
  if (r == ACM_RESTART) {
    // A restart result counts as success, so the end message goes out before the restart is tried.
    module->cmd_reboot_after = 1;
    r = 0;
  }
  if (r == 0) {
    module->cmd_write_open = 0;
    if (module->cmd_response_expected != 0 && module->cmd_no_response == 0) {
      AcmMessageHeader* h =
          acm_start_message(g_response, ACM_OP_RESPONSE, module->cmd_utf8 != 0 ? 1 : 0, module->index);
      r = module->link != nullptr ? tls_transmit(module->link, h, 0) : ACM_FAILED;
    }
    if (module->cmd_reboot_after != 0) {
      module->cmd_reboot_after = 0;
      // ap_restart returning ACM_RESTART ends the matter here; any other result lets module 0 go
      // on to reboot the appliance. This happens even if sending the end message failed, and that
      // send result is still returned.
      if (module->conf->ap_restart != nullptr && module->conf->ap_restart(module) == ACM_RESTART) {
        return r;
      }
      if (module->index != 0) return r;
      // Rebooting the appliance takes full access whatever command asks for
      // it: a write the server may make without (the logo) must not reboot
      // where REBOOT itself is refused.
      if ((hq_access & HQ_ACCESS_FULL) == 0) {
        KX_syslog(KX_LOG_WARN, "Reboot refused: no full access");
      } else if (hq_conf_reboot() != 0) {
        hq_acm_pending_reboot = 1;
      }
    }
    return r;
  }
  int code = ACM_CMD_ERROR_FAILED;
  if (r == ACM_REFUSED) {
    code = ACM_CMD_ERROR_REFUSED;
    r = 0;
  } else if (r == ACM_FAILED) {
    r = 0;
  }
  if (module->cmd_write_open != 0) {
    // After a refused or plain failed result r is already 0, so the code is 431 whatever the abort
    // returns. Another failure gives 431 only if the abort answers ACM_ABORTED, otherwise 432.
    if (abort_write(module) == ACM_ABORTED) r = 0;
    code = r == 0 ? ACM_CMD_ERROR_ABORTED_CLEAN : ACM_CMD_ERROR_ABORTED;
    module->cmd_reboot_after = 0;
    module->heartbeat_state = ACM_HEARTBEAT_WANTED;
    module->cmd_write_open = 0;
  }
  module->command_id = 0;
  if (module->cmd_response_expected != 0 && module->cmd_no_response == 0) {
    // The send result replaces the failure: once the server has been told, the link can stay up.
    // Without an answer the remaining r is returned.
    r = module->link != nullptr ? send_cmd_error(module->link, module->index, code) : ACM_FAILED;
  }
  module->cmd_response_expected = 0;
  return r;
}

int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length) {
  if (g_sink != nullptr) return g_sink(module, data, length);
  if (module == nullptr || module->link == nullptr) return ACM_FAILED;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // 10000 bytes go out as 4064, 4064 and 1872. A length of 0 sends nothing, and pieces sent before
  // a failure are not taken back.
  while (length > 0) {
    const int piece = length < ACM_RESPONSE_PIECE ? length : ACM_RESPONSE_PIECE;
    AcmMessageHeader* h = acm_start_message(g_response, ACM_OP_RESPONSE, 0, module->index);
    std::memcpy(acm_payload(h), p, static_cast<std::size_t>(piece));
    const int r = tls_transmit(module->link, h, piece);
    if (r != 0) return r;
    p += piece;
    length -= piece;
  }
  return 0;
}

void hq_acm_response_data_charset_utf8(AcmModule* module) {
  if (module != nullptr) module->cmd_utf8 = 1;
}

int hq_acm_read_item(NetHandle* link, const char* item_class, const char* name, int name_length) {
  if (link == nullptr) return ACM_FAILED;
  const std::size_t cl = item_class != nullptr ? std::strlen(item_class) : 0;
  const int c = cl > static_cast<std::size_t>(kItemMax) ? kItemMax : static_cast<int>(cl);
  int n = name != nullptr ? name_length : 0;
  if (n < 0) n = 0;
  if (n > kItemMax) n = kItemMax;
  AcmMessageHeader* h = acm_start_message(g_item, ACM_OP_COMMAND, 0, 0);
  std::uint8_t* p = acm_payload(h);
  // The payload is four fixed bytes, then class and name without terminators. A class of 4 and a
  // name of 3 bytes give 11; the cut at 255 lets each length fit its single byte.
  p[0] = ACM_STATUS_ITEM_REQUEST;
  p[1] = 1;
  p[2] = static_cast<std::uint8_t>(c);
  p[3] = static_cast<std::uint8_t>(n);
  if (c > 0) std::memcpy(p + 4, item_class, static_cast<std::size_t>(c));
  if (n > 0) std::memcpy(p + 4 + c, name, static_cast<std::size_t>(n));
  return tls_transmit(link, h, 4 + c + n);
}

void link_test_set_response_sink(LinkTestResponseSink sink) { g_sink = sink; }
