// The write cache "cache_wfile".  The source is opened read-only through
// the block layer; the first write into a 1 MiB block copies the block from
// the source into the cache, later accesses to the block go to the copy.
// Every change of the cache file (header, table entry, block) is written
// when it happens; close rewrites nothing.
#include "libzvi/fcache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "libblock/block/bd_keys.h"
#include "libblock/block/block.h"
#include "libzvi/libzvi.h"
#include "libzvi/zvi_log.h"
#include "libzvi/zvi_text.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_file4.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_edit.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/string/str_vars.h"

struct zvi_head {
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t raw_size;
};

struct fcache_ctx {
    int32_t cache_read;
    pl_err *errp;
    bd_dev *raw;
    os_file_ctx *file;  // NULL in memory mode and for a read-only cache without a file
    zvi_head header;
    uint8_t memory;
    uint8_t is_new;     // header and table not yet written
    uint8_t read_only;
    int8_t byte_order;  // 0 "ZVI0" little-endian, 1 "ZVI1" big-endian
    uint64_t *table;    // file mode: offsets of the block copies
    uint8_t **blocks;   // memory mode: the block buffers
    uint32_t sectors_per_block;
    uint64_t max_read_cache;
    uint64_t read_cached;
    uint64_t nblocks;
    // file mode, written to: the copy places after the table that a table
    // entry names (one bit each), and the lowest one that may be free
    uint8_t *placed;
    uint64_t free_place;
    uint8_t *block_buf;
    int32_t held;            // slot of the locked cache file, -1 when none
    char path[PL_PATH_MAX];  // the cache file
};

