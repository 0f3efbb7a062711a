// zvdd: convert and copy a file.  The command-line front end: identity and
// logger set-up, the key=value operands into one dd_opt record, the run of
// the dd engine, and the exit status.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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
#include "roreri/string/str_tool.h"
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

const char USAGE_HEAD[] =
    "zvdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]\n";
const char USAGE_BODY[] =
    "\n"
    "usage: zvdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Continue after read errors\n"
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
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] zv_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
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

// Names what is wrong, then prints the usage and ends.
[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char *fmt, ...)
{
    // the refused text may be a mistyped operand that carries a password or
    // a key: it is shown masked, as the process list shows it
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    url_mask_in_place(text);
    fputs(text, stderr);
    fputc('\n', stderr);
    usage();
}

[[noreturn]] void refuse_value(const char *v, const char *why)
{
    (void)v;
    refuse("invalid value [%s=%s]: %s", g_operand, g_value.c_str(), why);
}

[[noreturn]] void usage()
{
    fputs(USAGE_HEAD, stderr);
    fprintf(stderr, "%s\n", ZVDD_NOTICE);
    fprintf(stderr, USAGE_BODY, 4096, 8192);
    fflush(stderr);
    exit(1);
}

// The keyword lists of the comma-list operands (zz-lists, bit 0 first).
const char CONV_WORDS[] =
    "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0off_blocks\0cal_one_task\0cal_force_local\0";
const char IFLAG_WORDS[] = "skip_bytes\0direct\0file\0vss\0";
const char OFLAG_WORDS[] = "seek_bytes\0direct\0file\0";
const char STATUS_WORDS[] = "none\0noxfer\0md5\0sha1\0";

