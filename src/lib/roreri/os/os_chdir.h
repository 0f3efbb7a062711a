// Executables in PATH and per-thread working directories kept as texts.
#pragma once

#include <cstddef>

// Resolves an executable: an absolute name directly, else the first
// directory of PATH holding it executable.  0 with the real path in buf
// (4096 bytes); -1 with buf empty when it cannot be resolved, or with the
// name copied when nothing qualifies (PATH unset too).
int os_path_search_exe(const char *name, char *buf, size_t size);
// The command line with its first word replaced by the program's full path
// (quoted when it holds a blank, tab or ';'); an absolute first word keeps
// the line as it is.  0 or -1.
int os_cmdline_resolve_exe(const char *cmdline, char *buf, size_t size);
// The directory target names when entered from the text current: "." the
// current text, ".." its parent part, others their absolute form against
// it.  Returns buf.
char *realpath_mt(const char *current, const char *target, char *buf, size_t size);
// Moves the directory text current (size bytes) to target without changing
// the process's directory: a directory is taken, a file gives its
// directory; the text always ends in "/".  0, or -1 (error code -103, the
// text unchanged) when the target does not exist.
int os_chdir_mt(char *current, size_t size, const char *target);

// Changes the process's working directory to the executable's directory
// (start-up only); the result of the change, -1 when the directory is
// unknown.
int os_chdir_exe_dir();
