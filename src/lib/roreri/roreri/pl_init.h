// Platform start and end.
#pragma once

#include <cstddef>

// Brings the platform library up once per process (later calls only log);
// always 0.  Call it on one thread before any other thread exists.
int pl_init();
// Takes the platform down again; 0 (also when it was not up).
int pl_exit();
// pl_exit, then the C library's exit with the status.
[[noreturn]] void pl_exit_status(int status);
// Ends the process at once with the status (no clean-up).
[[noreturn]] void pl_exit_now(int status);
// "<exe dir>/conf/<name>" when the conf directory exists beside the
// executable, else "<exe dir>/<name>", into buf (4096 bytes).  0 or -1.
int pl_conf_path(const char *name, char *buf, size_t size);
// Fills the identity fields of the application record; ready last.
int pl_os_info_init();
