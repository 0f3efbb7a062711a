// The digests an image input stores (an EWF image's MD5 and SHA-1), checked
// against the digests a run computes anyway: a set of segment files that
// were mixed from two acquisitions of the same layout passes every chunk's
// checksum, and only the stored digest of the whole image tells.  A run
// that read part of the image, or changed the bytes before its digests saw
// them, compares nothing: only the run's own digests of the image's data as
// it stands are compared, so no digest is computed for this alone.
#include <cstring>

#include "libdd/dd_imp.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/env/pl_proc.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/string/str_hex.h"
#include "roreri/tframe/file_hash.h"

namespace {

struct kind_row {
    uint32_t flag;    // file_hash_flag of the kind
    uint32_t status;  // the status word of a copy that computes it
    uint32_t len;
    const char *word;
};
constexpr kind_row k_kinds[2] = {
    {FILE_HASH_MD5, DD_STATUS_MD5, PL_MD5_LEN, "MD5"},
    {FILE_HASH_SHA1, DD_STATUS_SHA1, PL_SHA1_LEN, "SHA1"},
};

// Whether the run's digests are those of the input's whole data as the
// device reads it: from its first byte to its end, and in a copy, written
// as they were read (no swapping, padding or cipher of the engine or the
// output between the read and the digests).
bool read_whole_input(const dd_ctx *ctx)
{
    if (ctx->in_dev == nullptr || ctx->skip != 0 || ctx->in_size <= 0 || ctx->in_off != ctx->in_size)
        return false;
    if (ctx->mode == DD_MODE_HASH)
        return ctx->hash_state != nullptr;
    if (ctx->mode != DD_MODE_COPY)
        return false;
    const uint32_t flags = ctx->flags.load();
    return (flags & DD_CONV_SWAB) == 0 && ctx->cipher == nullptr &&
           (ctx->out_dev == nullptr || ctx->out_dev->cipher == nullptr) && ctx->done_bytes.load() == ctx->in_size;
}

}  // namespace

void dd_stored_digest_check(dd_ctx *ctx)
{
    if (!read_whole_input(ctx))
        return;
    const uint32_t flags = ctx->flags.load();
    uint8_t copy_md5[PL_MD5_LEN], copy_sha1[PL_SHA1_LEN];
    const bool copy = ctx->mode == DD_MODE_COPY;
    if (copy && (flags & (DD_STATUS_MD5 | DD_STATUS_SHA1)) != 0)
        dd_copy_digests(ctx, copy_md5, copy_sha1);
    dd_stored_check c = {};
    for (int k = 0; k < 2; k++) {
        const kind_row &row = k_kinds[k];
        uint8_t read[PL_SHA1_LEN];
        if (copy) {
            if ((flags & row.status) == 0)
                continue;
            memcpy(read, k == 0 ? copy_md5 : copy_sha1, row.len);
        } else if (dd_hash_digest(ctx, row.flag, read, sizeof(read)) != 1) {
            continue;
        }
        bd_stored_digest_arg a = {};
        a.kind = row.flag;
        if (bd_ioctl(ctx->in_dev, BLOCK_GET_STORED_DIGEST, &a, sizeof(a)) < 0) {
            // the run's data stand; only their check could not be made
            DD_ERR("stored digest of [%s]: %s\n", dd_show(ctx, ctx->in_name).c, bd_errstr(ctx->in_dev));
            continue;
        }
        if (a.len != row.len || a.format == nullptr)
            continue;
        c.format = a.format;
        c.compared[k] = 1;
        memcpy(c.stored[k], a.digest, row.len);
        memcpy(c.read[k], read, row.len);
        c.differ[k] = memcmp(a.digest, read, row.len) != 0 ? 1 : 0;
    }
    c.bad_bytes = ctx->bad_bytes.load();
    pl_mutex_guard g(&ctx->digest_lock);
    ctx->stored_check = c;
}

namespace {

// The comparison as the worker left it (an interim report may ask while
// it is made).
dd_stored_check stored_check_of(dd_ctx *ctx)
{
    pl_mutex_guard g(&ctx->digest_lock);
    return ctx->stored_check;
}

}  // namespace

void dd_print_stored_digest(dd_ctx *ctx, FILE *f, int r)
{
    const dd_stored_check c = stored_check_of(ctx);
    if (r != 0 || c.format == nullptr)
        return;
    for (int k = 0; k < 2; k++) {
        if (!c.compared[k])
            continue;
        const kind_row &row = k_kinds[k];
        char stored[2 * PL_SHA1_LEN + 1], read[2 * PL_SHA1_LEN + 1];
        str_bin_encode_hex(c.stored[k], row.len, stored, sizeof(stored));
        str_bin_encode_hex(c.read[k], row.len, read, sizeof(read));
        const dd_shown name = dd_show(ctx, ctx->in_name);
        if (!c.differ[k])
            dd_colorf(f, 0, "%s image [%s]: the data read match its stored %s\n", c.format, name.c, row.word);
        else if (c.bad_bytes == 0)
            dd_colorf(f, DD_COLOR_ERR, "%s image [%s]: the data read do not match its stored %s %s, read %s\n",
                      c.format, name.c, row.word, stored, read);
        else
            dd_colorf(f, DD_COLOR_ERR,
                      "%s image [%s]: the data read do not match its stored %s %s, read %s, with its %lld bad "
                      "bytes filled\n",
                      c.format, name.c, row.word, stored, read, static_cast<long long>(c.bad_bytes));
    }
}

int dd_stored_digest_status(dd_ctx *ctx)
{
    const dd_stored_check c = stored_check_of(ctx);
    if (c.format == nullptr || c.bad_bytes != 0)
        return 0;
    return c.differ[0] || c.differ[1] ? DD_E_READ : 0;
}
