// Executable path, environment, memory, processors, console and system texts.
#include "roreri/os/os_sysinfo.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/hash/md5.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_mac.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_tool.h"

// Reports facts about the process and its host, slows callers down when memory is short, and
// offers small console helpers. System files are found through os_sys_root_path, and texts read
// with os_cat are released with os_free. Host texts that hardly change are built once into static
// buffers, while thread_local buffers hold results that the next call on the same thread
// overwrites. The memory readings feed a throttle whose state the caller owns, and the first MAC
// address feeds a hashed identifier.
int os_color_fprintf(FILE *stream, int color, const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s_imp(buf, sizeof(buf), fmt, ap, 0);
    va_end(ap);
    return os_color_fputs(stream, color, buf);
}

// Fallback of os_exe_get_path that rebuilds the path from the first command line argument. An
// absolute argument is copied as it is, while a relative one is joined to the current directory,
// so the result depends on that directory being unchanged since the start.
int os_exe_get_name(char *buf, size_t size)
{
    // errno is still that of the caller's failed readlink, so this line has to stay ahead of the
    // other calls.
    PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "readlink /proc/self/exe error: ");
    char path[4096];
    char *text = os_cat(os_sys_root_path("/proc/self/cmdline", path, sizeof(path)));
    if (text == nullptr) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    // The first argument ends at the first NUL, which ends the text here.
    int rc = -1;
    if (text[0] == '/') {
        rc = str_safecopy(buf, size, text) == 0 ? 0 : -1;
        os_free(text);
        return rc;
    }
    char full[4096];
    if (getcwd(full, sizeof(full)) == nullptr) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "getcwd error:");
        os_free(text);
        return -1;
    }
    if (str_safecat(full, sizeof(full), "/") != 0 || str_safecat(full, sizeof(full), text) != 0) {
        os_free(text);
        return -1;
    }
    os_free(text);
    // Only the directory is resolved: "/opt/app/../bin/tool" is split into "/opt/app/../bin" and
    // "tool", and becomes "/opt/bin/tool". A symbolic link in the last part keeps its own name.
    char *slash = strrchr(full, '/');
    if (slash == nullptr)
        return -1;
    *slash = 0;
    const char *file = slash + 1;
    char dir[PATH_MAX];
    if (realpath(full, dir) == nullptr) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "realpath [%s] error:", full);
        return -1;
    }
    if (str_safecopy(buf, size, dir) != 0 || str_safecat(buf, size, "/") != 0 ||
        str_safecat(buf, size, file) != 0)
        return -1;
    return 0;
}

int os_exe_get_path(char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    char path[4096];
    // readlink adds no terminating NUL, so one byte is held back for it.
    ssize_t n = readlink(os_sys_root_path("/proc/self/exe", path, sizeof(path)), buf, size - 1);
    if (n < 0)
        return os_exe_get_name(buf, size);
    buf[n] = 0;
    return 0;
}

int os_exe_get_dir(char *buf, size_t size)
{
    if (os_exe_get_path(buf, size) != 0) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "os_exe_get_name error:");
        return -1;
    }
    // The slash is kept: "/opt/app/tool" becomes "/opt/app/", ready for a file name to be
    // appended.
    char *slash = strrchr(buf, '/');
    if (slash != nullptr)
        slash[1] = 0;
    return 0;
}

int os_setenv(const char *name, const char *value, int overwrite)
{
    return setenv(name, value, overwrite);
}

int os_unsetenv(const char *name)
{
    return unsetenv(name);
}

int os_setenv_fmt(const char *name, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = str_vsprintf_s_imp(buf, sizeof(buf), fmt, ap, 1);
    va_end(ap);
    // A value that does not fit in 255 characters is refused, and the environment stays as it was.
    if (n < 0 || n >= static_cast<int>(sizeof(buf)))
        return -1;
    return setenv(name, buf, 1);
}

// An unset variable and a null name both give 0, the same as a variable set to "0".
int32_t os_getenv_int(const char *name)
{
    const char *v = name != nullptr ? getenv(name) : nullptr;
    return v != nullptr ? str_atoi(v) : 0;
}

uint64_t os_mem_available()
{
    char path[4096];
    FILE *f = fopen(os_sys_root_path("/proc/meminfo", path, sizeof(path)), "re");
    if (f == nullptr)
        return 0;
    char line[256];
    uint64_t kb = 0;
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        // 13 is the length of the label, so the number is parsed from just behind it. The file
        // counts in kB: 2048 is returned as 2097152 bytes. Without a readable file or such a line
        // the result is 0.
        if (strncmp(line, "MemAvailable:", 13) != 0)
            continue;
        unsigned long long v = 0;
        if (sscanf(line + 13, "%llu", &v) == 1)
            kb = v;
        found = true;
    }
    fclose(f);
    return kb * 1024;
}

int os_mem_usage()
{
    uint64_t total = os_mem_total();
    if (total == 0)
        return 0;
    uint64_t avail = os_mem_available();
    // Guards the unsigned subtraction: an available figure at or above the total counts as nothing
    // used. With 16 GB in total and 4 GB available the result is 75.
    uint64_t used = avail < total ? total - avail : 0;
    return static_cast<int>(used * 100 / total);
}

