// The side file "<container>_off" that collects checkpoints while a
// container is written, and the trailer that holds them once it is finished.
#include <cerrno>
#include <cstring>

#include "libzvz/zvz_inter.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"

namespace {

// The side file starts with the container's guid, followed by one 8-byte file offset per
// checkpoint.
constexpr uint32_t k_guid_len = 16;
// Set in the length word at both ends of a trailer; zvz_off_cache_read rejects a length without
// it.
constexpr uint32_t k_trailer_flag = 0x80000000u;
// Largest entry area in bytes. OFF_CACHE_MAX_SLOTS is derived from the same number, so the two
// must change together.
constexpr uint32_t k_trailer_max = 0x6400000u;

// The guid is itself two 8-byte words, so testing the whole size is enough: 16, 24 and 32 pass, 20
// does not.
bool side_size_valid(int64_t size) { return size >= k_guid_len && size % 8 == 0; }

}  // namespace

// Clearing the pointer makes a second close harmless, and it makes write_cache_info_set and
// write_cache_info_put refuse until the next init.
int write_cache_info_close(write_cache_info *w) {
    if (w->file) os_file_close(w->file);
    w->file = nullptr;
    return 0;
}

// With fresh set, an existing side file is emptied; otherwise it is continued where it ended, or
// created if it cannot be opened. w->file is assigned only after every check has passed, so a
// failed init leaves w closed and each error path closes f itself.
int write_cache_info_init(write_cache_info *w, const char *woff_name, const uint8_t guid[16], int byte_order,
                          uint32_t off_blksize, uint32_t block_len, int fresh) {
    write_cache_info_close(w);
    const uint32_t create = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;
    os_file_ctx *f = os_file_open(woff_name, fresh ? create : OS_FILE_RDWR);
    if (!f && !fresh) f = os_file_open(woff_name, create);
    if (!f) return -1;
    int64_t size = os_file_size(f);
    if (size < 0) {
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_size error: ");
        os_file_close(f);
        return -1;
    }
    // A new or emptied file gets its guid first, because later opens compare it before they use
    // the checkpoints.
    if (size == 0) {
        if (os_file_pwrit(f, guid, k_guid_len, 0) != k_guid_len) {
            ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_pwrite error: ");
            os_file_close(f);
            return -1;
        }
        w->last_idx = 0;
    } else {
        if (!side_size_valid(size)) {
            ZVZ_ERR("cache_file len=%d error\n", (int)size);
            os_file_close(f);
            return -1;
        }
        uint8_t head[k_guid_len];
        if (os_file_pread(f, head, k_guid_len, 0) != k_guid_len) {
            ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_pread error: ");
            os_file_close(f);
            return -1;
        }
        // The file is found by name alone, so the guid is what ties it to this container. Without
        // this check, offsets collected for another container could be continued here.
        if (memcmp(head, guid, k_guid_len) != 0) {
            ZVZ_ERR("guid unequal error\n");
            os_file_close(f);
            return -1;
        }
        // The checkpoint count follows from the size, less the two words of the guid: 40 bytes
        // give 5 - 2 = 3, and the next one expected is number 4.
        w->last_idx = (uint32_t)(size / 8 - 2);
    }
    w->file = f;
    w->byte_order = byte_order;
    w->step = off_cache_step(off_blksize, block_len);
    ZVZ_VERB("ctx->last_idx=%d\n", (int)w->last_idx);
    return 0;
}

// Checkpoints must arrive in order, since a word's position is its only link to a logical offset.
// With step 90 and last_idx 2 only offset 270 is stored, at file position 16 + 8 x 2 = 32; other
// offsets return 0 and are ignored.
int write_cache_info_set(write_cache_info *w, uint64_t off, uint64_t foff) {
    if (!w->file) return -1;
    if (w->step == 0 || off != ((uint64_t)w->last_idx + 1) * w->step) return 0;
    uint8_t word[8];
    zvz_put64(word, foff, w->byte_order);
    if (os_file_pwrit(w->file, word, 8, (int64_t)k_guid_len + 8 * (int64_t)w->last_idx) != 8)
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "error: ");
    ++w->last_idx;
    return 0;
}

