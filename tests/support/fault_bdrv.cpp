// The fault-injecting test driver; see fault_bdrv.h.
#include "fault_bdrv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_url.h"

namespace {

// The handle holding these comes zeroed from os_malloc0 with no constructor run, so each default
// here must stay equal to zero bytes. A range with on false never hits.
struct fault_range {
    uint64_t off = 0;
    uint64_t len = 0;
    int32_t code = 0;
    int32_t opens = 0;  // 0: every open
    bool on = false;
};

// Released with os_free and no destructor call, so members must stay plain data. It owns inner,
// which fault_close closes.
struct fault_handle {
    bd_dev *inner;
    char id[128];
    char trace[4096];
    // Number of this open under its id, fixed at open time; the OPENS limits compare against it.
    int32_t open_no;
    fault_range rerr[2];
    fault_range werr;
    bool short_on;
    uint64_t short_at;
    int32_t short_once;
    int32_t short_opens;
    bool end_on;
    uint64_t end_at;
    bool wshort_on;
    uint64_t wshort_at;
    bool wdelay_on;
    uint64_t wdelay_at;
    uint32_t wdelay_ms;
    bool hold_on;
    uint64_t hold_at;
};

// Kept outside the handles so that the counts survive a close and reopen. The lock guards both
// maps.
struct fault_state {
    std::mutex lock;
    std::map<std::string, int> opens;
    std::map<std::string, int> shorts_done;
};

// Process-wide and never destroyed: a crit line may end the process from
// any thread.
fault_state &state()
{
    static fault_state *s = new fault_state;
    return *s;
}

void trace_line(const fault_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Opens, appends and closes for each line, so a line is already in the file if the process is
// killed right after. Failures to trace are silent and leave the request's result alone.
void trace_line(const fault_handle *h, const char *fmt, ...)
{
    if (h->trace[0] == '\0') return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    int fd = ::open(h->trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // vsnprintf returns the length it wanted, not what it stored: a 600-character line is written
    // as its first 511 bytes, without the newline.
    ssize_t w = ::write(fd, line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
    (void)w;
    ::close(fd);
}

// OFF and LEN are required. "4096:512" gives code -250 on every open, while "4096" alone leaves
// the range off.
fault_range parse_range(const char *path, const char *key)
{
    fault_range r;
    char v[256];
    url_get_query(path, key, "", v, sizeof(v));
    if (v[0] == '\0') return r;
    unsigned long long off = 0, len = 0;
    int code = -250, opens = 0;
    int n = sscanf(v, "%llu:%llu:%d:%d", &off, &len, &code, &opens);
    if (n < 2) return r;
    r.off = off;
    r.len = len;
    r.code = code;
    r.opens = opens;
    r.on = true;
    return r;
}

// Overlap of two half-open ranges. With 4096:512, a read of 96 bytes at 4000 ends at 4096 and
// misses; 97 bytes hit. With OPENS 1, the second open no longer fails, which lets a test recover
// by reopening.
bool hits(const fault_range &r, int32_t open_no, uint64_t off, uint32_t len)
{
    if (!r.on || len == 0) return false;
    if (r.opens > 0 && open_no > r.opens) return false;
    return off < r.off + r.len && r.off < off + len;
}

bool open_fails(const char *path, int n)
{
    char v[256];
    url_get_query(path, "fail_open", "", v, sizeof(v));
    for (char *p = v; *p != '\0';) {
        char *end = nullptr;
        long k = strtol(p, &end, 10);
        // No number was consumed, so going on would loop forever; the rest of the list is ignored.
        if (end == p) break;
        if (k == n) return true;
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}

// The result goes to a %s format, so a code without text needs the fallback.
const char *code_text(int32_t code)
{
    const char *t = verr2str(code);
    return t != nullptr ? t : "fault";
}

int fault_probe(const char *path, uint32_t, void *)
{
    if (url_get_proto_type(path) != URL_PROTO_DEV) return -1;
    char host[URL_PART_SIZE];
    if (url_get_host(path, host) != 0) return -1;
    return strcmp(host, "fault_disk") == 0 ? 0 : -1;
}

// The open is numbered before anything can fail, so a failed open uses up its number: with
// fail_open=1 the retry is number 2 and goes on. After a failure past the allocation, h is freed
// here, since no handle is returned.
void *fault_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    auto *h = static_cast<fault_handle *>(os_malloc0(sizeof(fault_handle)));
    if (h == nullptr) {
        ERRP_SET(&dev->err, -12, "Memory allocation failed.");
        return nullptr;
    }
    url_get_query(path, "id", "fault", h->id, sizeof(h->id));
    url_get_query(path, "trace", "", h->trace, sizeof(h->trace));
    {
        fault_state &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        h->open_no = ++s.opens[h->id];
    }
    if (open_fails(path, h->open_no)) {
        trace_line(h, "open %s %d fail\n", h->id, h->open_no);
        ERRP_SET(&dev->err, -252, "Device i/o: Not ready.");
        os_free(h);
        return nullptr;
    }
    char file[4096];
    url_get_query(path, "file", "", file, sizeof(file));
    if (file[0] == '\0') {
        ERRP_SET(&dev->err, -2, "Invalid parameter.");
        os_free(h);
        return nullptr;
    }
    // A failed bd_open2s leaves no inner device to read the error from, so it is collected here
    // and copied to dev.
    pl_err err = {};
    h->inner = bd_open2s(file, args->oflag & ~BD_O_IMAGE, nullptr, &err);
    if (h->inner == nullptr) {
        errp_cpy(&dev->err, &err);
        os_free(h);
        return nullptr;
    }
    h->rerr[0] = parse_range(path, "rerr");
    h->rerr[1] = parse_range(path, "rerr2");
    h->werr = parse_range(path, "werr");
    char v[256];
    url_get_query(path, "short", "", v, sizeof(v));
    if (v[0] != '\0') {
        unsigned long long at = 0;
        int once = 0, opens = 0;
        if (sscanf(v, "%llu:%d:%d", &at, &once, &opens) >= 1) {
            h->short_on = true;
            h->short_at = at;
            h->short_once = once;
            h->short_opens = opens;
        }
    }
    url_get_query(path, "end", "", v, sizeof(v));
    if (v[0] != '\0') {
        h->end_on = true;
        h->end_at = strtoull(v, nullptr, 10);
    }
    url_get_query(path, "wshort", "", v, sizeof(v));
    if (v[0] != '\0') {
        h->wshort_on = true;
        h->wshort_at = strtoull(v, nullptr, 10);
    }
    url_get_query(path, "wdelay", "", v, sizeof(v));
    if (v[0] != '\0') {
        unsigned long long at = 0;
        unsigned ms = 0;
        if (sscanf(v, "%llu:%u", &at, &ms) == 2) {
            h->wdelay_on = true;
            h->wdelay_at = at;
            h->wdelay_ms = ms;
        }
    }
    url_get_query(path, "hold", "", v, sizeof(v));
    if (v[0] != '\0') {
        h->hold_on = true;
        h->hold_at = strtoull(v, nullptr, 10);
    }
    // The full size of the backing file, even when end= cuts the data earlier.
    dev->fsize = h->inner->fsize;
    if (dev->sector_size == 0) dev->sector_size = h->inner->sector_size;
    // Faults are matched against off, so requests must carry absolute offsets.
    dev->keep_pos = 0;
    trace_line(h, "open %s %d ok\n", h->id, h->open_no);
    return h;
}

int fault_close(void *handle)
{
    auto *h = static_cast<fault_handle *>(handle);
    int r = bd_close(h->inner);
    os_free(h);
    return r < 0 ? -1 : 0;
}

// Checks run in a fixed order: hold, then the failing ranges, then the end and short cuts, and
// what remains is read from the backing file. The trace records the requested length, not the cut
// one.
int32_t fault_read(bd_dev *dev, void *handle, uint64_t off, void *buf, uint32_t len)
{
    auto *h = static_cast<fault_handle *>(handle);
    if (h->hold_on && off + len > h->hold_at) {
        // Cleared before the wait, so the hold fires once per handle; a reopened device holds
        // again.
        h->hold_on = false;
        trace_line(h, "hold %s %d %" PRIu64 "\n", h->id, h->open_no, h->hold_at);
        for (int i = 0; i < 1200; i++) usleep(100000);
        ERRP_SET(&dev->err, -252, "Device i/o: Not ready.");
        return -1;
    }
    for (const fault_range &r : h->rerr) {
        if (hits(r, h->open_no, off, len)) {
            trace_line(h, "read %s %d %" PRIu64 " %u %d\n", h->id, h->open_no, off, len, r.code);
            ERRP_SET(&dev->err, r.code, "%s", code_text(r.code));
            return -1;
        }
    }
    uint32_t n = len;
    // With end=1000, 200 bytes at 900 become 100, and a read at 1000 returns 0.
    if (h->end_on) n = off >= h->end_at ? 0 : (h->end_at - off < n ? static_cast<uint32_t>(h->end_at - off) : n);
    // Works on the length already cut by end. Because off lies before short_at, at least one byte
    // is still requested, so the cut itself never looks like the end of the data.
    if (h->short_on && off < h->short_at && off + n > h->short_at &&
        (h->short_opens == 0 || h->open_no <= h->short_opens)) {
        bool cut = true;
        if (h->short_once) {
            fault_state &s = state();
            std::lock_guard<std::mutex> g(s.lock);
            // Counted per id across handles; only the read that finds 0 is cut. Reads beyond the
            // OPENS limit don't get here and can't use it up.
            cut = s.shorts_done[h->id]++ == 0;
        }
        if (cut) n = static_cast<uint32_t>(h->short_at - off);
    }
    int32_t got = n == 0 ? 0 : bd_pread(h->inner, buf, n, off);
    if (got < 0) errp_cpy(&dev->err, &h->inner->err);
    trace_line(h, "read %s %d %" PRIu64 " %u %d\n", h->id, h->open_no, off, len, got);
    return got;
}

// A write that hits werr fails before any delay and leaves the backing file untouched. Otherwise
// the delay comes first, then the wshort cut.
int32_t fault_write(bd_dev *dev, void *handle, uint64_t off, const void *buf, uint32_t len)
{
    auto *h = static_cast<fault_handle *>(handle);
    if (hits(h->werr, h->open_no, off, len)) {
        trace_line(h, "write %s %d %" PRIu64 " %u %d\n", h->id, h->open_no, off, len, h->werr.code);
        ERRP_SET(&dev->err, h->werr.code, "%s", code_text(h->werr.code));
        return -1;
    }
    if (h->wdelay_on && off <= h->wdelay_at && h->wdelay_at < off + len) {
        trace_line(h, "wdelay %s %d %" PRIu64 " %u\n", h->id, h->open_no, off, len);
        // Split for nanosleep, whose nanoseconds must stay below one second: 2500 ms is 2 s and
        // 500000000 ns.
        timespec left = {static_cast<time_t>(h->wdelay_ms / 1000),
                         static_cast<long>(h->wdelay_ms % 1000) * 1000000};
        // An interrupted sleep stores the remaining time in left, so the loop resumes instead of
        // starting over.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    uint32_t n = len;
    if (h->wshort_on && off < h->wshort_at && off + n > h->wshort_at) n = static_cast<uint32_t>(h->wshort_at - off);
    int32_t w = bd_pwrite(h->inner, const_cast<void *>(buf), n, off);
    if (w < 0) errp_cpy(&dev->err, &h->inner->err);
    trace_line(h, "write %s %d %" PRIu64 " %u %d\n", h->id, h->open_no, off, len, w);
    return w;
}

int64_t fault_size(bd_dev *dev, void *handle)
{
    auto *h = static_cast<fault_handle *>(handle);
    int64_t n = bd_size(h->inner);
    if (n < 0) errp_cpy(&dev->err, &h->inner->err);
    return n;
}

// Forwarded unchanged; the inner error is copied because the caller's device is dev, not inner.
int32_t fault_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len)
{
    auto *h = static_cast<fault_handle *>(handle);
    int32_t r = bd_ioctl(h->inner, cmd, arg, arg_len);
    if (r < 0) errp_cpy(&dev->err, &h->inner->err);
    return r;
}

}  // namespace

// Returns the same static object on each call; slots not assigned here stay null.
bd_drv *fault_bdrv_desc()
{
    static const char *const keys[] = {"file", "id",   "trace", "fail_open", "rerr", "rerr2",
                                       "werr", "short", "end",  "wshort",    nullptr};
    static bd_drv d = {};
    d.keys = keys;
    d.type = FAULT_BDRV_TYPE;
    d.name = "fault";
    d.probe = fault_probe;
    d.open = fault_open;
    d.close = fault_close;
    d.read = fault_read;
    d.write = fault_write;
    d.size = fault_size;
    d.ioctl = fault_ioctl;
    return &d;
}

void fault_bdrv_register()
{
    static std::once_flag once;
    // Runs on each call, before the registration that happens once.
    bd_init();
    std::call_once(once, [] { bd_register_builtin(fault_bdrv_desc()); });
}

int fault_bdrv_opens(const char *id)
{
    fault_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // find, not [], so that asking about an unknown id adds no entry. Failed opens are included in
    // the count.
    auto it = s.opens.find(id);
    return it == s.opens.end() ? 0 : it->second;
}
