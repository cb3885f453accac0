// Stand-ins for the link's reply readers (see link_handlers.h).
#include "placeholders/link_handlers.h"

#include "core/kx_syslog.h"
#include "link/http_connect.h"
#include "placeholders/journal.h"