namespace {

constexpr const char *k_memory = "memory";

// Field codecs in a given byte order (0 little, 1 big).
void put_uint(uint8_t *p, uint64_t v, int size, int big)
{
    for (int i = 0; i < size; i++) p[big ? size - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_uint(const uint8_t *p, int size, int big)
{
    uint64_t v = 0;
    for (int i = 0; i < size; i++) v |= static_cast<uint64_t>(p[big ? size - 1 - i : i]) << (8 * i);
    return v;
}

void encode_head(const zvi_head &h, int big, uint8_t out[ZVI_HEAD_SIZE])
{
    memcpy(out, h.magic, 4);
    put_uint(out + 4, h.major, 2, big);
    put_uint(out + 6, h.minor, 2, big);
    put_uint(out + 8, h.sector_size, 4, big);
    put_uint(out + 12, h.block_size, 4, big);
    put_uint(out + 16, h.raw_size, 8, big);
}

void decode_head(const uint8_t in[ZVI_HEAD_SIZE], int big, zvi_head *h)
{
    memcpy(h->magic, in, 4);
    h->major = static_cast<uint16_t>(get_uint(in + 4, 2, big));
    h->minor = static_cast<uint16_t>(get_uint(in + 6, 2, big));
    h->sector_size = static_cast<uint32_t>(get_uint(in + 8, 4, big));
    h->block_size = static_cast<uint32_t>(get_uint(in + 12, 4, big));
    h->raw_size = get_uint(in + 16, 8, big);
}


// A write of the cache file failed: -152 with the system error text.
int64_t write_failed(fcache_ctx *ctx, const char *what)
{
    const char *e = os_errno_str();
    ZVI_ERR("%s%s\n", what, e);
    ERRP_SET(ctx->errp, -152, "%s%s", what, e);
    return -1;
}

int64_t pwrite_all(fcache_ctx *ctx, const void *buf, uint32_t len, uint64_t off)
{
    int64_t r = os_file_pwrit(ctx->file, buf, len, static_cast<int64_t>(off));
    if (r != static_cast<int64_t>(len)) return write_failed(ctx, "pwrit error: ");
    return r;
}

int64_t write_entry(fcache_ctx *ctx, uint64_t j)
{
    uint8_t e[8];
    put_uint(e, ctx->table[j], 8, ctx->byte_order);
    return pwrite_all(ctx, e, 8, ZVI_HEAD_SIZE + 8 * j);
}

int64_t write_head_and_table(fcache_ctx *ctx)
{
    uint8_t head[ZVI_HEAD_SIZE];
    encode_head(ctx->header, ctx->byte_order, head);
    if (pwrite_all(ctx, head, sizeof(head), 0) < 0) return -1;
    // a new table is all zeros
    uint64_t bytes = 8 * ctx->nblocks;
    if (os_file_ftruncate(ctx->file, static_cast<int64_t>(ZVI_HEAD_SIZE + bytes)) != 1)
        return write_failed(ctx, "ftruncate error: ");
    ctx->is_new = 0;
    return 0;
}

bool is_cached(const fcache_ctx *ctx, uint64_t j)
{
    return ctx->memory ? ctx->blocks[j] != nullptr : ctx->table[j] != 0;
}

// Reads len bytes of the source at off; bytes past the source's end read
// as zeros.  0, or -1 with the source's error.
int read_source(fcache_ctx *ctx, void *buf, uint32_t len, uint64_t off)
{
    uint64_t raw = ctx->header.raw_size;
    uint32_t n = off >= raw ? 0 : (raw - off < len ? static_cast<uint32_t>(raw - off) : len);
    if (n < len) memset(static_cast<uint8_t *>(buf) + n, 0, len - n);
    if (n == 0) return 0;
    int32_t r = bd_pread(ctx->raw, buf, n, off);
    if (r != static_cast<int32_t>(n)) {
        if (r >= 0) ERRP_SET(&ctx->raw->err, -3, "short read of the source: %d of %u bytes", r, n);
        bd_vperror(ctx->raw, ctx->errp);
        return -1;
    }
    return 0;
}

// Makes the copy of block j; 0 or -1.
int copy_block(fcache_ctx *ctx, uint64_t j)
{
    const uint32_t bs = ctx->header.block_size;
    if (ctx->memory) {
        auto *b = static_cast<uint8_t *>(os_malloc(bs));
        if (!b) {
            ZVI_ERR("malloc %d failed\n", static_cast<int>(bs));
            ERRP_SET(ctx->errp, -152, "malloc %d failed", static_cast<int>(bs));
            return -1;
        }
        if (read_source(ctx, b, bs, j * bs) != 0) {
            os_free(b);
            return -1;
        }
        ctx->blocks[j] = b;
        return 0;
    }
    // The copy takes the first place after the table that no entry names:
    // the end of the copies, or a place a writer stopped before naming it
    // left behind.  Every entry names a place of its own, as the open
    // demands, whatever the file's length.
    uint64_t k = ctx->free_place;
    while (k < ctx->nblocks && (ctx->placed[k / 8] & (1u << (k % 8))) != 0) k++;
    if (k >= ctx->nblocks) {
        ERRP_SET(ctx->errp, -148, "[%s] no free place for the copy of block %llu", zvi_shown(ctx->path).c,
                 static_cast<unsigned long long>(j));
        return -1;
    }
    const uint64_t pos = ZVI_HEAD_SIZE + 8 * ctx->nblocks + k * bs;
    const int64_t size = os_file_size(ctx->file);
    if (size < 0 || (static_cast<uint64_t>(size) < pos + bs &&
                     os_file_ftruncate(ctx->file, static_cast<int64_t>(pos + bs)) != 1))
        return static_cast<int>(write_failed(ctx, "ftruncate error: "));
    if (read_source(ctx, ctx->block_buf, bs, j * bs) != 0) return -1;
    if (pwrite_all(ctx, ctx->block_buf, bs, pos) < 0) return -1;
    ctx->table[j] = pos;
    ctx->placed[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    ctx->free_place = k + 1;
    return 0;
}

// 0 when [off, off + len) is sector-aligned and inside the blocks, else -2.
// A request may end at the source's end inside its last sector: a source
// whose size is not a multiple of the sector size reads to its end.
int check_range(fcache_ctx *ctx, uint32_t len, uint64_t off)
{
    const uint64_t ss = ctx->header.sector_size;
    const uint64_t bs = ctx->header.block_size;
    const bool len_ok = len % ss == 0 || off + len == ctx->header.raw_size;
    if (off % ss != 0 || !len_ok || off / bs >= ctx->nblocks || (off + len + bs - 1) / bs > ctx->nblocks) {
        ERRP_SET(ctx->errp, -2, "offset=%llu len=%u: not sector-aligned or beyond the cache",
                 static_cast<unsigned long long>(off), len);
        return -1;
    }
    return 0;
}

// The part of a request [off + done, off + len) that falls into one block.
struct block_piece {
    uint64_t pos;  // byte offset of the piece
    uint64_t j;    // its block
    uint64_t in;   // offset inside the block
    uint32_t n;    // bytes
};

block_piece piece_at(const fcache_ctx *ctx, uint64_t off, uint32_t done, uint32_t len)
{
    const uint64_t bs = ctx->header.block_size;
    block_piece p;
    p.pos = off + done;
    p.j = p.pos / bs;
    p.in = p.pos % bs;
    p.n = static_cast<uint32_t>(bs - p.in < len - done ? bs - p.in : len - done);
    return p;
}

bool ends_with_zvi(const char *name)
{
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".zvi") == 0;
}

// A relative local path made absolute against the current directory.
void absolute_local(char *path, size_t size)
{
    if (url_get_proto_type(path) != URL_PROTO_FILE || !url_is_plain_path(path) || path_is_absolute(path)) return;
    char cwd[PL_PATH_MAX];
    zvi_text out;
    if (!out.ok() || !os_getcwd(cwd, sizeof(cwd))) return;
    if (str_sprintf_s(out.p, out.size, "%s/%s", cwd, path) < 0 || out.p[0] == '\0') return;
    str_safecopy(path, size, out.p);
}

// The path part of a local path made absolute and folded; "" otherwise.
void canonical_local(const char *path, char *out, size_t size)
{
    out[0] = '\0';
    zvi_text part;
    if (!part.ok() || url_get_proto_type(path) != URL_PROTO_FILE || url_get_path(path, part.p, part.size) != 0) return;
    absolute_local(part.p, part.size);
    path_to_unix(part.p);
    path_normalize_dots(out, size, part.p);
}

// The source path of the cache (URL_BUF_SIZE bytes); 0, or -1 with errp
// filled.
int source_path(const zvi_open_param *p, char *src)
{
    const size_t size = URL_BUF_SIZE;
    if (p->desc_path) {
        ZVI_DBG("raw_file=[%s] param=[%s]\n", zvi_shown(p->raw_path).c, zvi_shown(p->desc_query).c);
        // without it the descriptor's own directory would be the source
        if (!p->raw_path || !p->raw_path[0]) {
            ERRP_SET(p->errp, -2, "[%s] names no raw_file", zvi_shown(p->desc_path).c);
            return -1;
        }
        if (!url_is_plain_path(p->raw_path) || path_is_absolute(p->raw_path)) {
            str_safecopy(src, size, p->raw_path);
        } else {
            zvi_text dir(PL_PATH_MAX);
            if (!dir.ok()) return -1;
            str_safecopy(dir.p, dir.size, p->desc_path);
            path_get_dir(dir.p);
            str_sprintf_s(src, size, "%s%s", dir.p, p->raw_path);
        }
        if (p->desc_query && p->desc_query[0]) url_add_query_str(src, p->desc_query);
        // a descriptor naming itself would open itself without end
        zvi_text a, b;
        if (!a.ok() || !b.ok()) {
            ERRP_SET(p->errp, -8, "Memory allocation failed.");
            return -1;
        }
        canonical_local(src, a.p, a.size);
        canonical_local(p->desc_path, b.p, b.size);
        if (a.p[0] && strcmp(a.p, b.p) == 0) {
            ERRP_SET(p->errp, -2, "[%s] names itself as its source", zvi_shown(p->desc_path).c);
            return -1;
        }
    } else {
        str_safecopy(src, size, p->raw_path);
        url_del_query(src, "wcache");
    }
    // the layer's own keys belong to the zvi device: one window and one
    // cipher, applied once over the source and the cache alike
    bd_keys_strip(src, BD_KEY_ZVI_SOURCE);
    ZVI_DBG("url=[%s]\n", zvi_shown(src).c);
    return 0;
}

// The cache file's path into out; 0 or -1.
int cache_path(const zvi_open_param *p, char *out, size_t size)
{
    zvi_text name_buf(PL_PATH_MAX), dir_buf(PL_PATH_MAX);
    if (!name_buf.ok() || !dir_buf.ok()) return -1;
    char *name = name_buf.p;
    char *dir = dir_buf.p;
    if (p->cache_name && p->cache_name[0]) {
        str_expand_pct_vars_buf(p->cache_name, name, PL_PATH_MAX);
    } else {
        zvi_text base;
        if (!base.ok()) return -1;
        if (p->desc_path) {
            str_safecopy(base.p, base.size, p->raw_path);
        } else {
            // the path as the user typed it: without the keys the engine
            // adds to every output, so that every run reaches one cache
            str_safecopy(base.p, base.size, p->given_path ? p->given_path : p->raw_path);
            bd_keys_strip(base.p, BD_KEY_ZVI_NAME);
        }
        libfcache_default_name(base.p, name, PL_PATH_MAX);
        ZVI_DBG("cache_file= use default\n");
    }
    path_to_unix(name);
    ZVI_DBG("cache_file_2=[%s]\n", zvi_shown(name).c);
    if (name[0] == '\0') return -1;
    if (path_is_absolute(name)) return str_safecopy(out, size, name) == 0 ? 0 : -1;
    if (p->desc_path) {
        str_safecopy(dir, PL_PATH_MAX, p->desc_path);
        path_get_dir(dir);
    } else {
        const char *env = os_getenv("ZV_CACHE");
        if (env && env[0]) {
            str_safecopy(dir, PL_PATH_MAX, env);
            path_add_sep_not_exist_tail(dir, PL_PATH_MAX);
            path_to_unix(dir);
        }
        ZVI_DBG("t_path=[%s]\n", zvi_shown(dir).c);
    }
    return str_sprintf_s(out, size, "%s%s", dir, name) > 0 && out[0] ? 0 : -1;
}

// Writes the descriptor of a "wcache" open beside its cache file.
void write_wcache_desc(const zvi_open_param *p, const char *cpath)
{
    zvi_text raw, desc(PL_PATH_MAX);
    if (!raw.ok() || !desc.ok()) return;
    str_safecopy(desc.p, desc.size, cpath);
    char *dot = strrchr(path_get_name(desc.p), '.');
    if (dot) *dot = '\0';
    str_safecat(desc.p, desc.size, ".zvi");
    str_safecopy(raw.p, raw.size, p->given_path ? p->given_path : p->raw_path);
    bd_keys_strip(raw.p, BD_KEY_ZVI_DESC);
    // the descriptor reads a relative source against its own directory
    absolute_local(raw.p, raw.size);
    if (libfcache_write_desc(desc.p, raw.p, cpath) != 0) ZVI_ERR("zvi_create_wcache_proj error: %s\n", os_errno_str());
}

int open_fail_sys(fcache_ctx *ctx, const char *fmt_what)
{
    ERRP_SET(ctx->errp, os_last_verr(), "%s %s failed [%s]", fmt_what, zvi_shown(ctx->path).c, os_errno_str());
    return -1;
}

// Cache files this process holds open under a lock.  Two writers of one
// cache lose each other's blocks, and a reader beside a writer sees a
// table that changes under it: a writer holds an exclusive lock, a reader
// a shared one, for as long as the cache is open, and neither waits.  The
// locks are record locks, which belong to the process and go with the
// close of any descriptor of the file: so a cache file is opened once per
// process while it is locked, readers in one process share that
// descriptor, and a second user that would write is refused here as one
// of another process is by the lock.
struct held_cache {
    dev_t dev;
    ino_t ino;
    os_file_ctx *file;  // NULL: the slot is free
    int32_t users;
    uint8_t writer;
};

constexpr int k_held_max = 32;
pthread_mutex_t g_held_mutex = PTHREAD_MUTEX_INITIALIZER;
held_cache g_held[k_held_max];

struct held_guard {
    held_guard() { pthread_mutex_lock(&g_held_mutex); }
    ~held_guard() { pthread_mutex_unlock(&g_held_mutex); }
    held_guard(const held_guard &) = delete;
    held_guard &operator=(const held_guard &) = delete;
};

int in_use(fcache_ctx *ctx)
{
    ZVI_DBG("cache [%s] is in use\n", zvi_shown(ctx->path).c);
    ERRP_SET(ctx->errp, -138, "cache [%s] is in use", zvi_shown(ctx->path).c);
    return -1;
}

// Opens the cache file with flags and takes its lock, or joins the readers
// of this process that hold it already.  Called with g_held_mutex held.
int open_locked(fcache_ctx *ctx, uint32_t flags)
{
    struct stat st;
    if (stat(ctx->path, &st) == 0) {
        for (int i = 0; i < k_held_max; i++) {
            held_cache &h = g_held[i];
            if (!h.file || h.dev != st.st_dev || h.ino != st.st_ino) continue;
            if (h.writer || !ctx->read_only) return in_use(ctx);
            h.users++;
            ctx->file = h.file;
            ctx->held = i;
            return 0;
        }
    }
    int slot = 0;
    while (slot < k_held_max && g_held[slot].file) slot++;
    if (slot == k_held_max) {
        ERRP_SET(ctx->errp, -2, "cache [%s]: more than %d write caches open", zvi_shown(ctx->path).c, k_held_max);
        return -1;
    }
    os_file_ctx *f = os_file_open(ctx->path, flags);
    if (!f) {
        ZVI_ERR("os_file_open url=%s oflag=0x%x error: %s\n", zvi_shown(ctx->path).c, flags, os_errno_str());
        return open_fail_sys(ctx, "open");
    }
    if (fstat(os_file_get_fd(f), &st) != 0) {
        open_fail_sys(ctx, "stat");
        os_file_close(f);
        return -1;
    }
    constexpr uint32_t k_shared = 1, k_now = 0x10;
    errno = 0;
    if (os_file_lock(f, (ctx->read_only ? k_shared : 0) | k_now, 0, 0) != 1) {
        // a file system without record locks is used unlocked
        if (errno == EAGAIN || errno == EACCES) {
            os_file_close(f);
            return in_use(ctx);
        }
        ZVI_DBG("no lock on %s: %s\n", zvi_shown(ctx->path).c, os_errno_str());
    }
    g_held[slot] = held_cache{st.st_dev, st.st_ino, f, 1, static_cast<uint8_t>(!ctx->read_only)};
    ctx->file = f;
    ctx->held = slot;
    return 0;
}

// Closes the cache file when the last user of this process lets it go.
int release_file(fcache_ctx *ctx)
{
    if (!ctx->file) return 0;
    held_guard guard;
    held_cache &h = g_held[ctx->held];
    ctx->file = nullptr;
    if (--h.users > 0) return 0;
    const int r = os_file_close(h.file) == 1 ? 0 : -1;
    h = held_cache{};
    return r;
}

// Opens or creates the cache file and loads or makes the header and table.
// A descriptor names a cache that must exist: without it the view would
// read as the unpatched source.
int open_cache_file(fcache_ctx *ctx, const zvi_open_param *p)
{
    if (os_is_dir(ctx->path) == 1) {
        ZVI_ERR("cache_file=[%s] is_dir\n", zvi_shown(ctx->path).c);
        ERRP_SET(ctx->errp, -2, "cache_file=[%s] is_dir", zvi_shown(ctx->path).c);
        return -1;
    }
    uint32_t flags = ctx->read_only ? OS_FILE_RDONLY : OS_FILE_RDWR;
    held_guard guard;
    if (os_is_file(ctx->path) != 1) {
        if (p->desc_path) {
            ZVI_DBG("[%s]: cache file [%s] does not exist\n", zvi_shown(p->desc_path).c, zvi_shown(ctx->path).c);
            ERRP_SET(ctx->errp, -102, "[%s]: cache file [%s] does not exist", zvi_shown(p->desc_path).c,
                     zvi_shown(ctx->path).c);
            return -1;
        }
        ctx->is_new = 1;
        if (ctx->read_only) return 0;
        flags |= OS_FILE_CREATE;
        os_mkdirs_parent(ctx->path);
    }
    if (open_locked(ctx, flags) != 0) return -1;
    int64_t size = os_file_size(ctx->file);
    if (size == 0) ctx->is_new = 1;
    return 0;
}

// The copy of block j lies beyond the end of the cache file: -148.
int copy_cut(fcache_ctx *ctx, uint64_t j)
{
    ERRP_SET(ctx->errp, -148, "[%s] block %llu: its copy at offset %llu lies beyond the end of the file",
             zvi_shown(ctx->path).c, static_cast<unsigned long long>(j),
             static_cast<unsigned long long>(ctx->table[j]));
    return -1;
}

int load_header(fcache_ctx *ctx, uint64_t raw_size)
{
    uint8_t head[ZVI_HEAD_SIZE];
    int64_t r = os_file_pread(ctx->file, head, sizeof(head), 0);
    if (r < 0) {
        ZVI_ERR("os_file_pread url=%s error: %s\n", zvi_shown(ctx->path).c, os_errno_str());
        return open_fail_sys(ctx, "read");
    }
    if (r < ZVI_HEAD_SIZE) {
        ERRP_SET(ctx->errp, -147, "[%s] invalid head", zvi_shown(ctx->path).c);
        return -1;
    }
    if (memcmp(head, "ZVI0", 4) == 0)
        ctx->byte_order = 0;
    else if (memcmp(head, "ZVI1", 4) == 0)
        ctx->byte_order = 1;
    else {
        ERRP_SET(ctx->errp, -3, "[%s] invalid magic", zvi_shown(ctx->path).c);
        return -1;
    }
    ZVI_DBG("endian=%d\n", ctx->byte_order);
    decode_head(head, ctx->byte_order, &ctx->header);
    if (ctx->header.raw_size != raw_size) {
        ERRP_SET(ctx->errp, -11, "[%s] mismatch file_size", zvi_shown(ctx->path).c);
        return -1;
    }
    if (ctx->header.sector_size == 0 || ctx->header.block_size == 0 ||
        ctx->header.block_size % ctx->header.sector_size != 0) {
        ERRP_SET(ctx->errp, -147, "[%s] invalid head", zvi_shown(ctx->path).c);
        return -1;
    }
    return 0;
}

int load_table(fcache_ctx *ctx)
{
    uint64_t bytes = 8 * ctx->nblocks;
    auto *raw = static_cast<uint8_t *>(os_malloc(bytes ? bytes : 1));
    if (!raw) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    uint64_t done = 0;
    while (done < bytes) {
        uint32_t n = bytes - done > 0x1000000 ? 0x1000000u : static_cast<uint32_t>(bytes - done);
        int64_t r = os_file_pread(ctx->file, raw + done, n, static_cast<int64_t>(ZVI_HEAD_SIZE + done));
        if (r < 0) {
            os_free(raw);
            return open_fail_sys(ctx, "read");
        }
        if (r < n) {
            os_free(raw);
            ERRP_SET(ctx->errp, -147, "[%s] invalid head_2", zvi_shown(ctx->path).c);
            return -1;
        }
        done += n;
    }
    for (uint64_t j = 0; j < ctx->nblocks; j++) ctx->table[j] = get_uint(raw + 8 * j, 8, ctx->byte_order);
    os_free(raw);
    // Copies are appended after the table, one block_size each, so an entry
    // names one of the first nblocks such places and no two share one; any
    // other entry is damage, and reading it would pass other bytes off as
    // the block.
    const uint64_t first = ZVI_HEAD_SIZE + bytes, bs = ctx->header.block_size;
    auto *used = static_cast<uint8_t *>(os_malloc0(ctx->nblocks / 8 + 1));
    if (!used) {
        ERRP_SET(ctx->errp, -8, "Memory allocation failed.");
        return -1;
    }
    for (uint64_t j = 0; j < ctx->nblocks; j++) {
        const uint64_t at = ctx->table[j];
        if (at == 0) continue;
        const uint64_t k = (at - first) / bs;
        const bool placed = at >= first && (at - first) % bs == 0 && k < ctx->nblocks;
        if (!placed || (used[k / 8] & (1u << (k % 8))) != 0) {
            os_free(used);
            ERRP_SET(ctx->errp, -148,
                     "[%s] block %llu: its copy at offset %llu is not at a place of its own after the table",
                     zvi_shown(ctx->path).c, static_cast<unsigned long long>(j), static_cast<unsigned long long>(at));
            return -1;
        }
        used[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    if (ctx->read_only) {
        os_free(used);
        return 0;
    }
    ctx->placed = used;
    // A writer goes on only where every copy is whole: a copy that the
    // file ends inside is damage, which a write into the block or after
    // it would fill up with zeros as if they were its bytes.
    const int64_t size = os_file_size(ctx->file);
    if (size < 0) return open_fail_sys(ctx, "size of");
    for (uint64_t j = 0; j < ctx->nblocks; j++)
        if (ctx->table[j] != 0 && ctx->table[j] + bs > static_cast<uint64_t>(size)) return copy_cut(ctx, j);
    return 0;
}

}  // namespace

int libfcache_default_name(const char *path, char *buf, size_t size)
{
    uint32_t crc = hash_crc32(path, strlen(path), 0);
    return str_sprintf_s(buf, size, "%x.cache", crc) > 0 && buf[0] ? 0 : -1;
}

int libfcache_write_desc(const char *desc_path, const char *raw_path, const char *cache_path)
{
    char cache_q[PL_PATH_MAX], name[PL_PATH_MAX];
    zvi_text raw_q, text(2 * URL_BUF_SIZE), masked;
    if (!raw_q.ok() || !text.ok() || !masked.ok()) return -1;
    str_safecopy(name, sizeof(name), cache_path);
    const char *cache = path_same_dir(desc_path, cache_path) ? path_get_name(name) : name;
    str_dquote_ini(raw_path, raw_q.p, raw_q.size);
    str_dquote_ini(cache, cache_q, sizeof(cache_q));
    if (str_sprintf_s(text.p, text.size, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n",
                      raw_q.p, cache_q) <= 0)
        return -1;
    if (os_mkdirs_parent(desc_path) != 0 && os_is_dir(path_get_dir_static(desc_path)) != 1) return -1;
    // a source path that still carries a credential stays private
    if (strcmp(url_safe_hide_fmt(raw_path, masked.p), raw_path) != 0) {
        int fd = open(desc_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        int r = fchmod(fd, 0600);
        close(fd);
        if (r != 0) return -1;
    }
    return os_file_save_str(desc_path, text.p);
}

int libfcache_paths(const zvi_open_param *p, char *source, char *cache, size_t cache_size)
{
    if (source_path(p, source) != 0) return -1;
    cache[0] = '\0';
    if (p->cache_name && strcmp(p->cache_name, k_memory) == 0) return 0;
    return cache_path(p, cache, cache_size);
}

fcache_ctx *libfcache_open(const zvi_open_param *p)
{
    ZVI_DBG("==>\n");
    // the error record of a caller that gives none, on the heap like the
    // texts: this open runs nested in others
    os_heap_rec<pl_err> local;
    zvi_open_param param = *p;
    if (!param.errp) {
        if (!local.p) return nullptr;
        param.errp = local.p;
    }
    p = &param;
    auto *ctx = static_cast<fcache_ctx *>(os_malloc0(sizeof(fcache_ctx)));
    if (!ctx) {
        ERRP_SET(p->errp, -8, "Memory allocation failed.");
        return nullptr;
    }
    ctx->errp = p->errp;
    ctx->byte_order = -1;
    ctx->held = -1;
    ctx->read_only = (p->oflag & (BD_O_WRONLY | BD_O_RDWR)) == 0;

    zvi_text src_buf;
    char *src = src_buf.p;
    if (!src) {
        ERRP_SET(p->errp, -8, "Memory allocation failed.");
        libfcache_close(ctx);
        return nullptr;
    }
    if (source_path(p, src) != 0) {
        libfcache_close(ctx);
        return nullptr;
    }
    uint32_t src_flags = (p->oflag & ~0x3Fu) | BD_O_RDONLY;
    ctx->raw = bd_open2s(src, src_flags, p->abort, p->errp);
    if (!ctx->raw) {
        ZVI_ERR("bd_open2s url=%s oflag=0x%x error: %s\n", zvi_shown(src).c, src_flags, errp_str(p->errp));
        libfcache_close(ctx);
        return nullptr;
    }
    bd_dev_info info = {};
    if (bd_info(ctx->raw, &info) < 0) {
        bd_vperror(ctx->raw, p->errp);
        libfcache_close(ctx);
        return nullptr;
    }

    const char *name = p->cache_name ? p->cache_name : "";
    ZVI_DBG("cache_file=[%s]\n", zvi_shown(name).c);
    bool fresh = true;
    if (strcmp(name, k_memory) == 0) {
        ctx->memory = 1;
    } else {
        if (cache_path(p, ctx->path, sizeof(ctx->path)) != 0) {
            ERRP_SET(p->errp, -2, "invalid cache file name [%s]", zvi_shown(name).c);
            libfcache_close(ctx);
            return nullptr;
        }
        // the descriptor's name is made from the cache's; they must differ
        if (ends_with_zvi(ctx->path)) {
            ERRP_SET(p->errp, -2, "cache_file=[%s] must not end in .zvi", zvi_shown(ctx->path).c);
            libfcache_close(ctx);
            return nullptr;
        }
        ZVI_DBG("cache_file_real=[%s]\n", zvi_shown(ctx->path).c);
        if (open_cache_file(ctx, p) != 0) {
            libfcache_close(ctx);
            return nullptr;
        }
        // a read-only open of a missing cache creates nothing, and a writer
        // refused by the lock leaves the descriptor of the one that holds it
        if (!p->desc_path && !ctx->read_only) write_wcache_desc(p, ctx->path);
        fresh = ctx->is_new;
    }
    if (fresh) {
        ctx->is_new = 1;
        memcpy(ctx->header.magic, "ZVI0", 4);
        ctx->header.major = 1;
        ctx->header.minor = 0;
        ctx->header.sector_size = info.sector_size;
        ctx->header.block_size = ZVI_BLOCK_SIZE;
        ctx->header.raw_size = info.size;
        ctx->byte_order = 0;
    } else if (load_header(ctx, info.size) != 0) {
        libfcache_close(ctx);
        return nullptr;
    }
    // the read-caching limit holds at every open, counted per open
    ctx->max_read_cache = p->max_cache;
    ctx->nblocks = (ctx->header.raw_size + ctx->header.block_size - 1) / ctx->header.block_size;
    ctx->sectors_per_block = ctx->header.block_size / ctx->header.sector_size;
    size_t tbytes = static_cast<size_t>(ctx->nblocks ? ctx->nblocks : 1) * 8;
    if (ctx->memory)
        ctx->blocks = static_cast<uint8_t **>(os_malloc0(tbytes));
    else
        ctx->table = static_cast<uint64_t *>(os_malloc0(tbytes));
    if (!ctx->blocks && !ctx->table) {
        ZVI_ERR("malloc blen=%zu alloc failed\n", tbytes);
        ERRP_SET(p->errp, -8, "Memory allocation failed.");
        libfcache_close(ctx);
        return nullptr;
    }
    if (!ctx->memory && !ctx->is_new && load_table(ctx) != 0) {
        libfcache_close(ctx);
        return nullptr;
    }
    if (!ctx->memory && !ctx->read_only && !ctx->placed)
        ctx->placed = static_cast<uint8_t *>(os_malloc0(ctx->nblocks / 8 + 1));
    if (!ctx->memory && !ctx->read_only && !ctx->placed) {
        ERRP_SET(p->errp, -8, "Memory allocation failed.");
        libfcache_close(ctx);
        return nullptr;
    }
    if (!ctx->memory) {
        ctx->block_buf = static_cast<uint8_t *>(os_malloc(ctx->header.block_size));
        if (!ctx->block_buf) {
            ERRP_SET(p->errp, -8, "Memory allocation failed.");
            libfcache_close(ctx);
            return nullptr;
        }
    }
    ctx->errp = p->errp == local.p ? nullptr : p->errp;
    ctx->cache_read = p->cache_read;
    ZVI_DBG("cache_read=%d block_size=%d", ctx->cache_read, static_cast<int>(ctx->header.block_size));
    return ctx;
}

int libfcache_close(fcache_ctx *ctx)
{
    if (!ctx) return 0;
    ZVI_DBG("==>\n");
    if (ctx->raw) bd_close(ctx->raw);
    // the cache file holds the patches: a close that fails loses them
    const int r = release_file(ctx);
    if (ctx->blocks) {
        for (uint64_t j = 0; j < ctx->nblocks; j++) os_free(ctx->blocks[j]);
        os_free(ctx->blocks);
    }
    os_free(ctx->table);
    os_free(ctx->placed);
    os_free(ctx->block_buf);
    os_free(ctx);
    return r;
}

uint64_t libfcache_get_size(fcache_ctx *ctx)
{
    return ctx->header.raw_size;
}

uint32_t libfcache_get_sector_size(fcache_ctx *ctx)
{
    return ctx->header.sector_size;
}

uint64_t libfcache_read_cached(const fcache_ctx *ctx)
{
    return ctx->read_cached;
}

int64_t libfcache_pwrite(fcache_ctx *ctx, const void *buf, uint32_t len, uint64_t off)
{
    if (check_range(ctx, len, off) != 0) return -1;
    if (!ctx->memory && !ctx->file) {
        ERRP_SET(ctx->errp, -2, "the cache was opened read-only");
        return -1;
    }
    if (ctx->file && ctx->is_new && write_head_and_table(ctx) != 0) return -1;
    const auto *src = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        const auto [pos, j, in, n] = piece_at(ctx, off, done, len);
        (void)pos;
        if (!is_cached(ctx, j) && copy_block(ctx, j) != 0) return -1;
        if (ctx->memory) {
            memcpy(ctx->blocks[j] + in, src + done, n);
        } else {
            if (pwrite_all(ctx, src + done, n, ctx->table[j] + in) < 0) return -1;
            if (write_entry(ctx, j) < 0) return -1;
        }
        done += n;
    }
    return len;
}

int64_t libfcache_pread(fcache_ctx *ctx, void *buf, uint32_t len, uint64_t off)
{
    if (check_range(ctx, len, off) != 0) return -1;
    auto *dst = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        const auto [pos, j, in, n] = piece_at(ctx, off, done, len);
        if (is_cached(ctx, j)) {
            if (ctx->memory) {
                memcpy(dst + done, ctx->blocks[j] + in, n);
            } else {
                // every copy is written whole: one that the file does not
                // hold whole is a cut or damaged cache, not a short read
                const int64_t size = os_file_size(ctx->file);
                if (size < 0 || ctx->table[j] + ctx->header.block_size > static_cast<uint64_t>(size))
                    return copy_cut(ctx, j);
                int64_t r = os_file_pread(ctx->file, dst + done, n, static_cast<int64_t>(ctx->table[j] + in));
                if (r != static_cast<int64_t>(n)) {
                    const char *e = os_errno_str();
                    ZVI_ERR("pread offset=%llilen=%d rlen=%d  error: %s\n",
                            static_cast<long long>(ctx->table[j] + in), static_cast<int>(n), static_cast<int>(r), e);
                    ERRP_SET(ctx->errp, -258, "pread offset=%llilen=%d rlen=%d  error: %s",
                             static_cast<long long>(ctx->table[j] + in), static_cast<int>(n), static_cast<int>(r), e);
                    return -1;
                }
            }
        } else {
            if (read_source(ctx, dst + done, n, pos) != 0) return -1;
            bool room = ctx->max_read_cache == 0 || ctx->read_cached < ctx->max_read_cache;
            if (ctx->cache_read && !ctx->read_only && (ctx->file || ctx->memory) && room &&
                libfcache_pwrite(ctx, dst + done, n, pos) == n)
                ctx->read_cached += n;
        }
        done += n;
    }
    return len;
}

int libfcache_sync(fcache_ctx *ctx)
{
    if (ctx->memory || !ctx->file) return 0;
    if (os_file_fsync(ctx->file) != 1) {
        ERRP_SET(ctx->errp, os_last_verr(), "fsync [%s] failed", zvi_shown(ctx->path).c);
        return -1;
    }
    return 0;
}

os_shown zvi_shown(const char *path)
{
    return os_shown(path);
}
