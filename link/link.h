// What the rest of the module calls of the server link: the main loop, the
// multiplexer, the configuration exchange, the web server and pages, the
// server-approval services and the agents and relays, which take it from here
// rather than from the link's single files.
#pragma once

#include "link/acm_channel.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_multi.h"
#include "link/acm_status_msg.h"
#include "link/acm_tick.h"
#include "link/cert_lock.h"
#include "link/dns_fallback.h"
#include "link/event_log.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/http_connect.h"
#include "link/master_module.h"
#include "link/proxy_auth.h"
#include "link/ui_address.h"
#include "link/web_forward.h"
#include "link/wpad.h"