// Replaces all checkpoints at once; write_cache_info_set then continues after them, as last_idx is
// recomputed from len.
int write_cache_info_put(write_cache_info *w, const uint8_t *entries, uint32_t len) {
    if (!w->file) return -1;
    if (len > 0 && os_file_pwrit(w->file, entries, len, k_guid_len) != (int64_t)len) {
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_pwrite error: ");
        return -1;
    }
    // Cuts off older words behind the new ones, which the next init would otherwise count as
    // checkpoints.
    if (os_file_ftruncate(w->file, (int64_t)k_guid_len + len) != 1) return -1;
    w->last_idx = len / 8;
    return 0;
}

// On success the caller owns *entries and releases it with os_free; it stays null when the file
// holds no checkpoints. *missing becomes 1 only if the open failed because the file does not
// exist, which tells that case from other failures.
int write_cache_info_get(const char *woff_name, const uint8_t guid[16], uint8_t **entries, uint32_t *len,
                         int *missing) {
    *entries = nullptr;
    *len = 0;
    if (missing) *missing = 0;
    os_file_ctx *f = os_file_open(woff_name, OS_FILE_RDONLY);
    if (!f) {
        // errno is read before the log call, which might change it.
        if (missing) *missing = errno == ENOENT;
        ZVZ_LOG(LOG2_DBG | LOG_F_ERRNO, "name=%s error: ", woff_name);
        return -1;
    }
    int r = -1;
    int64_t size = os_file_size(f);
    uint8_t head[k_guid_len];
    if (size < 0) {
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_size error: ");
    } else if (size == k_guid_len) {
        // Returns success with len 0, and without comparing the guid, since there are no offsets
        // that could be misapplied.
        ZVZ_DBG("no off_cache data\n");
        r = 0;
    } else if (!side_size_valid(size) || size - k_guid_len > k_trailer_max) {
        ZVZ_ERR("cache_file len=%d error\n", (int)size);
    } else if (os_file_pread(f, head, k_guid_len, 0) != k_guid_len) {
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_pread error: ");
    } else if (memcmp(head, guid, k_guid_len) != 0) {
        r = -1;
    } else {
        // The size test above keeps this within k_trailer_max, so the narrowing loses nothing.
        uint32_t n = (uint32_t)(size - k_guid_len);
        auto *buf = static_cast<uint8_t *>(os_malloc(n));
        if (buf && os_file_pread(f, buf, n, k_guid_len) == (int64_t)n) {
            *entries = buf;
            *len = n;
            r = 0;
        } else {
            if (buf) ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "os_file_pread error: ");
            os_free(buf);
        }
    }
    os_file_close(f);
    return r;
}

// A trailer is a flagged length word, the entries, and the same word again, ending exactly at the
// end of the file. Returns -2 when the bytes do not fit that shape and -1 with the error record
// filled when reading or allocating fails. On 0 the caller must free *entries.
int zvz_off_cache_read(zvz_ctx *ctx, uint8_t **entries, uint32_t *len) {
    *entries = nullptr;
    *len = 0;
    const uint64_t oc = ctx->header.off_cache;
    const int bo = ctx->byte_order;
    int64_t size = os_file_size(ctx->file);
    if (size < 0) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    if (oc + 8 >= (uint64_t)size) return -2;
    uint8_t word[4];
    if (os_file_pread(ctx->file, word, 4, (int64_t)oc) != 4) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    uint32_t tlen = zvz_get32(word, bo);
    // The closing copy is read from the file's last four bytes, so a trailer cut short or followed
    // by other data shows up as a mismatch.
    if (os_file_pread(ctx->file, word, 4, size - 4) != 4) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    uint32_t tlen1 = zvz_get32(word, bo);
    if (tlen != tlen1) {
        ZVZ_DBG("off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
        return -2;
    }
    if (!(tlen & k_trailer_flag)) {
        ZVZ_DBG("off cache len data error\n");
        return -2;
    }
    tlen &= ~k_trailer_flag;
    if (tlen < 8 || tlen > k_trailer_max) {
        ZVZ_DBG("tlen=%u off cache len data error2\n", tlen);
        return -2;
    }
    // The two length words take 8 bytes: a trailer at 1000 in a file of 1024 bytes must state 16,
    // which is two checkpoints.
    uint64_t avail = (uint64_t)size - oc - 8;
    if (tlen != avail) {
        ZVZ_DBG("len=%u tlen=%u off cache len data error3\n", (unsigned)avail, tlen);
        return -2;
    }
    auto *buf = static_cast<uint8_t *>(os_malloc(tlen));
    if (!buf) {
        ZVZ_ERRP(ctx, ZVZ_E_NO_MEMORY, nullptr);
        return -1;
    }
    if (os_file_pread(ctx->file, buf, tlen, (int64_t)oc + 4) != (int64_t)tlen) {
        ZVZ_ERRNO(ctx);
        os_free(buf);
        return -1;
    }
    *entries = buf;
    *len = tlen;
    return 0;
}

// Mode goes straight to off_cache_set_buf: 1 loads the trailer into the index, 2 compares them. A
// -2 can therefore mean a malformed trailer, too many entries for the index, or a differing
// offset.
int zvz_off_cache_file(zvz_ctx *ctx, int mode) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    int r = zvz_off_cache_read(ctx, &buf, &len);
    if (r != 0) return r;
    r = off_cache_set_buf(&ctx->index, mode, ctx->byte_order, buf, len);
    os_free(buf);
    return r;
}

