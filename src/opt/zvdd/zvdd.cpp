// zvdd: convert and copy a file.  The command-line front end: identity and
// logger set-up, the key=value operands into one dd_opt record, the run of
// the dd engine, and the exit status.
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "opt/zvdd/zvdd_main.h"

#include "libdd/libdd.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_url.h"
#include "roreri/tframe/app/app.h"
#include "roreri/tframe/app/app_opt.h"
#include "roreri/tframe/file_hash.h"

#define ZVDD_TAG "zvdd"
#define ZVDD_LOG(level_flags, ...) LOG2_TAG_PRINTF(ZVDD_TAG, (level_flags), __VA_ARGS__)

namespace {

const char ZVDD_NAME[] = "zvdd";
const char ZVDD_VER[] = "1.7.7.0";
const uint32_t ZVDD_VER_ID = 0x01070700;
const char ZVDD_DATE[] = "2025-11-27";
const char ZVDD_DESC[] = "convert and copy a file [staic]";
const char ZVDD_NOTICE[] = "This program comes with ABSOLUTELY NO WARRANTY; use it at your own risk.";

const char USAGE_HEAD[] = "zvdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file\n";
const char USAGE_BODY[] =
    "\n"
    "usage: zvdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry_open=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocks\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,...]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   End at the first read error, without retries or fills\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tretry_open=NUM  Retry by count: reopen the ends after a read or write error\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern for damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM taken for compatibility, no effect\n"
    "\tdisable_os_hibernate=[1|0] taken for compatibility, no effect on Linux\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress the progress line\n"
    "\tstatus=none    Suppress the progress line and the final report\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tstatus=sha1    output SHA1 value of copy data\n"
    "\tproxy=[name]   a proxy section of zv_proxy.ini\n"
    "\tproxy_url=[http|socks4|socks5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, noti, warn, err, crit]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

// The options of the one run, filled in operand order.
dd_opt g_opt;

// The context of the run for the signal callback.  The lock keeps the
// callback and the teardown in main apart, so a report never reads a freed
// context.
std::mutex g_ctx_lock;
dd_ctx *g_ctx = nullptr;
bool g_ctx_done = false;
// A stop request that came before the run had its context: the run is
// stopped as soon as it has one.
bool g_stop_early = false;

// Stop signals are held from the program's first instruction on, so that
// one arriving during the start waits for the signal thread instead of
// ending the process unreported.
void hold_stop_signals(int, char **, char **)
{
    os_panic_hold_stop_signals();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_hold_stop_signals)(int, char **, char **) =
    hold_stop_signals;

[[noreturn]] void usage();

// The operand being applied and its whole value, for the refusal of it.
const char *g_operand = "";
std::string g_value;

// A refused text (an operand, a value, a word of a list) as refusals show
// it: it may be a mistyped path that carries a password or a key, so it is
// masked on its own, as a path is, before it joins a message.
std::string masked(std::string_view text)
{
    std::string s(text);
    url_mask_in_place(s.data());
    return s;
}

// Names what is wrong, then prints the usage and ends.  The arguments are
// masked already.
[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    usage();
}

[[noreturn]] void refuse_value(const char *v, const char *why)
{
    (void)v;
    refuse("invalid value [%s=%s]: %s", g_operand, masked(g_value).c_str(), why);
}

// The ranges the usage text gives for the blocks of a step and for the
// differences a diff records.
constexpr int32_t BS_COUNT_MAX = 4096;
constexpr int32_t DIFF_MAX_COUNT_MAX = 8192;

[[noreturn]] void usage()
{
    fputs(USAGE_HEAD, stderr);
    fprintf(stderr, "%s\n", ZVDD_NOTICE);
    fprintf(stderr, USAGE_BODY, BS_COUNT_MAX, DIFF_MAX_COUNT_MAX);
    fflush(stderr);
    exit(1);
}

// The named rows of the operand and word tables, found by their name.
template <typename Row, size_t N>
const Row *find_row(const Row (&rows)[N], std::string_view name)
{
    for (const Row &row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// Each name once and none empty, checked at compile time: a second row of a
// name would never be reached.
template <typename Row, size_t N>
constexpr bool names_unique(const Row (&rows)[N])
{
    for (size_t i = 0; i < N; i++) {
        if (rows[i].name.empty())
            return false;
        for (size_t j = 0; j < i; j++) {
            if (rows[j].name == rows[i].name)
                return false;
        }
    }
    return true;
}

// A word of a comma-list operand and the bits of dd_opt::flags it sets and
// clears.  Each word names its constant, so the order of the rows decides
// nothing.
struct flag_word {
    std::string_view name;
    uint32_t set;
    uint32_t clear;
};

constexpr flag_word CONV_WORDS[] = {
    {"notrunc", DD_CONV_NOTRUNC, 0},
    {"sync", DD_CONV_SYNC, 0},
    {"noerror", DD_CONV_NOERROR, 0},
    {"fsync", DD_CONV_FSYNC, 0},
    {"swab", DD_CONV_SWAB, 0},
    {"resume", DD_CONV_RESUME, 0},
    {"bad_read", DD_CONV_BAD_READ, 0},
    {"off_blocks", DD_CONV_OFF_BLOCKS, 0},
    {"cal_one_task", DD_CONV_CAL_ONE_TASK, 0},
    {"cal_force_local", DD_CONV_CAL_FORCE_LOCAL, 0},
};
// "file" opens that end as a plain file: image parsing, on by default, off.
constexpr flag_word IFLAG_WORDS[] = {
    {"skip_bytes", DD_IFLAG_SKIP_BYTES, 0},
    {"direct", DD_IFLAG_DIRECT, 0},
    {"file", 0, DD_IFLAG_IMAGE},
    {"vss", DD_IFLAG_VSS, 0},
};
constexpr flag_word OFLAG_WORDS[] = {
    {"seek_bytes", DD_OFLAG_SEEK_BYTES, 0},
    {"direct", DD_OFLAG_DIRECT, 0},
    {"file", 0, DD_OFLAG_IMAGE},
};
constexpr flag_word STATUS_WORDS[] = {
    {"none", DD_STATUS_NONE, 0},
    {"noxfer", DD_STATUS_NOXFER, 0},
    {"md5", DD_STATUS_MD5, 0},
    {"sha1", DD_STATUS_SHA1, 0},
};

// The bits a family of words touches; 0 when two words of it share a bit or
// a word touches none (it would be accepted and do nothing).
template <size_t N>
constexpr uint32_t family_bits(const flag_word (&words)[N])
{
    uint32_t all = 0;
    for (const flag_word &w : words) {
        uint32_t bits = w.set | w.clear;
        if (bits == 0 || (w.set & w.clear) != 0 || (all & bits) != 0)
            return 0;
        all |= bits;
    }
    return all;
}

// The bits the families' words clear: they must be on by default.
template <size_t N>
constexpr uint32_t cleared_bits(const flag_word (&words)[N])
{
    uint32_t all = 0;
    for (const flag_word &w : words)
        all |= w.clear;
    return all;
}

constexpr uint32_t CONV_BITS = family_bits(CONV_WORDS);
constexpr uint32_t IFLAG_BITS = family_bits(IFLAG_WORDS);
constexpr uint32_t OFLAG_BITS = family_bits(OFLAG_WORDS);
constexpr uint32_t STATUS_BITS = family_bits(STATUS_WORDS);
constexpr uint32_t WORD_BITS = CONV_BITS | IFLAG_BITS | OFLAG_BITS | STATUS_BITS;
// The engine keeps its own state in the same word as the options.
constexpr uint32_t ENGINE_BITS = DD_F_SEP_WBUF | DD_F_COUNT | DD_F_STOP | DD_F_NO_ROOM;
static_assert(names_unique(CONV_WORDS) && names_unique(IFLAG_WORDS) && names_unique(OFLAG_WORDS) &&
              names_unique(STATUS_WORDS));
static_assert(CONV_BITS != 0 && IFLAG_BITS != 0 && OFLAG_BITS != 0 && STATUS_BITS != 0,
              "each word of a family has bits of its own");
static_assert(std::popcount(WORD_BITS) == std::popcount(CONV_BITS) + std::popcount(IFLAG_BITS) +
                                              std::popcount(OFLAG_BITS) + std::popcount(STATUS_BITS),
              "no two families share a bit");
static_assert((WORD_BITS & ENGINE_BITS) == 0, "a word never sets or clears the engine's own bits");
static_assert(((cleared_bits(CONV_WORDS) | cleared_bits(IFLAG_WORDS) | cleared_bits(OFLAG_WORDS) |
                 cleared_bits(STATUS_WORDS)) &
               ~DD_FLAGS_DEFAULT) == 0,
              "a word clears only a bit that is on by default");

// What the words of one comma list set and clear.
struct flag_change {
    uint32_t set;
    uint32_t clear;
};

// The words of a comma list.  A word that is not in the list, the empty word
// included, ends the program through the crit line.
template <size_t N>
flag_change parse_comma_flags(char *text, const flag_word (&words)[N], const char *name)
{
    flag_change change = {0, 0};
    char *word = text;
    for (;;) {
        char *comma = strchr(word, ',');
        if (comma)
            *comma = 0;
        const flag_word *w = find_row(words, word);
        if (!w) {
            ZVDD_LOG(LOG2_CRIT, "error: invalid arg [%s] in [%s]\n", masked(word).c_str(), name);
            exit(1);
        }
        change.set |= w->set;
        change.clear |= w->clear;
        if (!comma)
            break;
        *comma = ',';
        word = comma + 1;
    }
    return change;
}

// Checked readers of the operand values: a malformed value or one that does
// not fit its field prints the usage, so that a typo never becomes 0 (a
// mistyped seek= would otherwise write at the start of the output).
// Sizes and counts are whole numbers of bytes or blocks, read exactly.
uint64_t opt_size(const char *v, uint64_t max)
{
    uint64_t n;
    int r = str_parse_size_exact(v, &n);
    if (r != 0)
        refuse_value(v, str_size_error_text(r));
    if (n > max)
        refuse_value(v, str_size_error_text(STR_SIZE_E_RANGE));
    return n;
}

int32_t opt_size32(const char *v)
{
    return (int32_t)opt_size(v, (uint64_t)INT32_MAX);
}

int64_t opt_size64(const char *v)
{
    return (int64_t)opt_size(v, (uint64_t)INT64_MAX);
}

int32_t opt_int(const char *v)
{
    int32_t n;
    if (str_atoi_chk(v, &n) != 0)
        refuse_value(v, "invalid number");
    return n;
}

// A number of at least lo, for the counts and times where a smaller one
// would be taken as something else than asked.
template <int32_t LO>
int32_t opt_int_from(const char *v)
{
    int32_t n = opt_int(v);
    if (n < LO)
        refuse_value(v, LO == 0 ? "must not be negative" : "must be positive");
    return n;
}

// A number in lo..hi, the range the usage text gives.
int32_t opt_int_in(const char *v, int32_t lo, int32_t hi)
{
    int32_t n = opt_int(v);
    if (n < lo || n > hi) {
        char why[64];
        snprintf(why, sizeof(why), "out of range [%d-%d]", lo, hi);
        refuse_value(v, why);
    }
    return n;
}

uint8_t opt_byte(const char *v)
{
    int32_t n = opt_int(v);
    if (n < 0 || n > 255)
        refuse_value(v, "out of range");
    return (uint8_t)n;
}

// Minutes of a cooling period in ms; the product must fit 32 bits.
int64_t opt_minutes_ms(const char *v)
{
    int32_t n = opt_int_from<1>(v);
    int64_t ms = (int64_t)n * 60000;
    if (ms > INT32_MAX || ms < INT32_MIN)
        refuse_value(v, "out of range");
    return ms;
}

// clear_mode: hexadecimal as a whole (an optional "0x"), 0x00..0x100.
int32_t opt_fill(const char *v)
{
    const char *p = v;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    if (!*p || strspn(p, "0123456789abcdefABCDEF") != strlen(p))
        refuse_value(v, "not a hexadecimal byte");
    errno = 0;
    unsigned long long n = strtoull(p, nullptr, 16);
    if (errno != 0 || n > 0x100)
        refuse_value(v, "out of range");
    return (int32_t)n;
}

// A value of the kind READ reads (a size, a number, a byte) into the field
// F; the reader yields the field's own type, so nothing is cut short.
template <auto F, auto READ>
void field(dd_opt *o, char *v)
{
    static_assert(std::is_same_v<decltype(READ(v)), std::remove_reference_t<decltype(o->*F)>>);
    o->*F = READ(v);
}

// A text into the field F, replacing the one an earlier operand set.
template <char *dd_opt::*F>
void text(dd_opt *o, char *v)
{
    os_free(o->*F);
    o->*F = os_strdup(v);
}

// The path of an end: never empty (the ends' defaults are the standard
// streams, which an empty value would not mean).
template <char *dd_opt::*F>
void end_path(dd_opt *o, char *v)
{
    if (!*v)
        refuse_value(v, "empty path");
    text<F>(o, v);
}

// A comma list of the family's words into dd_opt::flags; the list is named
// by its operand in a refusal.
template <const auto &WORDS>
void word_list(dd_opt *o, char *v)
{
    flag_change change = parse_comma_flags(v, WORDS, g_operand);
    o->flags = (o->flags & ~change.clear) | change.set;
}

// What a mode operand brings: the blocks per step of the hash and count
// modes and of diff and sync, the hashed item of diff and sync, and the
// differing places a diff records.  They fill only what the command left
// unset: bs_count=, mbs= and diff_max_count= keep their values wherever
// they stand.
constexpr int32_t HASH_BS_COUNT = 32;
constexpr int32_t DIFF_BS_COUNT = 1024;
constexpr int32_t DIFF_MBS = 65536;
constexpr int32_t DIFF_MAX_COUNT = 8;

// The fields of the mode defaults that the command gave itself.
struct given_fields {
    bool bs_count;
    bool mbs;
    bool diff_max_count;
};
given_fields g_given;

void mode_default(int32_t *field, bool given, int32_t value)
{
    if (!given)
        *field = value;
}

// The words of diff_mode: the mode and the granularity of the comparison.
struct diff_word {
    std::string_view name;
    int32_t mode;
    uint32_t diff_flags;
};

constexpr diff_word DIFF_WORDS[] = {
    {"byte", DD_MODE_DIFF, DD_DIFF_BYTE},
    {"bs", DD_MODE_DIFF, DD_DIFF_BS},
    {"bin", DD_MODE_DIFF_BIN, DD_DIFF_BYTE},
};
static_assert(names_unique(DIFF_WORDS));

// Operands that set more than one field.
void apply_bs(dd_opt *o, char *v)
{
    o->ibs = o->obs = opt_size32(v);
}

void apply_count(dd_opt *o, char *v)
{
    o->count = opt_size64(v);
    o->flags |= DD_F_COUNT;
}

// offset: skip and seek in bytes
void apply_offset(dd_opt *o, char *v)
{
    o->seek = o->skip = opt_size64(v);
    o->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
}

// A level name the logger knows (its list is "verb|dbg|...").
bool known_level(std::string_view v)
{
    std::string_view names = log2_level_names();
    while (!names.empty()) {
        size_t bar = names.find('|');
        if (names.substr(0, bar) == v)
            return true;
        if (bar == std::string_view::npos)
            break;
        names.remove_prefix(bar + 1);
    }
    return false;
}

// level: at once, so it covers the rest of the operands.  An unknown name
// is refused: the logger would drop every later line, errors included.
void apply_level(dd_opt *, char *v)
{
    if (!known_level(v))
        refuse_value(v, "unknown level");
    log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, v, 0);
    if (strcmp(v, "dbg") == 0 || strcmp(v, "verb") == 0)
        log2_ioctl(nullptr, LOG2_SET_FLAGS_STR, "time|tid|func", 0);
}

void apply_retry_open(dd_opt *o, char *v)
{
    o->retry_open = opt_int_from<0>(v);
    o->retry_mode = DD_RETRY_BY_COUNT;
}

void apply_retry_timeout(dd_opt *o, char *v)
{
    o->retry_timeout_minutes = opt_int_from<0>(v);
    o->retry_mode = DD_RETRY_BY_TIME;
}

void apply_bad_fill_str(dd_opt *o, char *v)
{
    str_safecopy(o->bad_fill_str, sizeof(o->bad_fill_str), v);
}

// cool_down=N-M or N_M, minutes of work and of rest
void apply_cool_down(dd_opt *o, char *v)
{
    char *sep = strchr(v, '-');
    if (!sep)
        sep = strchr(v, '_');
    if (!sep)
        refuse_value(v, "not N-M");
    *sep = 0;
    o->cool_work_ms = opt_minutes_ms(v);
    o->cool_rest_ms = opt_minutes_ms(sep + 1);
}

void apply_bs_count(dd_opt *o, char *v)
{
    o->bs_count = opt_int_in(v, 1, BS_COUNT_MAX);
    g_given.bs_count = true;
}

void apply_mbs(dd_opt *o, char *v)
{
    o->mbs = opt_size32(v);
    g_given.mbs = true;
}

void apply_clear_mode(dd_opt *o, char *v)
{
    o->clear_fill = opt_fill(v);
    o->mode = DD_MODE_CLEAR;
}

void apply_hash_mode(dd_opt *o, char *v)
{
    int kinds = file_hash_str_2_flags(v);
    if (kinds < 0)
        refuse_value(v, "unknown digest");
    o->mode = DD_MODE_HASH;
    o->hash_kinds = (uint32_t)kinds;
    mode_default(&o->bs_count, g_given.bs_count, HASH_BS_COUNT);
}

// u8 is the one distribution the counter knows.
void apply_bcount_mode(dd_opt *o, char *v)
{
    if (strcmp(v, "u8") != 0)
        refuse_value(v, "unknown mode");
    o->mode = DD_MODE_BCOUNT;
    mode_default(&o->bs_count, g_given.bs_count, HASH_BS_COUNT);
}

void apply_diff_mode(dd_opt *o, char *v)
{
    const diff_word *w = find_row(DIFF_WORDS, v);
    if (!w)
        refuse_value(v, "unknown mode");
    o->mode = w->mode;
    o->diff_flags = w->diff_flags;
    o->hash_kinds = 0;
    mode_default(&o->diff_max_count, g_given.diff_max_count, DIFF_MAX_COUNT);
    mode_default(&o->bs_count, g_given.bs_count, DIFF_BS_COUNT);
    mode_default(&o->mbs, g_given.mbs, DIFF_MBS);
}

void apply_diff_max_count(dd_opt *o, char *v)
{
    o->diff_max_count = opt_int_in(v, 1, DIFF_MAX_COUNT_MAX);
    g_given.diff_max_count = true;
}

// auto is the one way of syncing; any other word (off, dry-run) would be
// taken for a sync that rewrites the output.
void apply_sync_mode(dd_opt *o, char *v)
{
    if (strcmp(v, "auto") != 0)
        refuse_value(v, "unknown mode");
    o->mode = DD_MODE_SYNC;
    mode_default(&o->bs_count, g_given.bs_count, DIFF_BS_COUNT);
    mode_default(&o->mbs, g_given.mbs, DIFF_MBS);
}

// The operands: a name and how its value is applied, either one value of a
// kind into one field or a handler.  Each is applied when it is met, so a
// later operand overrides what an earlier one set (bs= after ibs=) and
// level= covers the operands after it; a mode fills only the fields the
// command left unset.
struct operand {
    std::string_view name;
    void (*apply)(dd_opt *o, char *v);
};

constexpr operand OPERANDS[] = {
    {"bs", apply_bs},
    {"mbs", apply_mbs},
    {"count", apply_count},
    {"seek", field<&dd_opt::seek, opt_size64>},
    {"skip", field<&dd_opt::skip, opt_size64>},
    {"offset", apply_offset},
    {"if", end_path<&dd_opt::in_path>},
    {"of", end_path<&dd_opt::out_path>},
    {"status", word_list<STATUS_WORDS>},
    {"proxy", text<&dd_opt::proxy>},
    {"proxy_url", text<&dd_opt::proxy_url>},
    {"ibs", field<&dd_opt::ibs, opt_size32>},
    {"obs", field<&dd_opt::obs, opt_size32>},
    {"conv", word_list<CONV_WORDS>},
    {"iflag", word_list<IFLAG_WORDS>},
    {"oflag", word_list<OFLAG_WORDS>},
    {"level", apply_level},
    {"retry_open", apply_retry_open},
    {"bad_fill_str", apply_bad_fill_str},
    {"bad_skip_sectors", field<&dd_opt::bad_skip_sectors, opt_int_from<1>>},
    {"bad_retry_count", field<&dd_opt::bad_retry_count, opt_int_from<0>>},
    {"retry_timeout_minutes", apply_retry_timeout},
    {"retry_delay_seconds", field<&dd_opt::retry_delay_seconds, opt_int_from<0>>},
    {"disable_os_hibernate", field<&dd_opt::disable_os_hibernate, opt_byte>},
    {"disable_pack_transport", field<&dd_opt::disable_pack_transport, opt_byte>},
    {"cool_down", apply_cool_down},
    {"bs_count", apply_bs_count},
    {"clear_mode", apply_clear_mode},
    {"hash_mode", apply_hash_mode},
    {"bcount_mode", apply_bcount_mode},
    {"diff_mode", apply_diff_mode},
    {"diff_max_count", apply_diff_max_count},
    {"sync_mode", apply_sync_mode},
};
static_assert(names_unique(OPERANDS));

}  // namespace

void zvdd_parse_operands(dd_opt *opt, int argc, char **argv)
{
    g_given = {};
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            continue;
        char *eq = strchr(arg, '=');
        if (!eq)
            refuse("unknown operand [%s]", masked(arg).c_str());
        *eq = 0;
        const operand *op = find_row(OPERANDS, arg);
        if (!op)
            refuse("unknown operand [%s]", masked(arg).c_str());
        g_operand = arg;
        g_value = eq + 1;
        op->apply(opt, eq + 1);
        *eq = '=';
    }
}

