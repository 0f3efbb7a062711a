// The dd engine: one copy, clear, hash, count, diff or sync job between two
// ends opened through the block layer, run by one worker thread.
//
// The caller fills a dd_opt (dd_opt_init gives the defaults), allocates a
// context (dd_new), starts the job (dd_work), waits for its result
// (dd_wait_stop) and releases everything (dd_close).  dd_stop and the
// interim report (dd_print_result with r = 0) may be called from another
// thread at any time while the worker runs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/memory/mem_diff.h"

struct bd_dev;
struct os_thread;
struct thread_pool;
struct cipher_bs_ctx;
struct dd_clear_state;
struct dd_hash_state;
struct dd_bcount_state;
struct dd_diff_state;
struct kind_team;
struct dd_writer;

// Read buffers of a copy with digests (the digests may stay behind the
// writer by all but one of them) and the slots of the rounds.
#define DD_DIGEST_BUFS 3
#define DD_DIGEST_SLOTS 4

// Modes of dd_opt::mode and dd_ctx::mode.
enum dd_mode {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF = 3,       // automatic diff; the engine makes it DD_MODE_DIFF_HASH
    DD_MODE_DIFF_HASH = 4,  // diff by per-item digests
    DD_MODE_DIFF_BIN = 5,   // byte-wise diff
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,     // byte-value count
};

// Bits of dd_opt::flags and dd_ctx::flags.
// conv words
#define DD_CONV_NOTRUNC 0x1u
#define DD_CONV_SYNC 0x2u
#define DD_CONV_NOERROR 0x4u
#define DD_CONV_FSYNC 0x8u
#define DD_CONV_SWAB 0x10u
#define DD_CONV_RESUME 0x20u
#define DD_CONV_BAD_READ 0x40u  // in the context: bad-sector handling is on
#define DD_CONV_OFF_BLOCKS 0x80u
#define DD_CONV_CAL_ONE_TASK 0x100u
#define DD_CONV_CAL_FORCE_LOCAL 0x200u
// iflag words; "file" clears DD_IFLAG_IMAGE
#define DD_IFLAG_SKIP_BYTES 0x10000u
#define DD_IFLAG_DIRECT 0x20000u
#define DD_IFLAG_IMAGE 0x40000u  // parse images on the input (default)
#define DD_IFLAG_VSS 0x80000u
// oflag words; "file" clears DD_OFLAG_IMAGE
#define DD_OFLAG_SEEK_BYTES 0x100000u
#define DD_OFLAG_DIRECT 0x200000u
#define DD_OFLAG_IMAGE 0x400000u  // parse images on the output (default)
// status words
#define DD_STATUS_NONE 0x1000000u
#define DD_STATUS_NOXFER 0x2000000u
#define DD_STATUS_MD5 0x4000000u
#define DD_STATUS_SHA1 0x8000000u
// engine bits
#define DD_F_SEP_WBUF 0x10000000u  // context: wbuf is its own block
#define DD_F_COUNT 0x20000000u     // the count operand was given
#define DD_F_STOP 0x40000000u      // context: stop requested (never cleared)
#define DD_F_NO_ROOM 0x80000000u   // context: the output cannot hold the rest (no retry mends it)

// Retry limits of dd_opt::retry_mode and dd_ctx::retry_mode.
#define DD_RETRY_BY_TIME 1   // retry_timeout_minutes (the default)
#define DD_RETRY_BY_COUNT 2  // retry_open attempts

// Granularity of a diff (dd_opt::diff_flags); the engine hands it on as the
// mode bits of the difference recorder.
#define DD_DIFF_BYTE 2u
#define DD_DIFF_BS 4u
static_assert(DD_DIFF_BS == MDIFF_BS_MODE, "block granularity is the recorder's block mode");
static_assert((DD_DIFF_BYTE & (MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT)) == 0, "byte granularity sets no recorder mode");

