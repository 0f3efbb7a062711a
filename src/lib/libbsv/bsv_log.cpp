// The log-channel hook, the hooks' slots, the "log" channel and its readers.
#include "libbsv/bsv_log.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_tag.h"
#include "libbsv/bsv_type.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_str.h"
#include "roreri/memory/rbuf.h"
#include "roreri/os/pl_assert.h"
#include "roreri/qexpr/qexpr.h"
#include "roreri/string/str_size.h"

// The text dropped from the front of source-file names in records.
#ifndef ZV_BSV_BUILD_PREFIX
#define ZV_BSV_BUILD_PREFIX "/build/zvdd/"
#endif
// bsv_log_hook compares this many characters and then skips them, so a prefix supplied by the
// build must have the same length. sizeof counts the closing zero, hence the minus one.
static_assert(sizeof(ZV_BSV_BUILD_PREFIX) - 1 == BSV_BUILD_PREFIX_LEN, "the build prefix has 12 characters");

// One consumer of a channel, owned by the bsv_log handle that opened it. Its address sits in the
// channel's readers array while it may receive records. It is deleted only after it has left the
// array and its pins are back to zero.
struct bsv_reader {
    rbuf_ctx *ring;
    // Null until the first bsv_reader_set_filter; without a filter every record reaches the ring.
    qexpr_ctx *filter;
    std::atomic<int> state;  // 1 receiving, 0 paused
    bsv_channel *channel;
    std::atomic<int> pins;  // writers using the reader outside the registry lock
};

// A named stream of records with a fixed set of reader slots. The names and layout are filled
// once, in register_log; afterwards only the slots and their count change.
struct bsv_channel {
    const char *name;
    const char *layout;
    int type;
    int big_endian;
    int block_size;
    int max_readers;
    // Changed with the registry lock held, but read without it, so that a log line with no readers
    // costs no locking.
    std::atomic<int> reader_count;
    // An array of max_readers slots, where null marks a free one; readers need not be contiguous.
    bsv_reader **readers;
    bsv_value *desc;  // read-only use: by-name reads store nothing
};

