// Opening the ends of a run: devices, sizes, skip, seek, resume and
// truncation, and the steps and bytes the run should take.
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libdd/dd_imp.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_log.h"
#include "libblock/bd_zvi/bd_zvi.h"
#include "libdd/libdd.h"
#include "libzvi/libzvi.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/tframe/app/app.h"

namespace {

uint32_t dd_in_oflag(uint32_t flags)
{
    uint32_t o = BD_O_RDONLY | BD_O_ENGINE;
    if ((flags & DD_IFLAG_DIRECT) != 0)
        o |= BD_O_DIRECT;
    if ((flags & DD_IFLAG_IMAGE) != 0)
        o |= BD_O_IMAGE;
    if ((flags & DD_IFLAG_VSS) != 0)
        o |= BD_O_VSS;
    return o;
}

uint32_t dd_out_oflag(int mode, uint32_t flags)
{
    uint32_t o;
    switch (mode) {
    case DD_MODE_COPY:
        // An output whose contents are kept is opened without truncation;
        // BD_O_APPEND only says "keep what is there", writes still land at
        // their offsets.
        o = BD_O_RDWR | BD_O_CREATE;
        o |= (flags & (DD_CONV_NOTRUNC | DD_CONV_RESUME)) != 0 ? BD_O_APPEND : BD_O_TRUNC;
        break;
    case DD_MODE_CLEAR:
        // a wipe overwrites every old block: zero runs are written, never
        // punched out as holes
        o = BD_O_RDWR | BD_O_NO_PUNCH;
        break;
    case DD_MODE_SYNC:
        o = BD_O_RDWR;
        break;
    default:  // the diff modes read the output
        o = BD_O_RDONLY;
        if ((flags & DD_OFLAG_IMAGE) != 0)
            o |= BD_O_IMAGE;
        return o;
    }
    if ((flags & DD_OFLAG_DIRECT) != 0)
        o |= BD_O_DIRECT;
    if ((flags & DD_OFLAG_IMAGE) != 0)
        o |= BD_O_IMAGE;
    return o;
}

// blocks x unit as a byte offset; -1 when it is negative or does not fit.
int64_t dd_block_offset(int64_t blocks, int64_t unit)
{
    int64_t off;
    if (blocks < 0 || __builtin_mul_overflow(blocks, unit, &off))
        return -1;
    return off;
}

// The byte offsets where the window of skip= and seek= starts in the input
// and in the output; -1 when the operand is negative or does not fit.
// skip and seek count blocks of the operands' sizes (the clear, hash and
// count modes step over several of them at a time).
int64_t dd_in_start(const dd_ctx *ctx, uint32_t flags)
{
    return dd_block_offset(ctx->skip, (flags & DD_IFLAG_SKIP_BYTES) != 0 ? 1 : ctx->ibs_orig);
}

int64_t dd_out_start(const dd_ctx *ctx, uint32_t flags)
{
    const int64_t unit =
        (flags & DD_OFLAG_SEEK_BYTES) != 0 ? 1 : (ctx->mode == DD_MODE_COPY ? ctx->obs : ctx->ibs_orig);
    return dd_block_offset(ctx->seek, unit);
}

// The bytes a copy writes for the window of the input that starts at in_off
// (count= bounds it, conv=sync pads a short last block); -1 when the input's
// size is unknown.
int64_t dd_window_len(const dd_ctx *ctx, int64_t in_off)
{
    const uint32_t flags = ctx->flags.load();
    if (ctx->in_size < 0 || ctx->in_size_type == BLOCK_SIZE_UNLIMITED || in_off < 0)
        return -1;
    const int64_t ibs = ctx->ibs_orig;
    int64_t len = in_off < ctx->in_size ? ctx->in_size - in_off : 0;
    if ((flags & DD_CONV_SYNC) != 0 && len % ibs != 0)
        len += ibs - len % ibs;
    if ((flags & DD_F_COUNT) != 0) {
        int64_t most;
        if (ctx->count_arg <= 0)
            most = 0;
        else if (__builtin_mul_overflow(ctx->count_arg, ibs, &most))
            most = INT64_MAX;
        len = len < most ? len : most;
    }
    return len;
}

// The length a copy leaves in its output, for the writers that must know it
// at the open (an image is only complete at its stated size): the seek
// offset plus the bytes the run takes from the input.  A resume plans the
// length of the run it continues.  The input's size (0 when unknown) where
// the operands cannot be turned into bytes; the run refuses those itself.
int64_t dd_out_final_len(const dd_ctx *ctx)
{
    if (ctx->in_size <= 0 || ctx->in_size_type == BLOCK_SIZE_UNLIMITED)
        return ctx->in_size;
    const uint32_t flags = ctx->flags.load();
    const int64_t out_off = dd_out_start(ctx, flags);
    const int64_t len = dd_window_len(ctx, dd_in_start(ctx, flags));
    int64_t end;
    if (out_off < 0 || len < 0 || __builtin_add_overflow(out_off, len, &end))
        return ctx->in_size;
    return end;
}

// The output path of a copy records what is written into it.
void dd_add_out_keys(dd_ctx *ctx)
{
    char ver[256];
    const char *name = g_app.app_name != nullptr ? g_app.app_name : "zvdd";
    const char *v = g_app.app_ver != nullptr ? g_app.app_ver : "";
    str_sprintf_s(ver, sizeof(ver), "%s %s", name, v);
    url_set_query_int64(ctx->out_path, "fsize", dd_out_final_len(ctx), URL_QUERY_SET_ALWAYS);
    url_set_query_int(ctx->out_path, "sector_size", ctx->in_sector, URL_QUERY_SET_ALWAYS);
    url_set_query(ctx->out_path, "acquiry_soft_ver", ver, 1, URL_QUERY_SET_ALWAYS);
}

int dd_approve(dd_ctx *ctx)
{
    if (ctx->approve_text != nullptr) {
        char text[1024];
        dd_shown out = dd_show(ctx, ctx->out_name);
        str_sprintf_s(text, sizeof(text), "%s [%s] [%s]", out.c, ctx->out_info.info,
                      str_fmt_size_tmp(static_cast<uint64_t>(ctx->out_size), 0));
        if (ctx->approve_text(ctx->approve_arg, text) != 0)
            return DD_E_REFUSED;
    } else if (ctx->approve_rec != nullptr) {
        dd_approve_info rec{ctx->in_name, ctx->out_name, ctx->in_size, ctx->out_size};
        if (ctx->approve_rec(ctx->approve_arg, &rec) != 0)
            return DD_E_REFUSED;
    }
    return 0;
}

void dd_print_end(const char *what, const bd_dev_info *info, int64_t size, int64_t off, int32_t sector)
{
    fprintf(stderr, "%s type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", what, info->type,
            static_cast<long long>(size), str_fmt_size_tmp(static_cast<uint64_t>(size), 0),
            static_cast<long long>(off), sector, info->info);
}

int64_t dd_ceil_div(int64_t a, int64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// The helpers below stay out of line: their 8 KiB texts would otherwise add
// to the frame that opens the ends, on the worker's small stack.

// 1 when the end's path (its query aside) is the local path given.
bool dd_path_is(const char *path, const char *local)
{
    const size_t n = strlen(local);
    return strncmp(path, local, n) == 0 && (path[n] == '\0' || path[n] == '?');
}

// The status of the local object an end names: the standard streams by
// their descriptors, plain paths and the file scheme by their path part.
// 0, or -1 when the end is no local object or it does not exist.
[[gnu::noinline]] int dd_local_stat(const char *path, struct stat *st)
{
    if (dd_path_is(path, "/dev/stdin"))
        return fstat(0, st) == 0 ? 0 : -1;
    if (dd_path_is(path, "/dev/stdout"))
        return fstat(1, st) == 0 ? 0 : -1;
    if (!url_is_plain_path(path) && url_get_proto_type(path) != URL_PROTO_FILE)
        return -1;
    // on the heap: the worker's stack is small
    char *local = static_cast<char *>(os_malloc(DD_PATH_SIZE));
    if (local == nullptr)
        return -1;
    int r = url_get_path(path, local, DD_PATH_SIZE) == 0 && stat(local, st) == 0 ? 0 : -1;
    os_free(local);
    return r;
}

// A local end whose data only come in order: the standard streams, pipes,
// FIFOs, sockets and terminals.  Their positions are ignored, so a skip or
// seek must be done here.  The null, zero and random devices have nothing to
// skip over.
[[gnu::noinline]] bool dd_end_in_order(bd_dev *dev, const bd_dev_info *info, const char *path, const char *std_path)
{
    if (info->raw_type != BD_RAW_STREAM || bd_drv_type(dev) != BD_TYPE_FILE)
        return false;
    if (dd_path_is(path, std_path))
        return true;
    for (const char *vdev : {"/dev/null", "/dev/zero", "/dev/random"}) {
        if (dd_path_is(path, vdev))
            return false;
    }
    struct stat st;
    if (dd_local_stat(path, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

bool dd_in_in_order(dd_ctx *ctx)
{
    return dd_end_in_order(ctx->in_dev, &ctx->in_info, ctx->in_path, "/dev/stdin");
}

bool dd_out_in_order(dd_ctx *ctx)
{
    return dd_end_in_order(ctx->out_dev, &ctx->out_info, ctx->out_path, "/dev/stdout");
}

// The name of an in-order end as dd messages show it.
[[gnu::noinline]] dd_shown dd_stream_name(const dd_ctx *ctx, const char *path, const char *name)
{
    const char *fixed = dd_path_is(path, "/dev/stdin")    ? "standard input"
                        : dd_path_is(path, "/dev/stdout") ? "standard output"
                                                          : nullptr;
    dd_shown s = dd_show(ctx, fixed != nullptr ? "" : name);
    if (fixed != nullptr)
        str_safecopy(s.c, s.size(), fixed);
    return s;
}

// seek= on an in-order output: a seekable standard output moves on from its
// current offset, as dd does; anything else cannot seek, refused before
// anything is written.
[[gnu::noinline]] int dd_seek_in_order(dd_ctx *ctx, int64_t out_off)
{
    const bool std_out = dd_path_is(ctx->out_path, "/dev/stdout");
    if (std_out && lseek(STDOUT_FILENO, out_off, SEEK_CUR) >= 0) {
        ctx->out_off = out_off;
        return 0;
    }
    const char *why = strerror(std_out ? errno : ESPIPE);
    dd_errorf("'%s': cannot seek: %s\n", dd_stream_name(ctx, ctx->out_path, ctx->out_name).c, why);
    return DD_E_FAIL;
}

// skip= on an in-order input.  A seekable standard input moves on from its
// current offset.  Anything else is read and the bytes dropped, as dd does:
// skip blocks of ibs, each read counting even when it comes back short, or
// with skip_bytes the whole blocks and then one read of the rest.  A resume
// drops exactly the bytes the output already holds.
[[gnu::noinline]] int dd_skip_in_order(dd_ctx *ctx, int64_t in_off, bool exact)
{
    if (dd_path_is(ctx->in_path, "/dev/stdin") && lseek(STDIN_FILENO, in_off, SEEK_CUR) >= 0) {
        ctx->in_off = in_off;
        return 0;
    }
    const uint32_t flags = ctx->flags.load();
    const int64_t ibs = ctx->ibs_orig;
    int64_t reads = ctx->skip;
    int64_t tail = 0;
    if ((flags & DD_IFLAG_SKIP_BYTES) != 0) {
        reads = in_off / ibs;
        tail = in_off % ibs;
    }
    int64_t done = 0;
    for (;;) {
        int64_t len;
        if (exact) {
            len = in_off - done < ibs ? in_off - done : ibs;
        } else if (reads > 0) {
            len = ibs;
            reads--;
        } else {
            len = tail;
            tail = 0;
        }
        if (len <= 0)
            break;
        const int32_t n = bd_pread(ctx->in_dev, ctx->rbuf, static_cast<uint32_t>(len), 0);
        if (n < 0) {
            if (dd_check_stop(ctx) != 0)
                return DD_E_STOP;
            dd_errorf("skip [%s] offset=%lli error: %s\n", dd_show(ctx, ctx->in_name).c,
                      static_cast<long long>(done), bd_errstr(ctx->in_dev));
            return dd_dev_read_errno(ctx->in_proto, ctx->in_dev);
        }
        if (n == 0) {
            dd_errorf("'%s': cannot skip to specified offset\n",
                      dd_stream_name(ctx, ctx->in_path, ctx->in_name).c);
            break;
        }
        done += n;
    }
    ctx->in_off = done;
    DD_VERB("skip by reading: %lli bytes\n", static_cast<long long>(done));
    return 0;
}

// The files behind the ends that write caches stand for, by their status.
struct dd_end_files {
    static constexpr int kMax = 2 * ZVI_MAX_DEPTH;
    struct stat st[kMax];
    int n = 0;
    bool has(const struct stat &o) const
    {
        for (int i = 0; i < n; i++) {
            if (st[i].st_dev == o.st_dev && st[i].st_ino == o.st_ino)
                return true;
        }
        return false;
    }
    void add(const char *path)
    {
        if (n < kMax && path[0] != '\0' && dd_local_stat(path, &st[n]) == 0)
            n++;
    }
};

// The cache file and the source of each write cache along path (a source
// may be a write cache itself), into files; the first cache file into
// *first (a zero status when there is none).  false when path is no
// write cache.
[[gnu::noinline]] bool dd_zvi_files(const char *path, dd_end_files *files, struct stat *first)
{
    memset(first, 0, sizeof(*first));
    if (bdrv_zvi_probe(path, 0, nullptr) != 0)
        return false;
    // on the heap: the worker's stack is small
    auto *cur = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    auto *source = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    auto *cache = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    if (cur != nullptr && source != nullptr && cache != nullptr && str_safecopy(cur, URL_BUF_SIZE, path) == 0) {
        for (int depth = 0; depth < ZVI_MAX_DEPTH && bdrv_zvi_probe(cur, 0, nullptr) == 0; depth++) {
            if (zvi_paths(cur, source, cache, URL_BUF_SIZE) != 0)
                break;
            if (depth == 0 && cache[0] != '\0')
                dd_local_stat(cache, first);
            files->add(cache);
            files->add(source);
            if (str_safecopy(cur, URL_BUF_SIZE, source) != 0)
                break;
        }
    }
    os_free(cache);
    os_free(source);
    os_free(cur);
    return true;
}

int dd_same_file(dd_ctx *ctx, uint32_t flags);

// One file, or one device under two names.
bool dd_same_node(const struct stat &a, const struct stat &b)
{
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

// Images and containers are written from their first byte on, in order: a
// copy into one cannot start at a seek offset.  Refused before the output
// is opened, so that no file is made or changed.
[[gnu::noinline]] int dd_check_out_start(dd_ctx *ctx, uint32_t flags)
{
    if (ctx->mode != DD_MODE_COPY || ctx->seek == 0)
        return 0;
    if ((flags & DD_OFLAG_IMAGE) == 0 && url_is_plain_path(ctx->out_path))
        return 0;
    const uint32_t type = bd_probe_type(ctx->out_path);
    const char *why = type == BD_TYPE_ZVZ ? "containers are written from offset 0: seek= is refused for .zvz outputs"
                      : type == BD_TYPE_SMIF || type == BD_TYPE_VMDK2
                          ? "images are written from offset 0: seek= is refused for .E01 and .vmdk outputs"
                          : nullptr;
    if (why == nullptr)
        return 0;
    dd_errorf("of [%s] seek=%lli: %s\n", dd_show(ctx, ctx->out_name).c, static_cast<long long>(ctx->seek), why);
    return DD_E_FAIL;
}

// Checks of a copy's output before it is opened.  Input and output naming
// one regular file (also through a link or a standard stream) would lose
// the input to the truncation: refused unless conv=notrunc.  Write caches
// share their files with other ends: an output that is the cache file or
// the source of the input's write cache, or a write cache whose cache file
// the input reads, would destroy what the input reads (a cache file
// overwritten by the view's bytes no longer opens): refused with or
// without conv=notrunc; only one view onto itself is the same-file case.
// A seek onto an existing regular file keeps the bytes before the seek
// offset: the file is opened without truncation and cut at the offset once
// it is open.  Whether the two ends are one file or device is kept in
// same_file.
[[gnu::noinline]] int dd_check_copy_out(dd_ctx *ctx, uint32_t flags)
{
    ctx->same_file = 0;
    if (ctx->mode != DD_MODE_COPY && ctx->mode != DD_MODE_SYNC)
        return 0;
    if (const int r = dd_check_out_start(ctx, flags); r != 0)
        return r;
    if (ctx->need_in) {
        dd_end_files in_files, out_files;
        struct stat in_cache, out_cache;
        const bool in_zvi = dd_zvi_files(ctx->in_path, &in_files, &in_cache);
        const bool out_zvi = dd_zvi_files(ctx->out_path, &out_files, &out_cache);
        if (!in_zvi)
            in_files.add(ctx->in_path);
        struct stat written;
        const bool known = out_zvi ? out_cache.st_ino != 0 : dd_local_stat(ctx->out_path, &written) == 0;
        if (out_zvi)
            written = out_cache;
        const bool one_view = in_zvi && out_zvi && known && in_cache.st_ino != 0 &&
                              in_cache.st_dev == written.st_dev && in_cache.st_ino == written.st_ino;
        if ((in_zvi || out_zvi) && known && !one_view && in_files.has(written)) {
            dd_errorf("if [%s] and of [%s] share a file through a write cache: refused\n",
                      dd_show(ctx, ctx->in_name).c, dd_show(ctx, ctx->out_name).c);
            return DD_E_FAIL;
        }
        if (one_view) {
            ctx->same_file = 1;
            return dd_same_file(ctx, flags);
        }
    }
    if (ctx->mode != DD_MODE_COPY)
        return 0;
    struct stat out_st;
    if (dd_local_stat(ctx->out_path, &out_st) != 0)
        return 0;
    // Kept for every copy, conv=notrunc or not: one whose ends are one file
    // reads each block only after the one before it is written (no writer
    // beside the loop).
    struct stat in_st;
    if (ctx->need_in && dd_local_stat(ctx->in_path, &in_st) == 0 && dd_same_node(in_st, out_st)) {
        ctx->same_file = 1;
        if (S_ISREG(out_st.st_mode))
            return dd_same_file(ctx, flags);
    }
    if ((flags & DD_CONV_NOTRUNC) != 0 || !S_ISREG(out_st.st_mode))
        return 0;
    if (ctx->seek > 0 && !dd_path_is(ctx->out_path, "/dev/stdout"))
        ctx->out_oflag = (ctx->out_oflag & ~BD_O_TRUNC) | BD_O_APPEND;
    return 0;
}

// Input and output are one file (or one view): a copy that would truncate
// it first is refused.
int dd_same_file(dd_ctx *ctx, uint32_t flags)
{
    if (ctx->mode == DD_MODE_COPY && (flags & DD_CONV_NOTRUNC) == 0) {
        dd_errorf("if [%s] and of [%s] are the same file: refused without conv=notrunc\n",
                  dd_show(ctx, ctx->in_name).c, dd_show(ctx, ctx->out_name).c);
        return DD_E_FAIL;
    }
    return 0;
}

// The query keys of an end that no layer of its open took (a typing error
// that would otherwise go unseen): one line each, the run goes on.
void dd_name_unused_keys(const char *what, const char *name, const bd_dev *dev)
{
    const char *keys = bd_unused_keys(dev);
    if (keys[0] == '\0')
        return;
    os_shown shown(name);
    char *q = strchr(shown.c, '?');
    if (q != nullptr)
        *q = '\0';
    for (const char *k = keys; *k != '\0';) {
        const size_t n = strcspn(k, "&");
        char key[256];
        str_safecopy_trunc(key, sizeof(key), k);
        if (n < sizeof(key))
            key[n] = '\0';
        for (char *c = key; *c != '\0'; c++)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
                *c = '?';
        dd_errorf("%s [%s]: query key [%s] is not used\n", what, shown.c, key);
        k += n + (k[n] == '&' ? 1 : 0);
    }
}

// A URL input is reopened (to retry) as the version of the resource its
// first open found: blocks of two versions are never joined in one output.
void dd_keep_url_tag(dd_ctx *ctx)
{
    if (bd_drv_type(ctx->in_dev) != BD_TYPE_CURL || url_query_exists(ctx->in_path, "url_tag"))
        return;
    char tag[1024];
    if (bd_ioctl(ctx->in_dev, BLOCK_GET_URL_TAG, tag, sizeof(tag)) > 0)
        url_set_query(ctx->in_path, "url_tag", tag, 1, URL_QUERY_SET_ALWAYS);
}

}  // namespace

void dd_set_proxy(const char *path, const dd_opt *opt, char *out)
{
    if (str_safecopy(out, DD_PATH_SIZE, path) != 0)
        return;
    if (url_get_proto_type(path) == URL_PROTO_FILE)
        return;
    if (opt->proxy != nullptr)
        url_set_query(out, "proxy", opt->proxy, 1, URL_QUERY_SET_ALWAYS);
    else if (opt->proxy_url != nullptr)
        url_add_query_base64_url(out, "proxy_url", opt->proxy_url);
}

int dd_open_in(dd_ctx *ctx)
{
    if (!ctx->need_in) {
        ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
        return 0;
    }
    // the open's error record on the heap: the worker's stack is small and
    // the open below nests deep
    os_heap_rec<pl_err> err;
    if (err.p == nullptr)
        return DD_E_FAIL;
    ctx->in_dev = bd_open2s(ctx->in_path, dd_in_oflag(ctx->flags.load()), &ctx->in_abort, err.p);
    if (ctx->in_dev == nullptr) {
        if (dd_check_stop(ctx) != 0)
            return DD_E_STOP;
        dd_errorf("open [%s] error: %s\n", dd_show(ctx, ctx->in_name).c, errp_str(err.p));
        return dd_open_errno(err.p);
    }
    if (ctx->inited == 0)
        dd_name_unused_keys("if", ctx->in_name, ctx->in_dev);
    dd_keep_url_tag(ctx);
    return 0;
}

int dd_open_out(dd_ctx *ctx)
{
    if (!ctx->need_out)
        return 0;
    const uint32_t flags = ctx->flags.load();
    ctx->out_oflag = dd_out_oflag(ctx->mode, flags);
    if (ctx->mode != DD_MODE_COPY || (flags & DD_CONV_RESUME) != 0)
        ctx->flags.fetch_or(DD_CONV_NOTRUNC);
    if (ctx->mode == DD_MODE_COPY)
        dd_add_out_keys(ctx);
    int r = dd_check_copy_out(ctx, ctx->flags.load());
    if (r != 0)
        return r;

    // the open's error record on the heap, as for the input
    os_heap_rec<pl_err> err;
    if (err.p == nullptr)
        return DD_E_FAIL;
    ctx->out_dev = bd_open2s(ctx->out_path, ctx->out_oflag, &ctx->out_abort, err.p);
    // One more attempt with the same flags: an output whose contents are
    // kept is never truncated to make an open succeed.
    if (ctx->out_dev == nullptr && ctx->mode == DD_MODE_COPY) {
        *err.p = pl_err{};
        ctx->out_dev = bd_open2s(ctx->out_path, ctx->out_oflag, &ctx->out_abort, err.p);
    }
    if (ctx->out_dev == nullptr) {
        if (dd_check_stop(ctx) != 0)
            return DD_E_STOP;
        dd_errorf("open [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, errp_str(err.p));
        // the same status as the input's: a missing end, or another cause
        return dd_open_errno(err.p);
    }
    dd_name_unused_keys("of", ctx->out_name, ctx->out_dev);
    if (bd_info(ctx->out_dev, &ctx->out_info) < 0) {
        dd_errorf("bd_info [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
        return DD_E_FAIL;
    }
    ctx->out_size_type = static_cast<int32_t>(ctx->out_info.size_type);
    ctx->out_sector = static_cast<int32_t>(ctx->out_info.sector_size);
    ctx->out_size = static_cast<int64_t>(ctx->out_info.size);
    return dd_approve(ctx);
}

int dd_reopen_in_out(dd_ctx *ctx)
{
    if (ctx->need_in)
        DD_DBG("i_offset=%lli\n", static_cast<long long>(ctx->in_off));
    if (!ctx->need_out)
        return 0;
    ctx->out_oflag = (ctx->out_oflag & ~BD_O_TRUNC) | BD_O_APPEND;
    os_heap_rec<dd_err_text> text;
    if (text.p == nullptr)
        return DD_E_FAIL;
    char *err = text->t;
    ctx->out_dev = bd_open2(ctx->out_path, ctx->out_oflag, &ctx->out_abort, err);
    if (ctx->out_dev == nullptr) {
        dd_errorf("open [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, err);
        return DD_E_OPEN;
    }
    DD_DBG("o_offset=%lli\n", static_cast<long long>(ctx->out_off));
    if (ctx->mode == DD_MODE_COPY)
        return dd_pack_mode(ctx, 0);
    return 0;
}

namespace {

// The input's size, type and sector; with conv=bad_read the size of a bad
// chunk, which the input's block size must allow.
int dd_read_in_info(dd_ctx *ctx)
{
    if (bd_info(ctx->in_dev, &ctx->in_info) < 0) {
        dd_errorf("bd_info [%s] error: %s\n", dd_show(ctx, ctx->in_name).c, bd_errstr(ctx->in_dev));
        return DD_E_FAIL;
    }
    ctx->in_size_type = static_cast<int32_t>(ctx->in_info.size_type);
    ctx->in_size = static_cast<int64_t>(ctx->in_info.size);
    ctx->in_sector = static_cast<int32_t>(ctx->in_info.sector_size);
    DD_DBG("itype: %d [%s] sector_size=%d info=[%s]\n", ctx->in_size_type,
           ctx->in_info.size_type_name != nullptr ? ctx->in_info.size_type_name : "", ctx->in_sector,
           ctx->in_info.info);
    DD_DBG("%s [%s] vol_offset=%lld %lld [%s]\n", dd_show(ctx, ctx->in_name).c, ctx->in_info.info,
           static_cast<long long>(ctx->in_info.vol_start), static_cast<long long>(ctx->in_size),
           str_fmt_size_tmp(static_cast<uint64_t>(ctx->in_size), 0));
    if ((ctx->flags.load() & DD_CONV_BAD_READ) != 0) {
        // bad chunks are whole sectors of the input
        const int64_t sector = ctx->in_sector > 0 ? ctx->in_sector : 512;
        if (ctx->ibs % sector != 0) {
            dd_errorf("ibs=%d ibs must be sector_size (%d) aligned\n", static_cast<int>(ctx->ibs),
                      static_cast<int>(sector));
            return DD_E_FAIL;
        }
        const int64_t chunk = sector * ctx->bad_skip_sectors;
        ctx->bad_chunk = static_cast<int32_t>(chunk < ctx->ibs ? chunk : ctx->ibs);
    }
    return 0;
}

// The input's window, checked once the input is open and before the output
// is opened, so that a run refused here leaves no output behind (an
// existing one as it was): skip= must be a byte offset, and one beyond the
// end of an input of known size has nothing to copy.
int dd_check_in_window(dd_ctx *ctx)
{
    if (!ctx->need_in)
        return 0;
    const int64_t in_off = dd_in_start(ctx, ctx->flags.load());
    if (in_off < 0) {
        dd_errorf("file [%s] skip=%lli error: offset out of range\n", dd_show(ctx, ctx->in_name).c,
                  static_cast<long long>(ctx->skip));
        return DD_E_FAIL;
    }
    if (ctx->in_size > 0 && ctx->in_size_type != BLOCK_SIZE_UNLIMITED && in_off > ctx->in_size) {
        dd_errorf("file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                  dd_show(ctx, ctx->in_name).c, static_cast<long long>(in_off), static_cast<long long>(ctx->in_size));
        return DD_E_OFFSET;
    }
    return 0;
}

// conv=resume: the output already holds the first bytes of the window that
// starts at *in_off in the input and at *out_off in the output; the run goes
// on with what the uninterrupted run would still have written.  It reads on
// from the start of the block the output ends in (the window's blocks of
// ibs, of which count= counts the ones left), so that every block is read,
// padded and enciphered as that run reads it; the bytes of that block that
// the output already holds are dropped before the write (resume_in_end).
// An input whose reads may come short (a pipe, or any input of unknown
// size) cannot tell which blocks lie behind the output: a window of skip= or
// count= is not resumed from it.  A window already complete has nothing to
// copy (-7).
int dd_resume_window(dd_ctx *ctx, uint32_t flags, int64_t *in_off, int64_t *out_off)
{
    const dd_shown out = dd_show(ctx, ctx->out_name);
    if (ctx->out_size < *out_off) {
        dd_errorf("file [%s] size=%lli is shorter than the seek offset %lli: conv=resume cannot continue it\n", out.c,
                  static_cast<long long>(ctx->out_size), static_cast<long long>(*out_off));
        return DD_E_FAIL;
    }
    const int64_t have = ctx->out_size - *out_off;
    const bool window = ctx->skip != 0 || (flags & DD_F_COUNT) != 0;
    if (window && (ctx->in_size_type == BLOCK_SIZE_UNLIMITED || dd_in_in_order(ctx))) {
        dd_errorf("file [%s]: conv=resume with skip= or count= needs an input of known size (its reads may come "
                  "short, so the blocks behind the output cannot be known)\n",
                  dd_show(ctx, ctx->in_name).c);
        return DD_E_FAIL;
    }
    const int64_t win = dd_window_len(ctx, *in_off);
    if (win >= 0 && have >= win && (win > 0 || have > 0)) {
        const long long at = static_cast<long long>(*in_off + have);
        const long long size = static_cast<long long>(ctx->in_size);
        if (have > win && *in_off + have > ctx->in_size)
            dd_errorf("file [%s] skip=%lli size=%lli error: offset is larger than file size\n", out.c, at, size);
        else
            dd_errorf("file [%s] skip=%lli size=%lli error: no data to copy\n", out.c, at, size);
        return DD_E_OFFSET;
    }
    const int64_t blocks = have / ctx->ibs_orig;
    const int64_t back = have - blocks * ctx->ibs_orig;
    if ((flags & DD_CONV_SWAB) != 0 && (have - back) % 2 != 0) {
        dd_errorf("file [%s]: conv=resume with conv=swab cannot go on at the odd offset %lli\n", out.c,
                  static_cast<long long>(have - back));
        return DD_E_FAIL;
    }
    ctx->resume_in_end = *in_off + have;
    *in_off += have - back;
    *out_off += have;
    if ((flags & DD_F_COUNT) != 0)
        ctx->count_arg -= blocks;
    ctx->off_count.store(blocks);
    DD_VERB("resume: %lli bytes there, %lli blocks, input at %lli, output at %lli\n", static_cast<long long>(have),
            static_cast<long long>(blocks), static_cast<long long>(*in_off), static_cast<long long>(*out_off));
    return 0;
}

// skip= and seek= as byte offsets, checked against the output; a resume
// moves them on; the output truncated at its offset unless its contents
// are kept; then each end is placed at its offset (an end that goes only in
// order moves on from where it stands).  flags: the run's flags once the
// output is open.
int dd_place_ends(dd_ctx *ctx, uint32_t flags)
{
    int64_t in_off = dd_in_start(ctx, flags);
    int64_t out_off = dd_out_start(ctx, flags);
    if (ctx->need_out && out_off < 0) {
        dd_errorf("file [%s] seek=%lli error: offset out of range\n", dd_show(ctx, ctx->out_name).c,
                  static_cast<long long>(ctx->seek));
        return DD_E_FAIL;
    }
    if (ctx->mode == DD_MODE_COPY && (flags & DD_CONV_RESUME) != 0) {
        const int r = dd_resume_window(ctx, flags, &in_off, &out_off);
        if (r != 0)
            return r;
    }
    if (ctx->need_out && ctx->seek != 0 && (flags & DD_CONV_NOTRUNC) == 0 &&
        ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE) {
        if (bd_truncate(ctx->out_dev, static_cast<uint64_t>(out_off)) < 0) {
            dd_errorf("truncate [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
            return DD_E_FAIL;
        }
    }
    if (ctx->need_out && out_off > 0 && dd_out_in_order(ctx)) {
        const int r = dd_seek_in_order(ctx, out_off);
        if (r != 0)
            return r;
    }
    if (ctx->need_in && in_off > 0 && dd_in_in_order(ctx)) {
        const int r = dd_skip_in_order(ctx, in_off, (flags & DD_CONV_RESUME) != 0);
        if (r != 0)
            return r;
    } else if (ctx->need_in && in_off != 0) {
        ctx->in_off = in_off;
        DD_VERB("ctx->skip: %lli offset=%lli\n", static_cast<long long>(ctx->skip), static_cast<long long>(in_off));
    }
    if (ctx->need_out && out_off != 0) {
        ctx->out_off = out_off;
        DD_VERB("ctx->seek: %lli offset=%lli\n", static_cast<long long>(ctx->seek), static_cast<long long>(out_off));
    }
    return 0;
}

// The first opening of the run, after the input's open: the input's
// information and window, the output's open, skip and seek (and a resume's
// offsets), and a copy's pack transport.
int dd_first_open(dd_ctx *ctx)
{
    if (ctx->need_in) {
        const int r = dd_read_in_info(ctx);
        if (r != 0)
            return r;
    }
    int r = dd_check_in_window(ctx);
    if (r != 0)
        return r;
    r = dd_open_out(ctx);
    if (r != 0)
        return r;
    r = dd_place_ends(ctx, ctx->flags.load());
    if (r != 0)
        return r;
    if (ctx->mode == DD_MODE_COPY)
        return dd_pack_mode(ctx, 1);
    return 0;
}

// The output's size as it is now opened.
int dd_read_out_size(dd_ctx *ctx)
{
    if (!ctx->need_out)
        return 0;
    const int64_t size = bd_size(ctx->out_dev);
    if (size < 0) {
        dd_errorf("size [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
        return DD_E_FAIL;
    }
    ctx->out_size = size;
    return 0;
}

// The ends the mode uses, with their sizes and offsets.
void dd_print_ends(const dd_ctx *ctx)
{
    if (ctx->mode == DD_MODE_CLEAR) {
        dd_print_end("out", &ctx->out_info, ctx->out_size, ctx->out_off, ctx->out_sector);
    } else if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) {
        dd_print_end("in", &ctx->in_info, ctx->in_size, ctx->in_off, ctx->in_sector);
    } else {
        dd_print_end("in", &ctx->in_info, ctx->in_size, ctx->in_off, ctx->in_sector);
        dd_print_end("out", &ctx->out_info, ctx->out_size, ctx->out_off, ctx->out_sector);
    }
}

// Steps and bytes.  A known input size decides, also for an output of
// fixed size (a smaller output is met by the write step); only without it
// does the output's remaining size bound the run.
void dd_plan_steps(dd_ctx *ctx)
{
    // -1: not known.  A known remainder below 0 (an offset past the end) is
    // nothing to do; one byte past must not read as "not known".
    int64_t rem = -1;
    if (ctx->in_size != 0) {
        rem = ctx->in_size - ctx->in_off;
        rem = rem < 0 ? 0 : rem;
    } else if (ctx->need_out && (ctx->out_size_type == BLOCK_SIZE_FIXED || ctx->mode == DD_MODE_CLEAR)) {
        rem = ctx->out_size - ctx->out_off;
        rem = rem < 0 ? 0 : rem;
    }
    // Bytes are owed only by an input of known size (or a wipe): an input
    // of unknown size that ends early is no failure.
    int64_t need = ctx->in_size != 0 || !ctx->need_in ? rem : -1;
    int64_t count = rem == -1 ? -1 : dd_ceil_div(rem, ctx->ibs);
    if ((ctx->flags.load() & DD_F_COUNT) != 0) {
        // count= counts blocks of the operands' input size in a copy, also
        // when pack transport steps by the input's records (the window then
        // ends on a record or at the input's end), and in diff and sync,
        // whose passes end at the window's end; the hash, count and clear
        // modes count their own steps
        const bool by_bs = ctx->mode == DD_MODE_COPY || ctx->diff_state != nullptr;
        const int64_t unit = by_bs ? ctx->ibs_orig : ctx->ibs;
        int64_t given = ctx->count_arg < 0 ? 0 : ctx->count_arg;
        int64_t given_bytes;
        if (__builtin_mul_overflow(given, unit, &given_bytes))
            given_bytes = INT64_MAX;
        if (unit != ctx->ibs)
            given = dd_ceil_div(given_bytes, ctx->ibs);
        if (rem == -1) {
            // without a known size the count of reads decides, partial ones
            // included, as dd counts them: no byte total is owed
            count = given;
        } else {
            count = count < given ? count : given;
            need = need < given_bytes ? need : given_bytes;
        }
    }
    // a resume reads the block the output ends in whole: the bytes of it
    // already there are not owed
    const int64_t there = ctx->resume_in_end - ctx->in_off;
    if (need > 0 && there > 0)
        need = need > there ? need - there : 0;
    ctx->count.store(count);
    ctx->need_bytes.store(need);
    if ((ctx->flags.load() & DD_CONV_RESUME) != 0 && ctx->in_size != 0) {
        if (count != -1)
            ctx->all_count.store(count + ctx->off_count.load());
        DD_VERB("all_count=%lli off_count=%lli\n", static_cast<long long>(ctx->all_count.load()),
                static_cast<long long>(ctx->off_count.load()));
    }
}

// A copy fills its read buffer with the first read: its pages are mapped
// in one call instead of one fault each (a large share of a short run).
// Only what the plan will use: an input of known size touches no more than
// that size, one of unknown size (a stream) as much as it brings.
void dd_prefault_bufs(dd_ctx *ctx)
{
    const int64_t need = ctx->need_bytes.load();
    if (ctx->mode != DD_MODE_COPY || ctx->rbuf == nullptr || need <= 0)
        return;
    size_t len = ctx->ibs;
    if (static_cast<uint64_t>(need) < len)
        len = static_cast<size_t>(need);
    os_mem_prefault(ctx->rbuf, len);
    if (ctx->wbuf != ctx->rbuf)
        os_mem_prefault(ctx->wbuf, ctx->obs < len ? ctx->obs : len);
}

}  // namespace

// The steps in their order.  Opened again (inited set), a run only reopens
// its ends: the offsets, the printed ends and the plan are made once.
int dd_init(dd_ctx *ctx)
{
    int r = dd_open_in(ctx);
    if (r != 0)
        return r;
    r = ctx->inited == 0 ? dd_first_open(ctx) : dd_reopen_in_out(ctx);
    if (r != 0)
        return r;
    r = dd_read_out_size(ctx);
    if (r != 0)
        return r;
    r = dd_modes_open(ctx);
    if (r != 0)
        return r;
    if (ctx->inited != 0)
        return 0;
    dd_print_ends(ctx);
    dd_plan_steps(ctx);
    dd_prefault_bufs(ctx);
    if (ctx->retry_open == 0)
        ctx->retry_open = 1;
    ctx->inited = 1;
    return 0;
}