int zvz_off_cache_write(zvz_ctx *ctx, const uint8_t *entries, uint32_t len) {
    // Without a trailer the new one goes to the end of the file; with one it is written over the
    // old at the same offset.
    if (ctx->header.off_cache == 0) {
        int64_t size = os_file_size(ctx->file);
        if (size < 0) return -1;
        ctx->header.off_cache = (uint64_t)size;
    }
    const uint64_t oc = ctx->header.off_cache;
    uint8_t word[4];
    zvz_put32(word, len | k_trailer_flag, ctx->byte_order);
    struct iovec iov[3] = {{word, 4}, {const_cast<uint8_t *>(entries), len}, {word, 4}};
    if (zvz_pwritev_all(ctx->file, iov, 3, (int64_t)oc) != (int64_t)len + 8) return -1;
    uint8_t field[8];
    zvz_put64(field, oc, ctx->byte_order);
    // 40 is the place of off_cache in the layout of zvz_header_encode. It is written after the
    // trailer, so the header on disk does not name a new trailer before its bytes have been
    // written.
    if (os_file_pwrit(ctx->file, field, 8, 40) != 8) return -1;
    return 0;
}

int zvz_off_cache_enable(zvz_ctx *ctx) {
    if (ctx->index_active) return 0;
    // Set before the work is done, so the index is built at most once while the flag stays set,
    // and later calls return 0 at once.
    ctx->index_active = 1;
    uint32_t blk = ctx->header.off_blksize ? ctx->header.off_blksize : ZVZ_OFF_BLKSIZE_DEFAULT;
    if (off_cache_init(&ctx->index, ctx->header.file_len, blk, ctx->header.block_len) != 0) {
        ZVZ_ERRP(ctx, ZVZ_E_NO_MEMORY, nullptr);
        return -1;
    }
    if (ctx->header.off_cache != 0) {
        int r = zvz_off_cache_file(ctx, 1);
        if (r < 0) ZVZ_DBG("zvz_off_cache_init_form_file failed\n");
        return r < 0 ? r : 0;
    }
    ZVZ_DBG("load woff_name %s\n", ctx->woff_name);
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // Without a trailer the side file is only a help: if it is absent, has another guid or does
    // not fit the index, the call still succeeds and the slots not loaded stay unknown.
    if (write_cache_info_get(ctx->woff_name, ctx->header.guid, &buf, &len) == 0 && len > 0) {
        int r = off_cache_set_buf(&ctx->index, 1, ctx->byte_order, buf, len);
        ZVZ_DBG("off_cache_set_buf woff_wlen=%u ret=%d\n", len, r);
    }
    os_free(buf);
    return 0;
}

int zvz_has_off_cache(const zvz_ctx *ctx) { return ctx->header.off_cache != 0; }

// A container without a trailer has nothing to contradict the index and passes with 0.
int zvz_off_cache_verify(zvz_ctx *ctx) { return ctx->header.off_cache != 0 ? zvz_off_cache_file(ctx, 2) : 0; }