const char *os_mem_info_str()
{
    thread_local char buf[128];
    str_sprintf_s2(buf, sizeof(buf), "%s PS=%u", str_fmt_size_tmp(pl_mem_total, 1024),
                   static_cast<unsigned>(pl_page_size));
    return buf;
}

// The pause grows with the square of the excess: 200 ms at the threshold, 400 ms at 10 points
// above it, and the 2000 ms limit from 30 points on.
int os_mem_throttle_ms(int usage, int threshold)
{
    if (usage < threshold)
        return 0;
    long long over = usage - threshold;
    return static_cast<int>(std::min<long long>(2 * (over * over + 100), 2000));
}

// Meant to be called often from a working loop: it measures at most once per check_ms and returns
// the milliseconds slept, or 0. Fields of zero or below are replaced by defaults and written back.
// The record is changed without a lock, so threads sharing one need their own.
int os_mem_check_usage_sleep(os_mem_throttle *t)
{
    if (t->threshold <= 0)
        t->threshold = 80;
    if (t->check_ms <= 0)
        t->check_ms = 500;
    if (t->log_ms <= 0)
        t->log_ms = 15000;
    uint64_t now = os_mono_ms();
    if (t->last_check_ms != 0 && now - t->last_check_ms < static_cast<uint64_t>(t->check_ms))
        return 0;
    // Stored before the sleep, so the pause counts towards the interval: after sleeping 600 ms
    // with check_ms at 500, the next call measures again at once.
    t->last_check_ms = now;
    int usage = os_mem_usage();
    int ms = os_mem_throttle_ms(usage, t->threshold);
    if (ms == 0)
        return 0;
    os_sleep_ms(static_cast<uint32_t>(ms));
    now = os_mono_ms();
    if (t->last_log_ms == 0 || now - t->last_log_ms >= static_cast<uint64_t>(t->log_ms)) {
        PAL_DBG("mem_usage=%d%% sleep %d ms ...", usage, ms);
        t->last_log_ms = now;
    }
    return ms;
}

// Counted on the first call and kept, so processors brought online later are not noticed. The
// result is at least 1.
int os_get_cpu_count()
{
    static std::once_flag once;
    static int count = -1;
    std::call_once(once, [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n <= 0)
            n = sysconf(_SC_NPROCESSORS_CONF);
        count = n > 0 ? static_cast<int>(n) : 1;
    });
    return count;
}

// Counts the processors the calling thread may run on, so a thread pinned to 2 of 8 gets 2. It is
// asked anew on each call, as the affinity can change.
int os_get_cpu_allowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return os_get_cpu_count();
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

char *os_stdin_gets(char *buf, int size)
{
    return fgets(buf, size, stdin);
}

// Returns -1 at once when standard input is not a terminal. The key is only waited for and not
// read here.
int os_wait_key()
{
    struct termios saved;
    if (tcgetattr(0, &saved) != 0)
        return -1;
    struct termios raw = saved;
    // Without ICANON one key press is enough to wake poll, with no Enter needed; without ECHO the
    // key is not shown.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(0, TCSANOW, &raw);
    for (;;) {
        struct pollfd p = {0, POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        os_sleep_ms(10);
    }
    // Each way out of the loop leads here, since the terminal would otherwise stay without echo
    // after the call.
    return tcsetattr(0, TCSANOW, &saved);
}

int os_get_info(char *buf, size_t size)
{
    struct utsname u;
    if (uname(&u) != 0) {
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "uname error: ");
        return -1;
    }
    int n = str_sprintf_s(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
                          u.domainname);
    // A text cut to fit the buffer counts as a failure too.
    return n >= 0 && n < static_cast<int>(size) ? 0 : -1;
}

// A failure is kept as well: the text is then empty for the rest of the run.
const char *os_get_info_str()
{
    static std::once_flag once;
    static char buf[256];
    std::call_once(once, [] {
        if (os_get_info(buf, sizeof(buf)) == 0)
            str_trim(buf);
        else
            buf[0] = 0;
    });
    return buf;
}

// i386 and i686 both become "x86"; other names, such as x86_64 or aarch64, pass through, cut if
// the buffer is short.
const char *os_arch_from_machine(const char *machine, char *buf, size_t size)
{
    if (pl_glob_match("i??6", machine, 0, 0))
        str_safecopy_trunc(buf, size, "x86");
    else
        str_safecopy_trunc(buf, size, machine);
    return buf;
}

const char *os_get_arch()
{
    static std::mutex mu;
    static char buf[16];
    static bool done = false;
    // A lock is used instead of call_once so that a failed uname leaves done unset and the next
    // call tries again. Once done is set the buffer is not written any more, so callers may read
    // it without the lock.
    std::lock_guard<std::mutex> g(mu);
    if (done)
        return buf;
    struct utsname u;
    if (uname(&u) != 0) {
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "uname error: ");
        return "unkown";
    }
    os_arch_from_machine(u.machine, buf, sizeof(buf));
    done = true;
    return buf;
}

