// Multi-digest engine: any set of twelve digest kinds over byte ranges of
// one source in one pass.  Six whole-stream kinds and six per-block "p"
// kinds (each block digested alone, folded into byte-wise sums).  The
// caller's thread reads through a read-ahead cache while one consumer
// thread "hash_cal" or a pool "phash_thread_pool" hashes.  While the
// consumer finishes a call's last blocks, the reader reads the block after
// the call into a free slot of the ring (sources of known size only); the
// next call that starts there publishes it first.  With more than
// one whole-stream kind the consumer hands every block to one thread
// "hash_kind" per further kind, so the kinds run side by side, each over the
// blocks in order.
// In pool mode the source is read in spans of whole blocks straight into a
// few reused buffers (the read-ahead sized to the pool's workers); each
// span's blocks are hashed where they lie, in batches of blocks that the
// workers claim, and that the reader hashes itself when it needs the span
// back before a worker took them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "roreri/comm/verr.h"
#include "roreri/memory/mbuf.h"
#include "roreri/memory/mem_add.h"
#include "roreri/os/os_thread.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_vector.h"
#include "roreri/tframe/file_src.h"
#include "roreri/tframe/read_ahead.h"
#include "roreri/tframe/thread_pool.h"

// Digest kind bits; a valid set lies within FILE_HASH_ALL.
enum file_hash_flag : uint32_t {
    FILE_HASH_MD5 = 0x001,
    FILE_HASH_SHA1 = 0x002,
    FILE_HASH_PMD5 = 0x004,
    FILE_HASH_PSHA1 = 0x008,
    FILE_HASH_SHA256 = 0x010,
    FILE_HASH_PSHA256 = 0x020,
    FILE_HASH_SHA512 = 0x040,
    FILE_HASH_PSHA512 = 0x080,
    FILE_HASH_SM3 = 0x100,
    FILE_HASH_PSM3 = 0x200,
    FILE_HASH_XXH3 = 0x400,
    FILE_HASH_PXXH3 = 0x800,
    FILE_HASH_ALL = 0xfff,
};

// The kind bits of a comma-separated list of kind names (exact, case
// sensitive; unknown names are skipped), or -1 when the list is empty or
// names no kind.
int file_hash_str_2_flags(const char *list);
// The names of the set bits in canonical order joined by "|", in a buffer
// of the calling thread that the next call overwrites.
const char *file_hash_flags_2_str(uint32_t flags);

struct file_hash_param {
    uint32_t flags;
    void *user;
    read_ahead_pread_fn pread;   // NULL: os_file_pread with user as the file object
    file_src_perror_fn vperror;  // required when pread is not the default
    int32_t timeout_ms;          // 0: 120000
    uint64_t total_size;         // read-ahead limit (0: none); above INT64_MAX is refused
    uint32_t read_ahead_size;    // 0: 2 MiB
    uint32_t block_size;
    uint32_t block_count;        // 0: the first call sizes the context
    uint8_t parallel;            // per-block kinds on a thread pool
    const char *resume;          // resume text, or NULL
    thread_pool *pool;           // outside pool, or NULL
    const void *thread_opt;      // 8-byte option for an own pool's workers
};

struct kind_team;
struct hash_ring;

struct file_hash_ctx {
    uint32_t flags;
    void *user;
    read_ahead_pread_fn pread;
    file_src_perror_fn vperror;
    pl_err *errp;
    uint32_t block_size;
    uint32_t block_count;
    uint64_t max_len;
    char *resume;
    uint8_t parallel;
    int32_t timeout_ms;
    mem_add_ctx *psum[6];    // pmd5, psha1, psha256, psha512, psm3, pxxh3
    void *state[6];          // md5, sha1, sha256, sha512, sm3, xxh3
    str_buf *text;
    const void *thread_opt;  // points at thread_opt_copy when one was given
    uint8_t thread_opt_copy[8];
    read_ahead_cache *cache;
    mbuf_ctx *blocks;        // consumer mode
    hash_ring *ring;         // pool mode
    uint8_t outside_pool;
    thread_pool *pool;
    os_thread *consumer;
    std::atomic<uint8_t> stop;
    char *inline_block;
    uint8_t ready;           // file_hash_init_env ran
    uint64_t last_len;       // bytes hashed by the last call
    std::atomic<uint8_t> consumer_ended;
    kind_team *team;         // per-kind threads, or NULL: one thread runs every kind
    // A block read ahead, not yet published, while the consumer ended the
    // call before: the first block of the next call when it starts there.
    char *ahead_block;
    uint64_t ahead_off;
    uint32_t ahead_len;      // 0: none
};

file_hash_ctx *file_hash_open(const file_hash_param *param, pl_err *errp);
// Hashes len bytes of the source from offset (fewer when the data ends
// first; a call that finds no data at all fails with -110): 0 or -1.
int file_hash_cal(file_hash_ctx *ctx, uint64_t offset, uint32_t len);
// Bytes hashed by the last file_hash_cal.
uint64_t file_hash_last_len(const file_hash_ctx *ctx);
// The result of the first kind in canonical order selected in both: 0, or
// -1 (too small, not selected).  Whole-stream results other than xxh3 can
// be taken once.
int file_hash_get(file_hash_ctx *ctx, uint32_t kind, void *out, size_t size);
int file_hash_get_ctx(file_hash_ctx *ctx, char *out, size_t size);
int file_hash_get_blocks(file_hash_ctx *ctx, char *out, size_t size);
int file_hash_parse_blocks(char *line, str_vector *vec);
int file_hash_find_ctx(const char *text, uint32_t kind, char *out, size_t size);
int file_hash_set_ctx(file_hash_ctx *ctx, const char *text);
int file_hash_close(file_hash_ctx *ctx);

int file_hash_init_env(file_hash_ctx *ctx);
void file_hash_update(file_hash_ctx *ctx, const void *data, size_t len, uint64_t block_idx);
