// The disconnect message of a module (see acm_status_msg.h). It is small
// enough for the link's small-message sender, which frames it in whatever
// record format the connection uses.
#include "link/acm_status_msg.h"

#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/acm_module.h"

int send_disconnect(AcmModule* module, std::uint8_t reason, int value) {
  if (module == nullptr || module->link == nullptr) return 1;
  const auto v = static_cast<std::uint32_t>(value);
  const std::uint8_t payload[ACM_DISCONNECT_PAYLOAD] = {
      ACM_STATUS_DISCONNECT,
      1,
      reason,
      0,
      static_cast<std::uint8_t>(v),
      static_cast<std::uint8_t>(v >> 8),
      static_cast<std::uint8_t>(v >> 16),
      static_cast<std::uint8_t>(v >> 24)};
  return hq_acm_send_message(module->link, ACM_OP_COMMAND, 0, 0, module->index, 0, payload,
                             ACM_DISCONNECT_PAYLOAD);
}
