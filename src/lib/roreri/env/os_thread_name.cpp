// Thread labels.  Until threads register names, every thread is labelled by
// its bare id, as a registry that could not start answers.
#include <cstdint>

#include "roreri/env/pl_proc.h"
#include "roreri/string/str_safe.h"

char *os_thread_name_get(char *buf, size_t size) {
    str_sprintf_s(buf, size, "%llu", static_cast<unsigned long long>(pl_gettid()));
    return buf;
}

void os_thread_name_exit() {}
