// End of the socket event environment.  No event loop is built yet, so
// there is nothing to stop.
#include "libnet/libnet.h"

int sock_env_exit() { return 0; }
