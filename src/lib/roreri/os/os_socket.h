#pragma once
// Sockets: non-blocking socket handles with fixed result values.

// Process set-up for sockets: SIGPIPE is ignored for the whole process, so that a send on a broken connection
// fails with EPIPE instead of ending the process.  Returns 1.
int os_socket_init_env(void);
