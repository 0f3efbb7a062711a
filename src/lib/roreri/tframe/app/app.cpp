// The process-wide application record.
#include "roreri/tframe/app/app.h"

// Constant-initialised to zero: valid before any constructor runs and never
// destroyed.
app_info g_app;