namespace {

// ---- held-back lines ----------------------------------------------------

struct held_line {
    // A log line made while this thread was inside a hook consumer, kept until the outermost
    // bsv_log_hook is done. file and func are kept as pointers, so they must stay valid until
    // then; the text is copied and cut at 511 characters.
    uint32_t level_flags;
    int line;
    const char *file;
    const char *func;
    char text[512];
};

// Room per thread; a fifth line held back in the same round is dropped.
constexpr int k_held = 4;
// Above zero while this thread runs consumers in bsv_log_hook. Being per thread, it and the held
// lines need no lock, and other threads go on logging normally.
thread_local int t_depth = 0;
thread_local int t_held_count = 0;
thread_local held_line t_held[k_held];

void flush_held()
{
    // The count is cleared before printing: should log2_printf lead back into bsv_log_hook, its
    // end would otherwise find the same lines waiting and flush them again.
    const int n = t_held_count;
    t_held_count = 0;
    for (int i = 0; i < n; i++)
        log2_printf(nullptr, t_held[i].level_flags, BSV_LOG_TAG, t_held[i].file, t_held[i].line, t_held[i].func,
                    "%s", t_held[i].text);
}

// ---- hook slots ------------------------------------------------------

struct hook_slot {
    // One replaceable callback with its argument. Callers take no lock: they announce themselves
    // in inflight, and whoever changes the slot empties fn first and then waits for inflight to
    // drain. set_mx only keeps two changers apart.
    std::atomic<bsv_hook_fn> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
    std::atomic<int> inflight{0};
    std::mutex set_mx;
};

hook_slot g_udp;
hook_slot g_record;

// Polls every 0.2 ms with no time limit, so the count must be one that other threads bring down. A
// thread that waits on a count it holds itself never returns.
void wait_idle(std::atomic<int> &count)
{
    while (count.load() != 0) {
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
    }
}

// When this returns, the old callback is no longer running and its ctx may be released. A callback
// must not set or clear its own slot, as its own call keeps inflight above zero.
void slot_set(hook_slot &s, bsv_hook_fn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(s.set_mx);
    s.fn.store(nullptr);
    wait_idle(s.inflight);
    // ctx goes in before fn, so a caller that sees the new fn also sees its ctx and never pairs it
    // with the old one.
    s.ctx.store(ctx);
    s.fn.store(fn);
}

// Empties the slot only if ctx is the one installed, so an owner that has since been replaced
// cannot remove its successor's hook; it gets -1. On 0 the callback has finished running.
int slot_clear(hook_slot &s, void *ctx)
{
    std::lock_guard<std::mutex> g(s.set_mx);
    if (s.ctx.load() != ctx)
        return -1;
    s.fn.store(nullptr);
    wait_idle(s.inflight);
    s.ctx.store(nullptr);
    return 0;
}

void slot_call(hook_slot &s, uint32_t level_flags, const void *data, int len)
{
    // Counted before fn is loaded. In the other order, slot_set could see zero and return while
    // this thread was about to call the old fn.
    s.inflight.fetch_add(1);
    bsv_hook_fn fn = s.fn.load();
    void *ctx = s.ctx.load();
    if (fn != nullptr)
        fn(level_flags, data, len, ctx);
    s.inflight.fetch_sub(1);
}

// Only a hint that spares packing a record nobody wants, so relaxed order is enough; slot_call
// loads fn again and copes with a slot emptied meanwhile.
bool slot_set_now(hook_slot &s)
{
    return s.fn.load(std::memory_order_relaxed) != nullptr;
}

// ---- registry --------------------------------------------------------

std::once_flag g_reg_once;
// Guards the reader slots of the channels. Null until register_log has run, which is why functions
// that may come earlier test it.
pl_mutex g_reg_mx = nullptr;
// Only the first entry is filled, by register_log; loops over the table skip the null ones.
bsv_channel *g_channels[BSV_LOG_MAX_CHANNELS];
bsv_channel g_log_channel;
std::atomic<bsv_channel *> g_log{nullptr};
std::atomic<int> g_reg_result{-1};

// Runs once under call_once. If an allocation fails, g_log stays null and g_reg_result stays -1
// for good, since call_once does not run it again.
void register_log()
{
    g_reg_mx = mutex_malloc();
    bsv_channel &c = g_log_channel;
    c.name = "log";
    c.layout = BSV_LAYOUT_LOG;
    c.type = BSV_TYPE_LOG;
    c.big_endian = 0;
    c.block_size = BSV_LOG_BLOCK;
    c.max_readers = BSV_LOG_MAX_READERS;
    c.readers = static_cast<bsv_reader **>(os_malloc0(sizeof(bsv_reader *) * BSV_LOG_MAX_READERS));
    c.desc = bsv_value_init(c.layout, c.big_endian);
    if (g_reg_mx == nullptr || c.readers == nullptr || c.desc == nullptr)
        return;
    g_channels[0] = &c;
    // Published last with release order: a thread that loads g_log with acquire and finds it set
    // also sees the filled channel and its table entry.
    g_log.store(&c, std::memory_order_release);
    g_reg_result.store(0);
}

// Takes no lock, as the table does not change after g_log is set; callers check g_log first.
bsv_channel *find_channel(const char *name)
{
    for (bsv_channel *c : g_channels)
        if (c != nullptr && strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

struct getter_arg {
    bsv_channel *channel;
    const void *record;
    int len;
};

// Callback by which a filter asks for a field of the record being written. It decodes with the
// channel's shared desc, which by-name reads leave unchanged, so several writers may use it at
// once.
int get_field(const char *name, value2 *out, void *user)
{
    const getter_arg *a = static_cast<const getter_arg *>(user);
    return bsv_value_get_by_name(a->channel->desc, a->record, a->len, name, out);
}

// Delivers a record to each receiving reader in two steps: pin the readers under the registry
// lock, then filter and write without it. Slow filters thus do not hold up opening, closing or
// other writers.
void channel_write(bsv_channel *c, const void *record, int len)
{
    if (c->reader_count.load() == 0)
        return;
    bsv_reader *pinned[BSV_LOG_MAX_READERS];
    int n = 0;
    mutex_lock(g_reg_mx);
    for (int i = 0; i < c->max_readers; i++) {
        bsv_reader *r = c->readers[i];
        if (r != nullptr && r->state.load() == 1) {
            // Pinned while still listed and under the lock. Since free_reader follows removal from
            // the array, no new pin can appear once it starts waiting.
            r->pins.fetch_add(1);
            pinned[n++] = r;
        }
    }
    mutex_unlock(g_reg_mx);
    getter_arg arg{c, record, len};
    for (int i = 0; i < n; i++) {
        bsv_reader *r = pinned[i];
        // bsv_reader_set_filter may store the pointer at the same moment, so it is loaded
        // atomically, once, and that copy is both tested and used.
        qexpr_ctx *filter = std::atomic_ref<qexpr_ctx *>(r->filter).load();
        if (filter == nullptr || qexpr_filter_drop(filter, get_field, &arg) == 0)
            rbuf_write(r->ring, record, static_cast<size_t>(len));
        r->pins.fetch_sub(1);
    }
}

// The reader must already be detached, or new pins could be taken during the wait. Waiting first
// keeps the ring and filter alive for writers still using them.
void free_reader(bsv_reader *r)
{
    wait_idle(r->pins);
    rbuf_exit(r->ring);
    if (r->filter != nullptr)
        qexpr_free(r->filter);
    delete r;
}

// Removes the reader from its channel; the registry lock is held.
void detach_locked(bsv_reader *r)
{
    bsv_channel *c = r->channel;
    for (int i = 0; i < c->max_readers; i++) {
        if (c->readers[i] == r) {
            c->readers[i] = nullptr;
            c->reader_count.fetch_sub(1);
        }
    }
}

// Builds a record in buf, which must hold BSV_LOG_BLOCK bytes, and returns its length or -1. The
// fixed part is 8 + 3 * 4 + 1 = 21 bytes, or 24 when wide; six strings follow. Field order must
// match fields_imp and the layout the record is read with.
int pack_imp(uint8_t *buf, bool wide, int level, const char *tag, const char *file, int line, const char *func,
             const char *msg)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
    const uint32_t usec = static_cast<uint32_t>(ts.tv_nsec / 1000);
    const uint32_t pid = static_cast<uint32_t>(pl_getpid());
    const uint32_t tid = pl_gettid();
    size_t pos = 0;
    // Integers are written byte by byte, lowest first, whatever the machine's order; this agrees
    // with big_endian = 0 in the channel.
    for (int i = 0; i < 8; i++)
        buf[pos++] = static_cast<uint8_t>(sec >> (8 * i));
    for (uint32_t v : {usec, pid, tid})
        for (int i = 0; i < 4; i++)
            buf[pos++] = static_cast<uint8_t>(v >> (8 * i));
    // The wide form puts fixed values here, 3 bytes in all, between the thread id and the level.
    if (wide) {
        buf[pos++] = 1;  // processor number, u16
        buf[pos++] = 0;
        buf[pos++] = 2;  // interrupt level
    }
    buf[pos++] = static_cast<uint8_t>(level);
    char tname[256];
    tname[0] = '\0';
    os_thread_name_get(tname, sizeof(tname));
    char line_text[16];
    snprintf(line_text, sizeof(line_text), "%d", line);
    // The strings share what is left of the block. Null arguments become empty strings because a
    // null pointer ends the argument list and would cut off the fields after it.
    const int64_t n = mem_cat_strs_trunc(buf + pos, BSV_LOG_BLOCK - pos, tag != nullptr ? tag : "", tname,
                                         file != nullptr ? file : "", line_text, func != nullptr ? func : "",
                                         msg != nullptr ? msg : "", static_cast<const char *>(nullptr));
    if (n < 0)
        return -1;
    return static_cast<int>(pos + static_cast<size_t>(n));
}

// Reverse of pack_imp: decodes all fields by index, then hands them out in order. wide must match
// both the record and desc, otherwise every field after the thread id is taken from the wrong
// index.
int fields_imp(const void *record, int len, bsv_value *desc, bsv_log_fields *out, bool wide)
{
    if (record == nullptr || desc == nullptr || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    // The wide form has 4 + 2 + 1 + 6 = 13 fields, the narrow one 11; the loop stops at 13 even if
    // desc has more.
    value2 v[13];
    const int count = bsv_value_get_count(desc);
    for (int i = 0; i < count && i < 13; i++)
        bsv_value_get(&v[i], desc, record, len, i);
    int i = 0;
    out->sec = v[i++].data.u64;
    out->usec = v[i++].data.u32;
    out->pid = v[i++].data.u32;
    out->tid = v[i++].data.u32;
    if (wide) {
        out->cpu_num = v[i++].data.u16;
        out->irql = v[i++].data.u8;
    }
    out->level = v[i++].data.u8;
    // Same order as the strings in pack_imp. A field that is not a string or has no text becomes
    // "", so callers can print these pointers unchecked.
    const char **strs[] = {&out->tag, &out->tid_name, &out->file, &out->line, &out->func, &out->msg};
    for (const char **s : strs)
        *s = v[i].type == VAL_TYPE_STR && v[i].data.str != nullptr ? v[i].data.str : "", i++;
    return 0;
}

} // namespace

// Logging for code that may itself run inside a hook consumer. There, printing at once could
// re-enter the consumers without end, so the line is held and flushed by the outermost
// bsv_log_hook; held and dropped lines both return 0.
int bsv_log_printf(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                   const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = 0;
    if (t_depth > 0) {
        // Inside the hook's consumers: held back until they have returned.
        if (t_held_count < k_held) {
            held_line &h = t_held[t_held_count++];
            h.level_flags = level_flags;
            h.file = file;
            h.line = line;
            h.func = func;
            vsnprintf(h.text, sizeof(h.text), fmt, ap);
        }
    } else {
        r = log2_vprintf(nullptr, level_flags, tag, file, line, func, fmt, ap);
    }
    va_end(ap);
    return r;
}

// This hook gets the record wrapped by bsv_net_pack, and only for lines flagged LOG_F_NET or
// LOG_F_RAW. It is also the one consumer still served during a crash.
void bsv_set_udp_hook(bsv_hook_fn fn, void *ctx)
{
    slot_set(g_udp, fn, ctx);
}

// This hook gets the bare packed record, whatever the line's flags, but nothing during a crash.
void bsv_set_record_hook(bsv_hook_fn fn, void *ctx)
{
    slot_set(g_record, fn, ctx);
}

// ctx must be the pointer given when the hook was set; see slot_clear.
int bsv_clear_udp_hook(void *ctx)
{
    return slot_clear(g_udp, ctx);
}

int bsv_clear_record_hook(void *ctx)
{
    return slot_clear(g_record, ctx);
}

// May be called repeatedly and from several threads: later calls return the first result, 0 or -1.
int bsv_reg_log()
{
    BSV_VERB("==>\n");
    std::call_once(g_reg_once, register_log);
    return g_reg_result.load();
}

// The type is a constant, returned whatever the outcome of the registration.
int bsv_reg_log_type()
{
    bsv_reg_log();
    return BSV_TYPE_LOG;
}

int bsv_log_pack(uint8_t *buf, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg)
{
    return pack_imp(buf, false, level, tag, file, line, func, msg);
}

int bsv_log_pack3(uint8_t *buf, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg)
{
    return pack_imp(buf, true, level, tag, file, line, func, msg);
}

int bsv_read_log_fields(const void *record, int len, bsv_value *desc, bsv_log_fields *out)
{
    return fields_imp(record, len, desc, out, false);
}

int bsv_log_fields3(const void *record, int len, bsv_value *desc, bsv_log_fields *out)
{
    return fields_imp(record, len, desc, out, true);
}

// Takes one finished log line, packs it once and passes it to the UDP hook, the record hook and
// the channel's readers, in that order, on the calling thread. Lines tagged bsv or net reach none
// of them.
int bsv_log_hook(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                 const char *msg)
{
    if (tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0))
        return 0;
    const bool crash = log2_crash_active() != 0;
    // The crash handler runs no once-initialisation and no allocation.
    if (!crash)
        bsv_reg_log();
    // In a crash the channel is left out, because writing to it takes the registry lock, which the
    // crashed thread may hold.
    bsv_channel *ch = crash ? nullptr : g_log.load(std::memory_order_acquire);
    const bool to_udp = (level_flags & (LOG_F_NET | LOG_F_RAW)) != 0 && slot_set_now(g_udp);
    const bool to_record = !crash && slot_set_now(g_record);
    const bool to_channel = ch != nullptr && ch->reader_count.load() > 0;
    if (!to_udp && !to_record && !to_channel)
        return 0;
    // For example, "/build/zvdd/src/a.cpp" is recorded as "src/a.cpp"; other paths stay whole.
    if (file != nullptr && strncmp(file, ZV_BSV_BUILD_PREFIX, BSV_BUILD_PREFIX_LEN) == 0)
        file += BSV_BUILD_PREFIX_LEN;
    uint8_t rec[BSV_LOG_BLOCK];
    const int n = bsv_log_pack(rec, static_cast<int>(level_flags & LOG_LEVEL_MASK), tag, file, line, func, msg);
    if (n <= 0)
        return 0;
    // From here until the decrement, bsv_log_printf on this thread holds its lines back, so no
    // path between the two may return early.
    t_depth++;
    if (to_udp) {
        uint8_t pkt[BSV_NET_MAX];
        const int plen = bsv_net_pack(pkt, 0, rec, n);
        if (plen > 0)
            slot_call(g_udp, level_flags, pkt, plen);
    }
    if (to_record)
        slot_call(g_record, level_flags, rec, n);
    if (to_channel)
        channel_write(ch, rec, n);
    t_depth--;
    // Only the outermost call flushes; with a nested call the depth is still above zero here.
    if (!crash && t_depth == 0 && t_held_count > 0)
        flush_held();
    return 0;
}

bsv_log *bsv_open_log()
{
    return bsv_open_log_name("log");
}

// The name is a channel name with optional settings: "log?bsv_rbuf_size=4096&x=1" gives channel
// "log" and size text "4096". The channel must be registered beforehand, as opening does not do
// it. Returns null on failure.
bsv_log *bsv_open_log_name(const char *name)
{
    bsv_log *h = static_cast<bsv_log *>(os_malloc0(sizeof(bsv_log)));
    if (h == nullptr)
        return nullptr;
    char chname[256];
    chname[0] = '\0';
    sscanf(name != nullptr ? name : "", "%255[^?]", chname);
    // Ring size of 1 MiB, used when the setting is missing or parses to zero.
    uint64_t ring = 1 << 20;
    const char *q = name != nullptr ? strchr(name, '?') : nullptr;
    if (q != nullptr) {
        const char *key = strstr(q, "bsv_rbuf_size=");
        if (key != nullptr) {
            char val[64];
            val[0] = '\0';
            sscanf(key + strlen("bsv_rbuf_size="), "%63[^&]", val);
            ring = str_parse_size(val);
            if (ring == 0)
                ring = 1 << 20;
        }
    }
    const char *error = nullptr;
    bsv_channel *c = nullptr;
    bsv_reader *r = nullptr;
    if (g_log.load(std::memory_order_acquire) == nullptr || (c = find_channel(chname)) == nullptr) {
        error = "name does not exist";
    } else {
        r = new (std::nothrow) bsv_reader();
        if (r != nullptr)
            r->ring = rbuf_init(static_cast<size_t>(ring), static_cast<size_t>(c->block_size));
        if (r == nullptr || r->ring == nullptr) {
            error = "memory allocation failed";
        } else {
            // The reader is completed before it enters a slot, since writers may pick it up as
            // soon as the lock is released.
            r->channel = c;
            r->state.store(1);
            mutex_lock(g_reg_mx);
            int slot = -1;
            for (int i = 0; i < c->max_readers && slot < 0; i++)
                if (c->readers[i] == nullptr)
                    slot = i;
            if (slot >= 0) {
                c->readers[slot] = r;
                c->reader_count.fetch_add(1);
            }
            mutex_unlock(g_reg_mx);
            if (slot < 0)
                error = "no free reader slot";
        }
    }
    // A reader that gets here was never listed, so no writer can have pinned it and it is deleted
    // without waiting.
    if (error != nullptr) {
        if (r != nullptr) {
            rbuf_exit(r->ring);
            delete r;
        }
        os_free(h);
        BSV_ERR("bsv_open(%s), error: %s\n", chname, error);
        return nullptr;
    }
    h->reader = r;
    h->desc = bsv_value_init(c->layout, c->big_endian);
    if (h->desc == nullptr) {
        BSV_ERR("bsv_value_init(%s) [%s], failed\n", chname, c->layout);
        bsv_close_log(h);
        return nullptr;
    }
    return h;
}

// Accepts null. The stored reader address is only compared until it is found in a slot, since it
// may point to freed memory. Waiting for writers happens after the unlock, so other channel work
// goes on.
int bsv_close_log(bsv_log *h)
{
    if (h == nullptr)
        return 0;
    // bsv_exit may have freed the reader already: only a listed one is used.
    if (h->reader != nullptr && g_reg_mx != nullptr) {
        mutex_lock(g_reg_mx);
        bool listed = false;
        for (bsv_channel *c : g_channels)
            for (int i = 0; c != nullptr && i < c->max_readers; i++)
                listed = listed || c->readers[i] == h->reader;
        if (listed)
            detach_locked(h->reader);
        mutex_unlock(g_reg_mx);
        if (listed)
            free_reader(h->reader);
    }
    bsv_value_exit(h->desc);
    os_free(h);
    return 0;
}

// Returns the length of the next record with *out pointing into h->buf, so the record lasts only
// until a later call refills that buffer. A result below 1 means no record; *out is then
// untouched.
int bsv_read_raw_log(bsv_log *h, const uint8_t **out)
{
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, h!=NULL, -1);
    // clang-format on
    if (bsv_reader_is_registered(h) != 0)
        return -1;
    // One rbuf_read can bring several blocks; they are handed out one per call, and the ring is
    // read again only when all are used up.
    if (h->pos >= h->len) {
        h->pos = h->len = 0;
        const int64_t got = rbuf_read(h->reader->ring, h->buf, sizeof(h->buf));
        if (got < 1)
            return static_cast<int>(got);
        h->len = static_cast<size_t>(got);
    }
    rbuf_cursor cur{h->buf, h->len, h->pos};
    size_t n = 0;
    const char *p = rbuf_block_next(&cur, &n);
    if (p == nullptr) {
        // No further block can be cut from the buffer, so the rest is discarded and the next call
        // refills it.
        h->pos = h->len;
        return 0;
    }
    h->pos = cur.pos;
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, n!=0, -1);
    // clang-format on
    *out = reinterpret_cast<const uint8_t *>(p);
    return static_cast<int>(n);
}