#define DD_FLAGS_DEFAULT (DD_IFLAG_IMAGE | DD_OFLAG_IMAGE)
#define DD_BS_DEFAULT 2097152
#define DD_BS_MAX 2147483647LL
#define DD_PATH_SIZE 8192
#define DD_BAD_FILL_SIZE 33

// Result codes of the engine (worker and every step); dd_wait_stop negates
// them into the exit status.
#define DD_OK 0
#define DD_E_FAIL (-1)      // hard failure, never retried
#define DD_E_OPEN (-2)      // an end failed to open (other than not found)
#define DD_E_READ (-3)      // read error (retryable)
#define DD_E_WRITE (-4)     // write error (retryable)
#define DD_E_DIFF (-5)      // diff: the ends differ
#define DD_E_DIFF_LEN (-6)  // diff: the ends have unequal lengths
#define DD_E_OFFSET (-7)    // offset beyond the input / nothing to copy
#define DD_E_STOP (-8)      // stopped
#define DD_E_REFUSED (-9)   // an approval hook refused the output

// Colours of os_color_fprintf used by the engine.
#define DD_COLOR_ERR 8     // "\033[01;31m" ... "\033[0m" on standard error
#define DD_COLOR_RESULT 2  // "\033[07;37m" ... "\033[0m" (digest lines)

// The option record, filled from the operands.
struct dd_opt {
    int32_t mode;            // dd_mode
    uint32_t flags;          // DD_* bits
    char *in_path;           // NULL: "/dev/stdin"
    char *out_path;          // NULL: "/dev/stdout"
    char *proxy;             // proxy name for network ends
    char *proxy_url;         // proxy URL for network ends
    int64_t count;           // input blocks to process (with DD_F_COUNT)
    int64_t seek;            // start of the output, obs blocks or bytes
    int64_t skip;            // start of the input, ibs blocks or bytes
    int32_t ibs;
    int32_t obs;
    int32_t mbs;             // hashed item of diff and sync
    int32_t bs_count;        // blocks per step of clear, hash, count, diff, sync
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    char bad_fill_str[DD_BAD_FILL_SIZE];
    int32_t retry_mode;      // DD_RETRY_BY_*
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;    // 0: no cooling
    int64_t cool_rest_ms;
    int32_t clear_fill;      // 0x00-0xFF, 0x100 random data
    uint32_t hash_kinds;     // file_hash_flag bits (0 = automatic)
    uint32_t bcount_kind;
    uint32_t diff_flags;     // DD_DIFF_BYTE or DD_DIFF_BS
    int32_t diff_max_count;
    const void *thread_opt;  // thread option of the worker and the pool
};

// Record offered to the approve_rec hook.
struct dd_approve_info {
    const char *in_name;
    const char *out_name;
    int64_t in_size;
    int64_t out_size;
};
// Hooks answer 0 to accept the output, anything else to refuse it (-9).
typedef int (*dd_approve_text_fn)(void *arg, const char *text);
typedef int (*dd_approve_rec_fn)(void *arg, const dd_approve_info *rec);

// The digests an image input stores, compared with the run's own digests of
// the whole image (a hash of MD5 or SHA-1, a copy with status md5 or sha1):
// per kind (0 MD5, 1 SHA-1) whether compared, and whether they differ.
struct dd_stored_check {
    const char *format;  // the image kind ("EWF"); NULL: nothing compared
    uint8_t compared[2];
    uint8_t differ[2];
    uint8_t stored[2][20];
    uint8_t read[2][20];
    int64_t bad_bytes;   // bytes of the run filled as damaged
};

