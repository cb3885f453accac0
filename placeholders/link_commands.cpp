// Stand-ins for the command protocol, the custom logo and the event-log
// acknowledgement (see link_commands.h).
#include "placeholders/link_commands.h"

#include "core/kx_syslog.h"
#include "placeholders/journal.h"

int handle_command(AcmModule* /*module*/, const std::uint8_t* /*bytes*/, int count,
                   std::uint8_t flags, std::uint32_t id) {
  KX_syslog(7, "handle_command: commands not built yet");
  placeholder_journal_add("handle_command(%d,%u,%u)", count, flags, id);
  return 0;
}

void hq_custom_logo_callback(AcmModule* /*module*/, const std::uint8_t* /*name*/, int length,
                             std::uint32_t timestamp) {
  KX_syslog(7, "hq_custom_logo_callback: custom logo not built yet");
  placeholder_journal_add("hq_custom_logo_callback(%d,%u)", length, timestamp);
}

void log_event_ack_callback(AcmModule* /*module*/) {
  KX_syslog(7, "log_event_ack_callback: event log not built yet");
  placeholder_journal_add("log_event_ack_callback");
}
