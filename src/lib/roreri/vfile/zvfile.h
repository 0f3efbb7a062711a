// Buffered streams.
#pragma once

struct os_file_ctx;

// Makes a file object the file of the standard buffered stream of that
// number (0, 1 or 2); 0, or -1 for another number.
int zvfile_set_std(int n, os_file_ctx *file);
