#include "roreri/os/os_file.h"

#include <unistd.h>

char *os_getcwd(char *buf, size_t size) { return getcwd(buf, size); }
