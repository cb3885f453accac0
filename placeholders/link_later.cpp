// Stand-ins for later parts of the server link (see link_later.h).
#include "placeholders/link_later.h"

#include "core/kx_syslog.h"
#include "placeholders/journal.h"