// The engine context of one run (dd_new zeroes it; dd_close frees it).
// Fields that another thread reads while the worker runs (the stop bit in
// flags, running, the counters of the report) are atomics.
struct dd_ctx {
    int32_t mode;
    char in_path[DD_PATH_SIZE];   // paths handed to the block layer
    char out_path[DD_PATH_SIZE];
    char *in_name;                // operand values for messages; owned
    char *out_name;
    uint8_t *rbuf;                // page-aligned; owned
    uint8_t *wbuf;                // rbuf, or its own block with DD_F_SEP_WBUF
    uint32_t ibs;                 // bytes per read step
    uint32_t ibs_orig;            // ibs of the options
    uint32_t obs;                 // bytes per write step
    uint32_t hash_bs;             // mbs
    int64_t seek;                 // option values
    int64_t skip;
    std::atomic<uint32_t> flags;  // option flags plus the engine bits
    uint32_t out_oflag;           // open flags of the output
    int32_t inited;               // 1 once the first set-up of the ends is done
    uint8_t need_in;
    uint8_t need_out;
    net_abort in_abort;           // stop records handed to the block layer
    net_abort out_abort;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;
    int64_t cool_rest_ms;
    bd_dev_info in_info;          // device information of each end
    bd_dev_info out_info;
    int64_t in_off;               // current byte offsets (window-relative)
    int64_t out_off;
    int64_t in_size;              // 0: unknown or empty
    int64_t out_size;
    int32_t in_sector;
    int32_t out_sector;
    uint32_t wpending;            // bytes collected in wbuf, not yet written
    int32_t swab_saved;           // conv=swab: byte held for the next pair, -1 none
    int64_t count_arg;            // the count operand; after a resume, the blocks left
    // conv=resume: the input offset up to which the output already holds the
    // data; the block it falls in is read whole and these bytes of it are
    // dropped before the write (0: none)
    int64_t resume_in_end;
    std::atomic<int64_t> count;   // read steps of the run, -1 no limit
    std::atomic<int64_t> all_count;  // resume: total steps
    std::atomic<int64_t> off_count;  // resume: steps already in the output
    std::atomic<int64_t> need_bytes; // bytes expected, -1 none
    std::atomic<int64_t> done_bytes;
    std::atomic<int64_t> full_out;
    std::atomic<int64_t> part_out;
    std::atomic<int64_t> full_in;
    std::atomic<int64_t> part_in;
    std::atomic<uint64_t> start_ms;
    std::atomic<uint64_t> last_progress_ms;
    int32_t retry_mode;
    int32_t retry_open;
    int32_t retry_delay_s;
    int32_t retry_tries;
    int64_t retry_limit_ms;
    int64_t retry_deadline_ms;
    uint64_t cool_start_ms;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    int32_t bad_chunk;
    char bad_fill[DD_BAD_FILL_SIZE];
    std::atomic<int64_t> bad_bytes;
    int32_t in_proto;             // url_get_proto_type of each path
    int32_t out_proto;
    int32_t in_size_type;         // probe type first, then the size type
    int32_t out_size_type;
    bd_dev *in_dev;               // open ends; owned while open
    bd_dev *out_dev;
    os_thread *worker;
    dd_approve_text_fn approve_text;
    dd_approve_rec_fn approve_rec;
    void *approve_arg;
    std::atomic<uint8_t> running;
    std::atomic<int64_t> progress_bytes;
    std::atomic<uint8_t> progress_shown;
    // Digests of the written data (status md5 / sha1).  The worker updates
    // them holding digest_lock; a report finishes copies taken under it.
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    pthread_mutex_t digest_lock;
    // With digest_team the two digests run on threads of their own while
    // the block is written, in md5_next / sha1_next (worker only); they
    // become md5 / sha1 once the write succeeded.
    kind_team *digest_team = nullptr;
    pl_md5_ctx md5_next;
    pl_sha1_ctx sha1_next;
    // Blocks written whole whose digests are still running: the reader goes
    // on into the next of the read buffers (digest_bufs, rbuf among them)
    // meanwhile.  Each round r handed to the digest threads keeps its block
    // and the states after it in slot r % DD_DIGEST_SLOTS; rounds below
    // digest_settled are in md5 / sha1.  Kept and settled under
    // digest_lock; a report adds the blocks of the rounds kept and not
    // settled to its copies.
    uint8_t *digest_bufs[DD_DIGEST_BUFS] = {};
    uint64_t digest_posted = 0;   // the writer's only
    uint64_t digest_kept = 0;     // rounds whose write succeeded
    uint64_t digest_settled = 0;
    const uint8_t *digest_block[DD_DIGEST_SLOTS] = {};
    uint32_t digest_block_len[DD_DIGEST_SLOTS] = {};
    pl_md5_ctx md5_after[DD_DIGEST_SLOTS];
    pl_sha1_ctx sha1_after[DD_DIGEST_SLOTS];
    uint64_t md5_rounds = 0;   // the md5 thread's rounds
    uint64_t sha1_rounds = 0;  // the sha1 thread's rounds
    // The comparison with the input's stored digests, made by the worker
    // once a run read the whole input; under digest_lock.
    dd_stored_check stored_check = {};
    dd_clear_state *clear_state;
    dd_bcount_state *bcount_state;
    dd_hash_state *hash_state;
    dd_diff_state *diff_state;
    thread_pool *pool;
    // Write-behind of a copy through a cipher (write_behind.cpp): the
    // thread that enciphers and writes a block while the next is read, and
    // the second read buffer the two take turns with (rbuf's size).  Owned;
    // ended and freed by dd_close_now before the ends are closed.
    dd_writer *writer;
    uint8_t *rbuf_alt;
    uint8_t same_file;            // the ends are one file (or device): set when the output is checked
    cipher_bs_ctx *cipher;
    int32_t cipher_enc;           // 1 encrypt, else decrypt
    bd_pack_mode pack;            // pack-transport decision of a copy
};

