// Thread-name registry: a label per kernel thread id, for log lines, kept in
// a dictionary map touched only under the registry mutex.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "roreri/basic/pl_map.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"

namespace {

enum { REG_NONE = 0, REG_STARTING_OR_FAILED = 1, REG_READY = 2 };

// Kernel thread id (a value key) -> the map's own copy of the label; no lock
// of its own: touched only under the registry mutex.
constexpr uint32_t REG_MAP_FLAGS = 0x104;

// Process-wide and never destroyed by a static destructor.
std::atomic<int> g_state{REG_NONE};
std::atomic<pl_mutex> g_mutex{nullptr};
std::atomic<pl_map *> g_table{nullptr};
std::once_flag g_once;

const void *tid_key(uint64_t tid)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(tid));
}

const char *table_find(pl_map *t, uint64_t tid)
{
    return static_cast<const char *>(pl_map_find_nolock(t, tid_key(tid)));
}

void registry_start()
{
    g_state.store(REG_STARTING_OR_FAILED);
    pl_mutex m = mutex_malloc();
    if (m == nullptr) {
        PAL_ERR("mutex_malloc filed\n");
        return;
    }
    g_mutex.store(m);
    pl_map *t = pl_map_new_dict(REG_MAP_FLAGS);
    if (t == nullptr) {
        PAL_ERR("pl_map_new filed\n");
        return;
    }
    g_table.store(t);
    g_state.store(REG_READY);
}

}  // namespace

int os_thread_name_init()
{
    if (g_state.load() == REG_READY)
        return 0;
    // Callers that meet a start in progress wait for it; a start that failed
    // is never run again, and later calls return 0 as for a started registry.
    bool ran = false;
    std::call_once(g_once, [&ran] {
        ran = true;
        registry_start();
    });
    if (!ran)
        return 0;
    return g_state.load() == REG_READY ? 0 : -1;
}

int os_thread_name_set(const char *name)
{
    // Like-named threads get different labels from the time they register.
    os_timespec now;
    os_get_realtime(&now);
    unsigned char rec[16] = {};
    for (int i = 0; i < 8; i++)
        rec[i] = static_cast<unsigned char>(static_cast<uint64_t>(now.sec) >> (8 * i));
    for (int i = 0; i < 4; i++)
        rec[8 + i] = static_cast<unsigned char>(now.nsec >> (8 * i));
    char label[64];
    str_sprintf_s(label, sizeof(label), "%s_%04x", name, static_cast<unsigned>(hash_crc16(rec, sizeof(rec), 0)));

    if (g_state.load() != REG_READY)
        os_thread_name_init();
    if (g_state.load() != REG_READY)
        return -1;
    int r = -1;
    pl_mutex m = g_mutex.load();
    if (mutex_lock(m)) {
        pl_map *t = g_table.load();
        if (t != nullptr)
            r = pl_map_set(t, tid_key(pl_gettid()), label);
        mutex_unlock(m);
    }
    return r;
}

char *os_thread_name_get(char *buf, size_t size)
{
    unsigned long long tid = pl_gettid();
    if (g_state.load() != REG_READY)
        os_thread_name_init();
    if (g_state.load() == REG_READY) {
        // The label is copied under the lock and formatted after it: a
        // formatter overflow logs, and the log line asks for this label.
        char label[64];
        bool found = false;
        pl_mutex m = g_mutex.load();
        if (mutex_lock(m)) {
            pl_map *t = g_table.load();
            const char *e = t == nullptr ? nullptr : table_find(t, tid);
            if (e != nullptr) {
                str_safecopy_trunc(label, sizeof(label), e);
                found = true;
            }
            mutex_unlock(m);
        }
        if (found) {
            str_sprintf_s(buf, size, "%s_%llu", label, tid);
            return buf;
        }
    }
    str_sprintf_s(buf, size, "%llu", tid);
    return buf;
}

int os_thread_name_del()
{
    pl_mutex m = g_mutex.load();
    if (g_table.load() != nullptr && mutex_lock(m)) {
        pl_map *t = g_table.load();
        if (t != nullptr)
            pl_map_del(t, tid_key(pl_gettid()));
        mutex_unlock(m);
    }
    return 0;
}

void os_thread_name_exit()
{
    pl_mutex m = g_mutex.exchange(nullptr);
    pl_map *t = g_table.exchange(nullptr);
    pl_map_free(t);
    mutex_free(m);
}