// Bits of the words of a comma list.  A word that is not in the list, the
// empty word included, ends the program through the crit line.
uint32_t parse_comma_flags(char *text, const char *words, const char *name)
{
    uint32_t bits = 0;
    char *word = text;
    for (;;) {
        char *comma = strchr(word, ',');
        if (comma)
            *comma = 0;
        int idx = word[0] ? str_zz_index(words, word) : -1;
        if (idx < 0 || idx >= 32) {
            ZVDD_LOG(LOG2_CRIT, "error: invalid arg [%s] in [%s]\n", word, name);
            exit(1);
        }
        bits |= 1u << idx;
        if (!comma)
            break;
        *comma = ',';
        word = comma + 1;
    }
    return bits;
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
    int32_t n = opt_int(v);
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

void set_text(char **field, const char *v)
{
    os_free(*field);
    *field = os_strdup(v);
}

// Comma list of an iflag/oflag operand: "file" switches image parsing off
// for that end.
void apply_end_flags(char *v, const char *words, const char *name, int shift, uint32_t parse_bit)
{
    uint32_t bits = parse_comma_flags(v, words, name) << shift;
    if (bits & parse_bit) {
        bits &= ~parse_bit;
        g_opt.flags &= ~parse_bit;
    }
    g_opt.flags |= bits;
}

const char OPERAND_KEYS[] =
    "bs\0mbs\0count\0seek\0skip\0offset\0if\0of\0status\0proxy\0proxy_url\0ibs\0obs\0conv\0iflag\0oflag\0"
    "level\0retry_open\0bad_fill_str\0bad_skip_sectors\0bad_retry_count\0retry_timeout_minutes\0"
    "retry_delay_seconds\0disable_os_hibernate\0disable_pack_transport\0cool_down\0bs_count\0clear_mode\0"
    "hash_mode\0bcount_mode\0diff_mode\0diff_max_count\0sync_mode\0";

void apply_operand(int idx, char *v)
{
    dd_opt *o = &g_opt;
    switch (idx) {
    case 0:  // bs
        o->ibs = o->obs = opt_size32(v);
        break;
    case 1:
        o->mbs = opt_size32(v);
        break;
    case 2:
        o->count = opt_size64(v);
        o->flags |= 0x20000000;
        break;
    case 3:
        o->seek = opt_size64(v);
        break;
    case 4:
        o->skip = opt_size64(v);
        break;
    case 5:  // offset: skip and seek in bytes
        o->seek = o->skip = opt_size64(v);
        o->flags |= 0x110000;
        break;
    case 6:
        set_text(&o->in_path, v);
        break;
    case 7:
        set_text(&o->out_path, v);
        break;
    case 8:
        o->flags |= parse_comma_flags(v, STATUS_WORDS, "status") << 24;
        break;
    case 9:
        set_text(&o->proxy, v);
        break;
    case 10:
        set_text(&o->proxy_url, v);
        break;
    case 11:
        o->ibs = opt_size32(v);
        break;
    case 12:
        o->obs = opt_size32(v);
        break;
    case 13:
        o->flags |= parse_comma_flags(v, CONV_WORDS, "conv");
        break;
    case 14:
        apply_end_flags(v, IFLAG_WORDS, "iflag", 16, 0x40000);
        break;
    case 15:
        apply_end_flags(v, OFLAG_WORDS, "oflag", 20, 0x400000);
        break;
    case 16:  // level: at once, so it covers the rest of the operands
        log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, v, 0);
        if (strcmp(v, "dbg") == 0 || strcmp(v, "verb") == 0)
            log2_ioctl(nullptr, LOG2_SET_FLAGS_STR, "time|tid|func", 0);
        break;
    case 17:
        o->retry_open = opt_int(v);
        o->retry_mode = 2;
        break;
    case 18:
        str_safecopy(o->bad_fill_str, sizeof(o->bad_fill_str), v);
        break;
    case 19:
        o->bad_skip_sectors = opt_int(v);
        break;
    case 20:
        o->bad_retry_count = opt_int(v);
        break;
    case 21:
        o->retry_timeout_minutes = opt_int(v);
        o->retry_mode = 1;
        break;
    case 22:
        o->retry_delay_seconds = opt_int(v);
        break;
    case 23:
        o->disable_os_hibernate = opt_byte(v);
        break;
    case 24:
        o->disable_pack_transport = opt_byte(v);
        break;
    case 25: {  // cool_down=N-M or N_M, minutes of work and of rest
        char *sep = strchr(v, '-');
        if (!sep)
            sep = strchr(v, '_');
        if (!sep)
            refuse_value(v, "not N-M");
        *sep = 0;
        o->cool_work_ms = opt_minutes_ms(v);
        o->cool_rest_ms = opt_minutes_ms(sep + 1);
        break;
    }
    case 26: {
        int32_t n = opt_int(v);
        o->bs_count = n > 0 ? n : 1;
        break;
    }
    case 27:
        o->clear_fill = opt_fill(v);
        o->mode = 1;
        break;
    case 28: {
        int kinds = file_hash_str_2_flags(v);
        if (kinds < 0)
            refuse_value(v, "unknown digest");
        o->mode = 2;
        o->hash_kinds = (uint32_t)kinds;
        o->bs_count = 32;
        break;
    }
    case 29:
        o->mode = 7;
        o->bs_count = 32;
        break;
    case 30:
        if (strcmp(v, "byte") == 0) {
            o->mode = 3;
            o->diff_flags = 2;
        } else if (strcmp(v, "bs") == 0) {
            o->mode = 3;
            o->diff_flags = 4;
        } else if (strcmp(v, "bin") == 0) {
            o->mode = 5;
            o->diff_flags = 2;
        } else {
            refuse_value(v, "unknown mode");
        }
        o->hash_kinds = 0;
        o->diff_max_count = 8;
        o->bs_count = 1024;
        o->mbs = 65536;
        break;
    case 31: {
        int32_t n = opt_int(v);
        o->diff_max_count = n < 0 ? 0 : n;
        break;
    }
    case 32:
        o->mode = 6;
        o->bs_count = 1024;
        o->mbs = 65536;
        break;
    default:
        usage();
    }
}

void parse_operands(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            continue;
        char *eq = strchr(arg, '=');
        if (!eq)
            refuse("unknown operand [%s]", arg);
        *eq = 0;
        int idx = str_zz_index(OPERAND_KEYS, arg);
        if (idx < 0)
            refuse("unknown operand [%s]", arg);
        g_operand = arg;
        g_value = eq + 1;
        apply_operand(idx, eq + 1);
        *eq = '=';
    }
}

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
    g_app.signal_proc = on_signal;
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
    parse_operands(argc, argv);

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
