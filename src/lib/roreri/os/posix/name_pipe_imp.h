// Shared steps of the two sides of the named-pipe pair.
#pragma once

// "<dir>/<name>_<index>", a new text.
char *name_pipe_path(const char *name, int index);
// mkfifo with mode 0600, or accept an existing FIFO of the effective user;
// 0 or -1.
int name_pipe_make(const char *path);
// open with O_NOFOLLOW|O_CLOEXEC, then checked to be such a FIFO; the
// descriptor or -1.
int name_pipe_open(const char *path, int flags);