// Clock of the engine and its reports: monotonic milliseconds.  Tests may
// replace it; NULL restores os_mono_ms.
typedef uint64_t (*dd_clock_fn)();
void dd_set_clock(dd_clock_fn fn);
uint64_t dd_now_ms();
// One second of sleep of the retry pause and the cooling rest.  Tests may
// replace it; NULL restores os_sleep(1).
typedef void (*dd_sleep_fn)();
void dd_set_sleep(dd_sleep_fn fn);
void dd_sleep_1s();
// Streams of the progress line and the report (standard output and error
// when NULL); tests capture them.
void dd_set_report_streams(FILE *out, FILE *err);

// Set-up and shutdown.
int dd_lib_init();   // bd_init once per process; 0
int dd_lib_init2();  // the same
int dd_lib_exit();   // bd_exit; 0
dd_ctx *dd_new();
void dd_opt_init(dd_opt *opt);
// 0 when the worker runs, 1 when the set-up was refused (nothing started).
int dd_work(dd_ctx *ctx, const dd_opt *opt);
// The worker's result negated (its exit status).
int dd_wait_stop(dd_ctx *ctx);
int dd_stop(dd_ctx *ctx);
int dd_is_running(dd_ctx *ctx);
int dd_check_stop(dd_ctx *ctx);  // -8 when stopped, else 0
int dd_close(dd_ctx *ctx);       // stops, waits, frees everything and ctx
int dd_close_now(dd_ctx *ctx);   // closes the ends, frees the run's resources

// Block-layer error codes to results.
int dd_open_errno(const pl_err *errp);
int dd_read_err_class(int code);
int dd_read_errno(int proto, int code);
int dd_write_errno(int proto, int code);
// The same from a device's last error: a request that the device's cipher
// refuses fails hard on any end, retrying cannot change it.
int dd_dev_read_errno(int proto, const bd_dev *dev);
int dd_dev_write_errno(int proto, const bd_dev *dev);
// After a hash, count or diff step: the end of the file gives -7, and a
// local end (proto) fails hard as in a copy.
int dd_dev_errno(int proto, bd_dev *dev);