// Formats the next record in local time with milliseconds, e.g. usec 123456 prints as .123.
// Results of 0 or below from bsv_read_raw_log are passed on.
int bsv_read_log(bsv_log *h, int *level, char *buf, size_t size)
{
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, h!=NULL, -1);
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, level!=NULL, -1);
    // clang-format on
    const uint8_t *rec = nullptr;
    const int n = bsv_read_raw_log(h, &rec);
    if (n <= 0)
        return n;
    bsv_log_fields f;
    bsv_read_log_fields(rec, n, h->desc, &f);
    *level = f.level;
    const time_t sec = static_cast<time_t>(f.sec);
    struct tm tm;
    localtime_r(&sec, &tm);
    const int len = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                             static_cast<int>(f.usec / 1000), log2_level_to_upper(f.level), static_cast<int>(f.pid),
                             f.tid_name, f.tag, f.func, f.msg);
    if (len < 0)
        return -1;
    // snprintf reports the untruncated length; a 250-character line in a buffer of 100 therefore
    // returns 99, what was really stored.
    return static_cast<size_t>(len) < size ? len : static_cast<int>(size) - 1;
}

// Creates the filter on first use and keeps the same object for later rule texts, since writers
// may be holding the pointer. It is freed with the reader.
int bsv_reader_set_filter(bsv_log *h, const char *rules)
{
    // A reader freed by bsv_exit is no longer listed.
    if (bsv_reader_is_registered(h) != 0)
        return -1;
    bsv_reader *r = h->reader;
    if (r->filter == nullptr) {
        qexpr_ctx *q = qexpr_new(nullptr);
        if (q == nullptr)
            return -1;
        // Writers read the pointer while pinned; it is set once.
        std::atomic_ref<qexpr_ctx *>(r->filter).store(q);
    }
    char err[QEXPR_ERRBUF_SIZE];
    err[0] = '\0';
    return qexpr_load_str(r->filter, rules != nullptr ? rules : "", err);
}

