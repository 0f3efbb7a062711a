// Thread-name registry: a label per kernel thread id, for log lines.  The
// table is private to this file, allocated through os_malloc, and touched
// only under the registry mutex.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"

namespace {

struct name_entry {
    uint32_t tid;
    char *label;  // owned copy
};

struct name_table {
    name_entry *items;
    size_t count;
    size_t capacity;
};

enum { REG_NONE = 0, REG_STARTING_OR_FAILED = 1, REG_READY = 2 };

// Process-wide and never destroyed by a static destructor.
std::atomic<int> g_state{REG_NONE};
std::atomic<pl_mutex> g_mutex{nullptr};
std::atomic<name_table *> g_table{nullptr};
std::once_flag g_once;

name_table *table_new()
{
    return static_cast<name_table *>(os_malloc0(sizeof(name_table)));
}

void table_free(name_table *t)
{
    if (t == nullptr)
        return;
    for (size_t i = 0; i < t->count; i++)
        os_free(t->items[i].label);
    os_free(t->items);
    os_free(t);
}

name_entry *table_find(name_table *t, uint32_t tid)
{
    for (size_t i = 0; i < t->count; i++) {
        if (t->items[i].tid == tid)
            return &t->items[i];
    }
    return nullptr;
}

int table_put(name_table *t, uint32_t tid, const char *label)
{
    char *copy = os_strdup(label);
    if (copy == nullptr)
        return -1;
    name_entry *e = table_find(t, tid);
    if (e != nullptr) {
        os_free(e->label);
        e->label = copy;
        return 0;
    }
    if (t->count == t->capacity) {
        size_t cap = t->capacity == 0 ? 16 : t->capacity * 2;
        void *p = os_realloc(t->items, cap * sizeof(name_entry));
        if (p == nullptr) {
            os_free(copy);
            return -1;
        }
        t->items = static_cast<name_entry *>(p);
        t->capacity = cap;
    }
    t->items[t->count++] = {tid, copy};
    return 0;
}

void table_del(name_table *t, uint32_t tid)
{
    name_entry *e = table_find(t, tid);
    if (e == nullptr)
        return;
    os_free(e->label);
    *e = t->items[--t->count];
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
    name_table *t = table_new();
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
    if (g_state.load() != REG_NONE)
        return 0;
    std::call_once(g_once, registry_start);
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

    if (g_state.load() == REG_NONE)
        os_thread_name_init();
    if (g_state.load() != REG_READY)
        return -1;
    int r = -1;
    pl_mutex m = g_mutex.load();
    if (mutex_lock(m)) {
        name_table *t = g_table.load();
        if (t != nullptr)
            r = table_put(t, pl_gettid(), label);
        mutex_unlock(m);
    }
    return r;
}

char *os_thread_name_get(char *buf, size_t size)
{
    unsigned long long tid = pl_gettid();
    if (g_state.load() == REG_NONE)
        os_thread_name_init();
    if (g_state.load() == REG_READY) {
        // The label is copied under the lock and formatted after it: a
        // formatter overflow logs, and the log line asks for this label.
        char label[64];
        bool found = false;
        pl_mutex m = g_mutex.load();
        if (mutex_lock(m)) {
            name_table *t = g_table.load();
            name_entry *e = t == nullptr ? nullptr : table_find(t, static_cast<uint32_t>(tid));
            if (e != nullptr) {
                str_safecopy_trunc(label, sizeof(label), e->label);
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
        name_table *t = g_table.load();
        if (t != nullptr)
            table_del(t, pl_gettid());
        mutex_unlock(m);
    }
    return 0;
}

void os_thread_name_exit()
{
    pl_mutex m = g_mutex.exchange(nullptr);
    name_table *t = g_table.exchange(nullptr);
    table_free(t);
    mutex_free(m);
}
