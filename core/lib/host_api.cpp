// The published host record. The record itself is a static instance owned by
// the module task; this file keeps only the pointer through which every part
// of the module reaches it.
#include "core/lib/host_api.h"

constinit HostApi* KX_brv_api = nullptr;
