// Root prefix of the system files.
#include "roreri/os/os_sys_root.h"

#include <atomic>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"

namespace {
// A replaced prefix is never freed: a reader on another thread may still hold it.
std::atomic<const char *> g_root{""};
}  // namespace

void os_sys_root_set(const char *prefix) {
    const char *copy = (prefix && *prefix) ? os_strdup(prefix) : "";
    g_root.store(copy ? copy : "", std::memory_order_release);
}

const char *os_sys_root_get() { return g_root.load(std::memory_order_acquire); }

char *os_sys_root_path(const char *abs_path, char *out, size_t size) {
    if (str_sprintf_s(out, size, "%s%s", os_sys_root_get(), abs_path ? abs_path : "") >= (int)size) out[0] = 0;
    return out;
}
