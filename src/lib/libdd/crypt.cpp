// The engine's block cipher (set up from ZV_CRYPT_NAME, ZV_CRYPT_KEY and
// ZV_CRYPT_ENC) and the pack-transport decision of a copy.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_imp.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_safe.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kKeySize = 4096;

// A decimal integer in the range of int, nothing else.
bool parse_decimal(const char *text, int32_t *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    if (*p == '\0')
        return false;
    for (const char *q = p; *q != '\0'; q++)
        if (*q < '0' || *q > '9')
            return false;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Zeroes the key buffer when the scope ends, whatever path leaves it.
struct key_wipe {
    uint8_t *p;
    size_t n;
    ~key_wipe() { explicit_bzero(p, n); }
};

// Whole records go from end to end in pack transport, untouched: it only
// serves a run whose output would get the very same bytes from a plain
// copy.  Padding, swapping and the digests of the written data need the
// plain bytes, and the window of skip, seek and count must fall on the
// input's records (its end may be the input's end), as must the point
// where a resume goes on.
bool dd_pack_same_bytes(const dd_ctx *ctx)
{
    const uint32_t flags = ctx->flags.load();
    if ((flags & (DD_CONV_SYNC | DD_CONV_SWAB | DD_STATUS_MD5 | DD_STATUS_SHA1)) != 0)
        return false;
    const int64_t rec = ctx->pack.block_len;
    if (rec <= 0 || ctx->in_off % rec != 0 || ctx->out_off % rec != 0 || ctx->resume_in_end > ctx->in_off)
        return false;
    if ((flags & DD_F_COUNT) == 0 || ctx->count_arg <= 0)
        return true;
    int64_t len;
    if (__builtin_mul_overflow(ctx->count_arg, static_cast<int64_t>(ctx->ibs_orig), &len))
        len = INT64_MAX;
    return len % rec == 0 || (ctx->in_size > 0 && len >= ctx->in_size - ctx->in_off);
}

} // namespace

int dd_crypt_init(dd_ctx *ctx)
{
    ctx->cipher_enc = 1;
    const char *env_name = os_getenv("ZV_CRYPT_NAME");
    if (env_name == nullptr)
        return 0;
    char name[kNameSize];
    name[0] = '\0';
    if (strlen(env_name) < sizeof(name))
        str_safecopy(name, sizeof(name), env_name);
    fprintf(stderr, "ZV_CRYPT_NAME=%s\n", name);

    uint8_t key[kKeySize];
    key_wipe wipe{key, sizeof(key)};
    explicit_bzero(key, sizeof(key));
    const char *env_key = os_getenv("ZV_CRYPT_KEY");
    if (env_key != nullptr) {
        const size_t len = strlen(env_key);
        if (len >= sizeof(key)) {
            DD_CRIT("ZV_CRYPT_KEY error: the key text is too long (%zu characters, at most %zu)\n", len,
                    sizeof(key) - 1);
            return -1;
        }
        memcpy(key, env_key, len);
    } else {
        // A key for this run only, from the system's secure source; it is
        // never shown, so the output cannot be decrypted.
        if (memory_random_srand(key, 32) != 32) {
            DD_CRIT("ZV_CRYPT_KEY error: no random key available\n");
            return -1;
        }
        fprintf(stderr, "ZV_CRYPT_KEY is not set: a random key is used and never shown, the output cannot be "
                        "decrypted\n");
    }

    const char *env_enc = os_getenv("ZV_CRYPT_ENC");
    if (env_enc != nullptr) {
        int32_t enc = 0;
        if (!parse_decimal(env_enc, &enc)) {
            DD_CRIT("ZV_CRYPT_ENC=%s error: not a decimal integer\n", env_enc);
            return -1;
        }
        ctx->cipher_enc = enc;
        fprintf(stderr, "ZV_CRYPT_ENC=%d\n", enc);
    }

    ctx->cipher = cipher_bs_open(name);
    if (ctx->cipher == nullptr) {
        DD_CRIT("cipher_bs_open [%s] failed", name);
        return -1;
    }
    const int r = cipher_setkey(ctx->cipher, key);
    explicit_bzero(key, sizeof(key));
    if (r != 0) {
        DD_CRIT("cipher_setkey failed");
        return -1;
    }
    return 0;
}

void dd_crypt_block(dd_ctx *ctx, uint64_t offset, uint8_t *buf, uint32_t len)
{
    if (ctx->cipher_enc != 0)
        cipher_bs_encrypt(ctx->cipher, offset, buf, len);
    else
        cipher_bs_decrypt(ctx->cipher, offset, buf, len);
}

int dd_crypt_close(dd_ctx *ctx)
{
    if (ctx->cipher != nullptr)
        cipher_bs_close(ctx->cipher);
    ctx->cipher = nullptr;
    return 0;
}

int dd_crypt_fill(dd_ctx *ctx, int got, uint32_t want, uint32_t unit)
{
    // Short reads of a pipe would make the cipher's units depend on how the
    // writer chunked its data: read on until the block is full (or holds
    // whole units) or the input ends.
    while (got > 0 && static_cast<uint32_t>(got) < want && (unit == 0 || static_cast<uint32_t>(got) % unit != 0)) {
        const int r = dd_pread_imp(ctx, ctx->in_dev, ctx->rbuf + got, want - static_cast<uint32_t>(got),
                                   static_cast<uint64_t>(ctx->in_off) + static_cast<uint64_t>(got));
        if (r < 0)
            return r;
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

int dd_pack_mode(dd_ctx *ctx, int first)
{
    // a reopen keeps the first decision
    const bool was_off = first == 0 && ctx->pack.on != 1;
    ctx->pack.sector_size = static_cast<uint32_t>(ctx->in_sector);
    ctx->pack.block_len = ctx->ibs_orig;
    // Always asked, so that a new container output still receives its codec,
    // sector size and block length.
    if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) == -1) {
        dd_errorf("bd_set_best_pack_mode failed\n");
        return DD_E_FAIL;
    }
    // Packed blocks would pass the engine cipher by: plain transfer then.
    if (ctx->disable_pack_transport != 0 || ctx->cipher != nullptr || was_off ||
        (first != 0 && ctx->pack.on == 1 && !dd_pack_same_bytes(ctx))) {
        bd_clear_pack_mode(ctx->in_dev, ctx->out_dev);
        ctx->pack.on = 0;
    }
    if (ctx->pack.on != 1 || first == 0)
        return 0;

    DD_DBG("pack mode start...\n");

    const size_t page = pl_page_size > 0 ? static_cast<size_t>(pl_page_size) : 4096;
    const size_t size = 2 * static_cast<size_t>(ctx->pack.block_len);
    auto *buf = static_cast<uint8_t *>(os_malloc_align(size, page));
    if (buf == nullptr) {
        dd_errorf("malloc [%zu] fail\n", size);
        return DD_E_FAIL;
    }
    if ((ctx->flags.load() & DD_F_SEP_WBUF) != 0 && ctx->wbuf != nullptr && ctx->wbuf != ctx->rbuf)
        os_free_align(ctx->wbuf);
    ctx->flags.fetch_and(~DD_F_SEP_WBUF);
    if (ctx->rbuf != nullptr)
        os_free_align(ctx->rbuf);
    ctx->rbuf = ctx->wbuf = buf;
    ctx->ibs = ctx->obs = ctx->pack.block_len;
    return 0;
}