// New records skip the reader until resumed, and are not made up later; those already in the ring
// stay readable. A writer that has already pinned it may still add one.
int bsv_reader_pause(bsv_log *h)
{
    // A reader freed by bsv_exit is no longer listed.
    if (bsv_reader_is_registered(h) != 0)
        return -1;
    h->reader->state.store(0);
    return 0;
}

int bsv_reader_resume(bsv_log *h)
{
    // A reader freed by bsv_exit is no longer listed.
    if (bsv_reader_is_registered(h) != 0)
        return -1;
    h->reader->state.store(1);
    return 0;
}

// Returns the ring's counters as key=value lines in a buffer from os_malloc that passes to the
// caller, or null on failure. The first snprintf only measures, the second fills.
char *bsv_reader_stat_text(bsv_log *h)
{
    // A reader freed by bsv_exit is no longer listed.
    if (bsv_reader_is_registered(h) != 0)
        return nullptr;
    rbuf_stat st;
    if (rbuf_get_stat(h->reader->ring, &st) != 0)
        return nullptr;
    const char *fmt = "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\nread_count=%lli\n"
                      "drop_count=%lli\n";
    auto ll = [](uint64_t v) { return static_cast<long long>(v); };
    const int n = snprintf(nullptr, 0, fmt, ll(st.write_bytes), ll(st.read_bytes), ll(st.drop_bytes),
                           ll(st.write_count), ll(st.read_calls), ll(st.drop_count));
    char *out = static_cast<char *>(os_malloc(static_cast<size_t>(n) + 1));
    if (out != nullptr)
        snprintf(out, static_cast<size_t>(n) + 1, fmt, ll(st.write_bytes), ll(st.read_bytes), ll(st.drop_bytes),
                 ll(st.write_count), ll(st.read_calls), ll(st.drop_count));
    return out;
}

