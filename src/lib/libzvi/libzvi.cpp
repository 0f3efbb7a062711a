// zvi images: opening by descriptor or by the query key "wcache", and the
// pass-through to the image type.
#include "libzvi/libzvi.h"

#include <cstring>

#include "libconf/conf.h"
#include "libzvi/fcache.h"
#include "libzvi/zvi_log.h"
#include "libzvi/zvi_text.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

namespace {

// What zvi_open hands out as an opaque pointer. The type that opened the instance travels with it,
// so I/O and close go to the same set of functions even if g_type is changed later.
struct zvi_handle {
    const zvi_type *type;
    void *inst;
};

// NULL until zvi_init runs; zvi_open and open_params then fall back to libfcache_type().
const zvi_type *g_type = nullptr;

// Write caches being opened on this thread: a source that is itself a
// write cache opens the next level.
thread_local int t_depth = 0;

// Holds one level for a scope, so each later return from zvi_open gives it back. A copy would
// decrement twice, hence no copying.
struct depth_guard {
    depth_guard() { ++t_depth; }
    ~depth_guard() { --t_depth; }
    depth_guard(const depth_guard &) = delete;
    depth_guard &operator=(const depth_guard &) = delete;
};

// These wrappers give the libfcache functions the void * signatures of zvi_type. The instance they
// take must be one that fcache_open returned.
void *fcache_open(const zvi_open_param *p)
{
    return libfcache_open(p);
}
int fcache_close(void *i)
{
    return libfcache_close(static_cast<fcache_ctx *>(i));
}
uint64_t fcache_size(void *i)
{
    return libfcache_get_size(static_cast<fcache_ctx *>(i));
}
uint32_t fcache_sector_size(void *i)
{
    return libfcache_get_sector_size(static_cast<fcache_ctx *>(i));
}
int64_t fcache_pread(void *i, void *buf, uint32_t len, uint64_t off)
{
    return libfcache_pread(static_cast<fcache_ctx *>(i), buf, len, off);
}
int64_t fcache_pwrite(void *i, const void *buf, uint32_t len, uint64_t off)
{
    return libfcache_pwrite(static_cast<fcache_ctx *>(i), buf, len, off);
}
int fcache_sync(void *i)
{
    return libfcache_sync(static_cast<fcache_ctx *>(i));
}

// Filled by position, so the order must follow the members of zvi_type. The name is what a
// descriptor's "type" has to equal.
constexpr zvi_type k_fcache_type = {"cache_wfile", fcache_open,   fcache_close, fcache_size,
                                    fcache_sector_size, fcache_pread, fcache_pwrite, fcache_sync};

// The query keys of read caching.
void read_cache_keys(const char *path, zvi_open_param *p)
{
    p->max_cache = url_get_query_size(path, "wcache_max_size", 0);
    p->cache_read = url_get_query_int(path, "wcache_read", 0);
}

}  // namespace

const zvi_type *libfcache_type()
{
    return &k_fcache_type;
}

void zvi_init()
{
    g_type = libfcache_type();
}

namespace {

// The open parameters of a write-cache path (copied into buf, URL_BUF_SIZE
// bytes): the "wcache" form from its query, the descriptor form from the
// descriptor, loaded into *conf (which holds the texts p points into and
// is the caller's to close; NULL for the "wcache" form).  0, or -1 with
// errp filled (and a descriptor that does not load logged when loud).
int open_params(char *buf, char *value, size_t value_size, zvi_open_param *p, conf_ctx **conf, pl_err *errp,
                bool loud)
{
    *conf = nullptr;
    // Tested first, so a path with this key is never loaded as a descriptor. raw_path and
    // cache_name point at the caller's two buffers, not at copies.
    if (url_has_query(buf, "wcache")) {
        url_get_query(buf, "wcache", "", value, value_size);
        p->raw_path = buf;
        p->cache_name = value;
        return 0;
    }
    // The value buffer has a second use here: it holds the descriptor's path, and desc_path points
    // into it.
    char *desc = value;
    if (url_get_path(buf, desc, value_size) != 0) {
        ERRP_SET(errp, -2, "Invalid parameter.");
        return -1;
    }
    *conf = conf_load(desc);
    if (!*conf) {
        if (loud) ZVI_ERR("conf_load [%s] failed", zvi_shown(desc).c);
        ERRP_SET(errp, os_last_verr(), "conf_load [%s] failed", zvi_shown(desc).c);
        return -1;
    }
    const zvi_type *type = g_type ? g_type : libfcache_type();
    const char *t = conf_get_str(*conf, "base", "type", "");
    if (strcmp(t, type->name) != 0) {
        // A descriptor without a type reads as "" and is refused here too. t belongs to *conf, so
        // the message is made before the close.
        ERRP_SET(errp, -2, "Unsupported type=[%s]", t);
        conf_close(*conf);
        *conf = nullptr;
        return -1;
    }
    // For "a.zvi?wcache_read=1" desc_query becomes "wcache_read=1"; without a '?' it is empty, not
    // NULL.
    const char *q = strchr(buf, '?');
    p->raw_path = conf_get_str(*conf, "cache_wfile", "raw_file", "");
    p->cache_name = conf_get_str(*conf, "cache_wfile", "cache_file", "");
    p->desc_path = desc;
    p->desc_query = q ? q + 1 : "";
    return 0;
}

}  // namespace

