// Root prefix of the system files.
#include "roreri/os/os_sys_root.h"

#include <atomic>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"

namespace {
const char k_empty[] = "";
std::atomic<const char *> g_root{k_empty};
}  // namespace

// The prefix changes only while no other thread reads it (start-up, tests),
// so the old copy can go at once.
void os_sys_root_set(const char *prefix) {
    const char *copy = (prefix && *prefix) ? os_strdup(prefix) : nullptr;
    const char *old = g_root.exchange(copy ? copy : k_empty, std::memory_order_acq_rel);
    if (old != k_empty) os_free(const_cast<char *>(old));
}

const char *os_sys_root_get() { return g_root.load(std::memory_order_acquire); }

char *os_sys_root_path(const char *abs_path, char *out, size_t size) {
    if (str_sprintf_s(out, size, "%s%s", os_sys_root_get(), abs_path ? abs_path : "") >= (int)size) out[0] = 0;
    return out;
}