// Returns 0 when listed and -1 when not, so callers test for non-zero. It compares addresses
// without touching the reader, which may be freed.
int bsv_reader_is_registered(bsv_log *h)
{
    if (h == nullptr || h->reader == nullptr || g_reg_mx == nullptr)
        return -1;
    int r = -1;
    mutex_lock(g_reg_mx);
    for (bsv_channel *c : g_channels)
        for (int i = 0; c != nullptr && i < c->max_readers; i++)
            if (c->readers[i] == h->reader)
                r = 0;
    mutex_unlock(g_reg_mx);
    return r;
}

// Frees all readers but leaves the channel registered, so new ones can be opened. Handles still
// have to go through bsv_close_log, which finds their reader unlisted and frees the rest.
int bsv_exit()
{
    if (g_log.load(std::memory_order_acquire) == nullptr)
        return 0;
    mutex_lock(g_reg_mx);
    for (bsv_channel *c : g_channels) {
        for (int i = 0; c != nullptr && i < c->max_readers; i++) {
            bsv_reader *r = c->readers[i];
            if (r != nullptr) {
                detach_locked(r);
                // Waits for pins with the lock held; this can finish because writers drop their
                // pins without taking the lock.
                free_reader(r);
            }
        }
    }
    mutex_unlock(g_reg_mx);
    return 0;
}
