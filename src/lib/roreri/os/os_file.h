// File metadata, links and locks, the working directory.
#pragma once

#include <cstddef>

// getcwd into buf (size bytes): buf, or NULL with errno.
char *os_getcwd(char *buf, size_t size);
