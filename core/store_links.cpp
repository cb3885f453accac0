// The store hooks of this module (see store_links.h): each forwards to the room
// that owns the state.
#include "core/store_links.h"

#include "agents/agent_values.h"
#include "core/brv_sdk.h"
#include "core/net/ifaces.h"
#include "core/store/store_hooks.h"
#include "link/cert_lock.h"

namespace {

// Bit value 2 of the pending interface changes: the BVAddr setting changed.
void mark_hosting_address_changed() { KX_ipchanged |= 2; }

void notify_task(int code) { (void)KelvoV2Notify(code); }

void unlock_server_cert() { (void)hq_server_unlock_cert(); }

constexpr StoreHooks kStoreHooks = {
    .hosting_address_changed = mark_hosting_address_changed,
    .notify = notify_task,
    .server_changed = unlock_server_cert,
    .agent_cfg_from_values = agent_cfg_from_values,
};

}  // namespace

void brv_register_store_hooks() { store_hooks_register(&kStoreHooks); }