int os_get_uid_by_name(const char *name)
{
    std::vector<char> mem(16384);
    struct passwd pw, *res = nullptr;
    // An unknown user is no error for getpwnam_r, which then returns 0 with res null, so both are
    // checked. The strings of pw lie in mem; only the number outlives the function.
    if (name == nullptr || getpwnam_r(name, &pw, mem.data(), mem.size(), &res) != 0 || res == nullptr)
        return -1;
    return static_cast<int>(res->pw_uid);
}

int os_get_gid_by_name(const char *name)
{
    std::vector<char> mem(16384);
    struct group gr, *res = nullptr;
    // An entry needing more than 16384 bytes, as a group with very many members can, gives -1 like
    // an unknown name.
    if (name == nullptr || getgrnam_r(name, &gr, mem.data(), mem.size(), &res) != 0 || res == nullptr)
        return -1;
    return static_cast<int>(res->gr_gid);
}

uint64_t os_mac_get_u64(int kind)
{
    pl_vector *macs = os_mac_get_all();
    if (macs == nullptr)
        return 0;
    uint64_t v = 0;
    if (macs->count > 0) {
        // Sorting brings the wanted address to index 0; any other kind keeps the order of the
        // list. The value is copied before the vector is freed, and an empty list gives 0.
        if (kind == 1 || kind == 2)
            u64_vector_sort(macs, kind == 2);
        v = macs->u64s[0];
    }
    u64_vector_free(macs);
    return v;
}

uint64_t os_mac_get_first()
{
    return os_mac_get_u64(0);
}

uint64_t os_mac_get_min()
{
    return os_mac_get_u64(1);
}

uint64_t os_mac_get_max()
{
    return os_mac_get_u64(2);
}

const char *os_mac_get_hex()
{
    thread_local char buf[256];
    // Leading zeros are not printed, so 0x001122 gives "1122". os_mac_id_md5 hashes this text, and
    // another format would change its results.
    str_sprintf_s2(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(os_mac_get_first()));
    return buf;
}

const char *os_mac_id_md5(const char *text)
{
    thread_local char buf[33];
    char hex_md5[33];
    pl_md5_str(os_mac_get_hex(), hex_md5);
    // The outer hash covers the text, a tab and the hash of the address, with a null text taken as
    // empty. The same text gives another result once the first address changes.
    std::string all = std::string(text != nullptr ? text : "") + "\t" + hex_md5;
    pl_md5_str(all.c_str(), buf);
    return buf;
}

namespace {

// A whole system file below the root prefix; NULL when it cannot be read.
char *cat_sys_file(const char *abs_path)
{
    char path[4096];
    // An empty path is taken as a failure to build it, and nothing is read.
    if (!*os_sys_root_path(abs_path, path, sizeof(path)))
        return nullptr;
    return os_cat(path);
}

} // namespace

// A null text or one without a model name still yields a usable line with the count, so
// os_get_cpu_info can pass on a failed read.
const char *os_cpu_info_from_text(const char *cpuinfo, unsigned count, char *buf, size_t size)
{
    char model[256];
    if (cpuinfo != nullptr && str_get_sep_kv_val(cpuinfo, "\n", ':', "model name", model, sizeof(model)) == 0)
        str_sprintf_s2(buf, size, "%s [%u Core]", model, count);
    else
        str_sprintf_s2(buf, size, "unkown cpu [%u Core]", count);
    return buf;
}

const char *os_get_cpu_info()
{
    static std::once_flag once;
    static char buf[256];
    std::call_once(once, [] {
        char *text = cat_sys_file("/proc/cpuinfo");
        os_cpu_info_from_text(text, static_cast<unsigned>(os_get_cpu_count()), buf, sizeof(buf));
        os_free(text);
    });
    return buf;
}

const char *os_release_from_texts(const char *lsb, const char *redhat, char *buf, size_t size)
{
    char val[256];
    // The first source wins only if its description fits: with the 64-byte buffer of
    // os_get_release, one of 64 characters or more falls through to the second text.
    if (lsb != nullptr && str_get_line_kv_val_unquote(lsb, "DISTRIB_DESCRIPTION", val, sizeof(val)) == 0 &&
        str_safecopy(buf, size, val) == 0)
        return buf;
    // The length is measured before trimming, so a trailing newline counts against the buffer.
    if (redhat != nullptr && strlen(redhat) < size) {
        str_safecopy(buf, size, redhat);
        str_trim(buf);
        return buf;
    }
    str_safecopy_trunc(buf, size, "unkown linux");
    return buf;
}

const char *os_get_release()
{
    static std::once_flag once;
    static char buf[64];
    // Either file may be absent, since its null text is skipped by os_release_from_texts. The
    // outcome, including the fixed fallback text, is kept for the whole run.
    std::call_once(once, [] {
        char *lsb = cat_sys_file("/etc/lsb-release");
        char *redhat = cat_sys_file("/etc/redhat-release");
        os_release_from_texts(lsb, redhat, buf, sizeof(buf));
        os_free(lsb);
        os_free(redhat);
    });
    return buf;
}
