// See the shared main.
#include "support/net_test_main.h"