void *zvi_open(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp, const char *given)
{
    const zvi_type *type = g_type ? g_type : libfcache_type();
    // t_depth counts the opens in progress on this thread: the outermost sees 0, its source 1, the
    // next 2, and a fourth sees 3 and is refused. The test precedes the guard, so a refused open
    // takes no level.
    if (t_depth >= ZVI_MAX_DEPTH) {
        ERRP_SET(errp, -2, "[%s]: write caches nested more than %d deep", zvi_shown(path).c, ZVI_MAX_DEPTH);
        return nullptr;
    }
    depth_guard depth;
    zvi_text path_buf, value;
    char *buf = path_buf.p;
    if (!buf || !value.ok()) {
        ERRP_SET(errp, -8, "Memory allocation failed.");
        return nullptr;
    }
    // A path that leaves no room for its NUL is refused, not shortened, since a cut path could
    // name another file.
    if (strlen(path) >= URL_BUF_SIZE || str_safecopy(buf, URL_BUF_SIZE, path) != 0) {
        ERRP_SET(errp, -2, "Invalid parameter.");
        return nullptr;
    }
    zvi_open_param p = {};
    p.given_path = given ? given : path;
    p.oflag = oflag;
    p.abort = abort;
    p.errp = errp;
    read_cache_keys(buf, &p);
    conf_ctx *conf = nullptr;
    if (open_params(buf, value.p, value.size, &p, &conf, errp, true) != 0) return nullptr;
    // p points into conf and the two local buffers, so conf is closed only after open returns. An
    // open function must copy each text it needs later.
    void *inst = type->open(&p);
    if (conf) conf_close(conf);
    if (!inst) return nullptr;
    auto *h = static_cast<zvi_handle *>(os_malloc0(sizeof(zvi_handle)));
    if (!h) {
        // No handle owns the instance yet, so it has to be closed here or it would leak.
        type->close(inst);
        ERRP_SET(errp, -8, "Memory allocation failed.");
        return nullptr;
    }
    h->type = type;
    h->inst = inst;
    return h;
}

// Parses as zvi_open does but opens no image, so it needs no depth level. The error text goes to a
// local that is dropped; the caller learns only 0 or -1.
int zvi_paths(const char *path, char *source, char *cache, size_t cache_size)
{
    zvi_text path_buf, value;
    if (!path_buf.ok() || !value.ok() || str_safecopy(path_buf.p, path_buf.size, path) != 0) return -1;
    pl_err err = {};
    zvi_open_param p = {};
    p.given_path = path;
    p.errp = &err;
    conf_ctx *conf = nullptr;
    if (open_params(path_buf.p, value.p, value.size, &p, &conf, &err, false) != 0) return -1;
    const int r = libfcache_paths(&p, source, cache, cache_size);
    if (conf) conf_close(conf);
    return r;
}

int zvi_close(void *h)
{
    auto *z = static_cast<zvi_handle *>(h);
    if (!z) return 0;
    // The handle is freed even when the type's close reports an error, so h is dead after this
    // call whatever it returns.
    int r = z->type->close(z->inst);
    os_free(z);
    return r;
}

// h must be a live handle here and in the calls below; only zvi_close accepts NULL.
int64_t zvi_size(void *h)
{
    auto *z = static_cast<zvi_handle *>(h);
    return static_cast<int64_t>(z->type->get_size(z->inst));
}

int32_t zvi_sector_size(void *h)
{
    auto *z = static_cast<zvi_handle *>(h);
    return static_cast<int32_t>(z->type->get_sector_size(z->inst));
}

int64_t zvi_pread(void *h, void *buf, uint32_t len, uint64_t off)
{
    auto *z = static_cast<zvi_handle *>(h);
    return z->type->pread(z->inst, buf, len, off);
}

int64_t zvi_pwrite(void *h, const void *buf, uint32_t len, uint64_t off)
{
    auto *z = static_cast<zvi_handle *>(h);
    return z->type->pwrite(z->inst, buf, len, off);
}

int zvi_sync(void *h)
{
    auto *z = static_cast<zvi_handle *>(h);
    return z->type->sync(z->inst);
}
