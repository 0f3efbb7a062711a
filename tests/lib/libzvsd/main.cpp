// Sockets ignore SIGPIPE and no inherited proxy setting is used.
#include "support/net_test_main.h"