// Opening the ends.
int dd_init(dd_ctx *ctx);
int dd_open_in(dd_ctx *ctx);
int dd_open_out(dd_ctx *ctx);
int dd_reopen_in_out(dd_ctx *ctx);
// path with the proxy keys of opt added into out (DD_PATH_SIZE bytes).
void dd_set_proxy(const char *path, const dd_opt *opt, char *out);

// The worker and its steps.
int dd_work_thread(void *ctx);
// The read step of a copy into rbuf; crypt 0 leaves the engine's cipher to
// the caller.
int dd_read_block(dd_ctx *ctx, uint32_t *packed_len, int crypt);
int dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset, uint32_t *packed_len);
int dd_pread_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset);
int dd_write_block(dd_ctx *ctx, uint8_t *data, uint32_t len, uint32_t packed_len);
// Threads for the status digests of a copy (both or one); without them the
// writer digests inline, with the same results.
void dd_digest_team_init(dd_ctx *ctx);
// Waits for the digests of a pending block and makes them the run's.
void dd_digest_settle(dd_ctx *ctx);
// Settles, ends the digest threads and frees the spare buffer.
void dd_digest_team_free(dd_ctx *ctx);

// Read errors, retries and cooling.
// Error path of a read that answered < 0: the step's result (or len when
// the block was filled and counts as read).
int dd_read_error(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset, uint32_t *packed_len);
// 1 when the worker should reopen the ends and try again after result r.
int dd_retry_check(dd_ctx *ctx, int r);
int dd_cool_down(dd_ctx *ctx);

// Progress line and final report.
void dd_print_progress(dd_ctx *ctx, uint64_t count, uint64_t bad_offset, int32_t sleep_seconds);
void dd_print_result(dd_ctx *ctx, int r);
// The final report (dd_print_result) as part of the run's result: 0 when
// it was written, -1 when a line of it (or a digest line) could not be.
int dd_print_final(dd_ctx *ctx, int r);
void dd_print_hash(dd_ctx *ctx);
// The status digests of a copy as they stand (MD5 into md5[16], SHA-1 into
// sha1[20], each when the run computes it), from copies of the running
// states.
void dd_copy_digests(dd_ctx *ctx, uint8_t *md5, uint8_t *sha1);
// The final digest of one kind (FILE_HASH_MD5 ...) of a hash run into out:
// 1, or 0 when the run did not compute it or has not ended.
int dd_hash_digest(dd_ctx *ctx, uint32_t kind, uint8_t *out, uint32_t len);

// Checks against the digests an image input stores (stored_digest.cpp).
// After an attempt that ended without an error, with the input still open:
// when the run read the whole input and computed a digest the image stores,
// the comparison goes into stored_check.
void dd_stored_digest_check(dd_ctx *ctx);
// Its lines in the report of a run that ended with r = 0: a mismatch in
// the error colour, a match plainly.
void dd_print_stored_digest(dd_ctx *ctx, FILE *f, int r);
// The run's result after the comparison: DD_E_READ when a digest differs
// and no byte was filled as damaged (those already tell why), else 0.
int dd_stored_digest_status(dd_ctx *ctx);

// Diff and sync.
int diff_sync(dd_ctx *ctx);
int dd_diff_report(dd_ctx *ctx);

// Engine block cipher and pack transport.
int dd_crypt_init(dd_ctx *ctx);
void dd_crypt_block(dd_ctx *ctx, uint64_t offset, uint8_t *buf, uint32_t len);
// Reads on after a short read of got bytes until rbuf holds want bytes (or,
// with unit > 0, a whole number of unit bytes) or the input ends: the bytes
// in rbuf, or a negative read result.
int dd_crypt_fill(dd_ctx *ctx, int got, uint32_t want, uint32_t unit);
int dd_crypt_close(dd_ctx *ctx);
int dd_pack_mode(dd_ctx *ctx, int first);