// Writes slots 1 to max_idx - 1, filled or not; an unknown slot goes out as 0, which
// off_cache_find skips after loading. Three slots make a 16-byte entry area.
int zvz_off_cache_from_index(zvz_ctx *ctx) {
    off_cache_ctx *idx = &ctx->index;
    if (idx->max_idx < 2) return 0;
    uint32_t len = (idx->max_idx - 1) * 8;
    auto *buf = static_cast<uint8_t *>(os_malloc(len));
    if (!buf) return -1;
    for (uint32_t i = 1; i < idx->max_idx; ++i) zvz_put64(buf + 8 * (size_t)(i - 1), idx->entries[i].foff, ctx->byte_order);
    int r = zvz_off_cache_write(ctx, buf, len);
    os_free(buf);
    return r;
}

int zvz_off_cache_test(zvz_ctx *ctx) {
    off_cache_ctx *idx = &ctx->index;
    ZVZ_DBG("count=%d\n", (int)idx->last_idx);
    auto *buf = static_cast<uint8_t *>(os_malloc(2 * (size_t)ctx->header.block_len));
    if (!buf) return -1;
    int r = 0;
    for (uint32_t i = 0; i < idx->last_idx && i < idx->max_idx; ++i) {
        const off_cache_entry &e = idx->entries[i];
        if (e.foff == 0) continue;
        ZVZ_DBG("off=%llu foff=%llu\n", (unsigned long long)e.off, (unsigned long long)e.foff);
        // Reads by logical offset, as any caller would, rather than going to e.foff directly.
        r = zvz_pread_block(ctx, e.off, buf, ctx->header.block_len);
        if (r < 0 && ctx->errp) ZVZ_DBG("read errno=%d error:%s\n", ctx->errp->code, errp_str(ctx->errp));
    }
    os_free(buf);
    return r;
}

int zvz_off_cache_fix_del(zvz_ctx *ctx) {
    // When a trailer was met while walking the records, the place where it was found overrides the
    // header's value, and the cut below is made there.
    if (ctx->trailer_seen && ctx->rec_foff != ctx->header.off_cache) ctx->header.off_cache = ctx->rec_foff;
    if (ctx->header.off_cache == 0) return 0;
    uint8_t zero[8] = {};
    // The header field is cleared before the file is cut. Stopping between the two leaves unused
    // bytes at the end, whereas the other order would leave a header pointing past the end of the
    // file.
    if (os_file_pwrit(ctx->file, zero, 8, 40) != 8) {
        ZVZ_ERRNO(ctx);
        return -1;
    }
    if (os_file_ftruncate(ctx->file, (int64_t)ctx->header.off_cache) != 1) {
        ZVZ_LOG(LOG2_ERR | LOG_F_ERRNO, "truncate error: ");
        return -1;
    }
    // Cleared in memory only after both steps worked, so a repeated call still knows where to cut.
    ctx->header.off_cache = 0;
    return 0;
}

int zvz_woff_cache_write_to_file(zvz_ctx *ctx) {
    ZVZ_VERB("==>\n");
    // Nothing was ever written: there is no side file to turn into a trailer.
    if (ctx->header_dirty) return 0;
    // Opened on records of an earlier run and nothing appended: settle them
    // first, so the trailer covers exactly the records that file_len covers.
    if (ctx->tail_fix && zvz_tail_fix(ctx) != 0) return -1;
    // The collecting handle is closed first, since write_cache_info_get opens the side file anew
    // by its name.
    if (ctx->side_open) {
        ctx->side_open = 0;
        write_cache_info_close(&ctx->side);
    }
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    int r = write_cache_info_get(ctx->woff_name, ctx->header.guid, &buf, &len);
    if (r != 0) {
        os_remove(ctx->woff_name);
        return r;
    }
    // No checkpoint was reached, for instance when the data is shorter than one step, so the
    // container is finished without a trailer.
    if (len == 0) {
        os_remove(ctx->woff_name);
        return 0;
    }
    r = zvz_off_cache_write(ctx, buf, len);
    os_remove(ctx->woff_name);
    if (r == 0) {
        // Records appended after this in the same session first take the
        // trailer away again.
        os_free(ctx->tail_entries);
        // Ownership of buf moves to ctx. zvz_tail_fix later writes these entries to a new side
        // file and cuts the container back to tail_end, the start of the trailer.
        ctx->tail_entries = buf;
        ctx->tail_len = len;
        ctx->tail_end = ctx->header.off_cache;
        ctx->tail_fix = 1;
    } else {
        os_free(buf);
    }
    return r;
}
