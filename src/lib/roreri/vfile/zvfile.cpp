// Buffered streams.
#include "roreri/vfile/zvfile.h"

// No standard buffered stream exists yet, so nothing changes.
int zvfile_set_std(int n, os_file_ctx *file) {
    (void)file;
    return (n >= 0 && n <= 2) ? 0 : -1;
}
