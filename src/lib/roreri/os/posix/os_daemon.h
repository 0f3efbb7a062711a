// Becoming a daemon.
#pragma once

// Two forks and a new session; the caller's process and the intermediate
// child exit with status 0.  In the daemon: umask 0, descriptors 0-2 on
// "/dev/null", 0.  -1 when a fork fails.
int os_daemonize();