namespace {

// SIGUSR1 prints the interim report of the running copy; a stop signal
// stops the run, which then ends with its stopped result.  Called on the
// application frame's signal thread.
int on_signal(int signo, void *, void *, void *)
{
    bool stop = os_is_exit_signal(signo) != 0;
    if (signo != SIGUSR1 && !stop)
        return -1;
    std::lock_guard<std::mutex> guard(g_ctx_lock);
    if (!g_ctx) {
        // Before the run a stop is remembered for it; after it the run is
        // already ending.
        if (stop && !g_ctx_done)
            g_stop_early = true;
        return 0;
    }
    if (stop)
        dd_stop(g_ctx);
    else
        dd_print_result(g_ctx, 0);
    return 0;
}

}  // namespace

int zvdd_main(int argc, char **argv)
{
    g_app.app_name = ZVDD_NAME;
    g_app.app_ver = ZVDD_VER;
    g_app.ver_id = ZVDD_VER_ID;
    g_app.app_ver_date = ZVDD_DATE;
    g_app.app_desc = ZVDD_DESC;
    g_app.app_notice = ZVDD_NOTICE;
    // the signal thread reads it atomically, and may already run (a front
    // end that registers drivers starts the platform first)
    std::atomic_ref(g_app.signal_proc).store(on_signal);
    app_opt_init(argc, argv);
    // The frame's copy of the arguments: the originals, which the process
    // list shows, have their secrets overwritten (and parsing writes into
    // the strings it parses).
    argc = g_app.argc;
    argv = g_app.argv;

    char dir[8192] = "";
    char ini[8192] = "";
    os_exe_get_dir(dir, sizeof(dir));
    str_sprintf_s(ini, sizeof(ini), "%s/zvdd.ini", dir);

    log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, "dbg", 0);
    log2_ioctl(nullptr, LOG2_SET_FLAGS_STR, "time|tid|func", 0);
    log2_init(ini, nullptr);
    log2_ioctl(nullptr, LOG2_SET_SHELL_LEVEL_STR, "dbg", 0);
    if (os_getenv_int("ZV_SH_DBG") == 0)
        log2_ioctl(nullptr, LOG2_SET_SHELL_LEVEL_STR, "err", 0);

    ZVDD_LOG(LOG2_DBG, "cmd=[%s]", g_app.cmdline);
    ZVDD_LOG(LOG2_DBG, "ver=[%s] date=[%s]", ZVDD_VER, ZVDD_DATE);
    log2_get_last_msg(nullptr);

    dd_opt_init(&g_opt);
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", ZVDD_VER);
        // the version is the whole output of this run: not written, failed
        exit(fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1);
    }
    zvdd_parse_operands(&g_opt, argc, argv);

    dd_lib_init();
    dd_ctx *ctx = dd_new();
    if (!ctx) {
        ZVDD_LOG(LOG2_CRIT, "dd_open error\n");
        exit(1);
    }
    {
        std::lock_guard<std::mutex> guard(g_ctx_lock);
        g_ctx = ctx;
        if (g_stop_early)
            dd_stop(ctx);
    }
    int r = dd_work(ctx, &g_opt);
    if (r == 0)
        r = dd_wait_stop(ctx);
    {
        std::lock_guard<std::mutex> guard(g_ctx_lock);
        g_ctx = nullptr;
        g_ctx_done = true;
    }
    dd_close(ctx);
    dd_lib_exit();

    // the paths and the proxy URL may hold passwords and keys
    for (char *text : {g_opt.proxy, g_opt.proxy_url, g_opt.in_path, g_opt.out_path}) {
        if (text)
            explicit_bzero(text, strlen(text));
        os_free(text);
    }
    g_opt.proxy = g_opt.proxy_url = g_opt.in_path = g_opt.out_path = nullptr;

    ZVDD_LOG(LOG2_DBG, "<== ret=%d\n", r);
    log2_exit(nullptr);
    app_exit();
    return r;
}
