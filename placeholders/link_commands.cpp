// Nothing is left here: the command protocol, the custom logo and the
// event-log acknowledgement are built (see link_commands.h).
#include "placeholders/link_commands.h"
