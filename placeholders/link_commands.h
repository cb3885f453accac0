// What the link's operational dispatcher hands on: the command protocol, the
// master module's custom logo and the event log's acknowledgement, all built
// now; this header only gathers them for the dispatcher.
#pragma once

#include <cstdint>

struct AcmModule;

// The command protocol (handle_command, hq_acm_read_item) and the event
// log's acknowledgement are the link's own now.
#include "link/acm_command.h"
#include "link/event_log.h"

// The master module's logo callback (link/master_module.h).
#include "link/master_module.h"
