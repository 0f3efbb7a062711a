// Facts about the running system and process; the coloured console print.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>

// The value of an environment variable, NULL when it is unset.
const char *os_getenv(const char *name);

// Start sequence of a console colour: 2 reverse white, 3 green, 5 cyan,
// 7 bold yellow, 8 bold red, 9 bold reverse red, other non-zero white;
// "" for 0.
const char *os_color_code(int color);
// The text, wrapped in the colour's sequence and the reset unless colour is
// 0; 0.
int os_color_fputs(FILE *stream, int color, const char *text);

// Physical memory in bytes: physical pages times page size (0 when the
// system does not tell).
uint64_t os_mem_total();

// An environment variable read as a size text (k, M, G ... suffixes); 0 when
// it is unset.
uint64_t os_getenv_size(const char *name);
// Formats into an 8192-byte buffer (cut, no report) and writes it with
// os_color_fputs; 0.
[[gnu::format(printf, 3, 4)]] int os_color_fprintf(FILE *stream, int color, const char *fmt, ...);

// Path of the running executable (the /proc/self/exe link), cut to size - 1;
// falls back to os_exe_get_name.  0 or -1.
int os_exe_get_path(char *buf, size_t size);
// The executable's path from the first argument of /proc/self/cmdline,
// resolved against the working directory when relative; buf holds at least
// 4096 bytes.  0 or -1.
int os_exe_get_name(char *buf, size_t size);
// Directory of the executable with its trailing "/".  0 or -1.
int os_exe_get_dir(char *buf, size_t size);

// The C library's setenv and unsetenv.
int os_setenv(const char *name, const char *value, int overwrite);
int os_unsetenv(const char *name);
// Formats into 256 bytes (strict) and sets the variable, overwriting.
[[gnu::format(printf, 2, 3)]] int os_setenv_fmt(const char *name, const char *fmt, ...);
// The variable read as a decimal integer; 0 when it is unset.
int32_t os_getenv_int(const char *name);

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t os_mem_available();
// Used memory in whole percent; 0 when the total is 0.
int os_mem_usage();
// "%s PS=%u": total memory recorded at start and the page size (per thread).
const char *os_mem_info_str();

// Memory throttle, in caller storage (zero it before the first call).
struct os_mem_throttle {
    int threshold;        // percent; 0 or less: 80
    int check_ms;         // 0 or less: 500
    int log_ms;           // 0 or less: 15000
    uint64_t last_log_ms;
    uint64_t last_check_ms;
};
// Sleeps min(2 * ((usage - threshold)^2 + 100), 2000) ms when the memory
// usage is at or above the threshold; checks at most once per check
// interval.  The sleep in ms (0 when none).
int os_mem_check_usage_sleep(os_mem_throttle *t);
// The sleep in ms for a usage and threshold (both in percent); 0 below it.
int os_mem_throttle_ms(int usage, int threshold);

// Processors online (else configured, else 1); cached on first use.
int os_get_cpu_count();
// Processors the calling thread may run on now (its affinity mask, as
// taskset or a container's processor set limits it), at least 1; the
// online count when the mask cannot be read.  Not cached.
int os_get_cpu_allowed();

// One line of standard input; NULL at end of input.
char *os_stdin_gets(char *buf, int size);
// Waits for a key on standard input (the key stays unread); the result of
// restoring the terminal settings, or -1.
int os_wait_key();

// "%s %s %s %s %s %s" of uname (system, node, release, version, machine,
// domain); 0 or -1.
int os_get_info(char *buf, size_t size);
// os_get_info trimmed, cached.
const char *os_get_info_str();
// The machine name of uname, "x86" for i?86; "unkown" when uname fails.
const char *os_get_arch();
// The architecture rule over a machine name, into buf (16 bytes).
const char *os_arch_from_machine(const char *machine, char *buf, size_t size);

// User and group id by name; -1 when there is no such entry.
int os_get_uid_by_name(const char *name);
int os_get_gid_by_name(const char *name);

// Values of the adapters' MACs (os_mac_get_all): kind 0 the first in
// directory order, 1 the smallest, 2 the largest; 0 without adapters.
uint64_t os_mac_get_u64(int kind);
uint64_t os_mac_get_first();
uint64_t os_mac_get_min();
uint64_t os_mac_get_max();
// The first MAC as "%llx" (per thread).
const char *os_mac_get_hex();
// MD5 text of: the text, a TAB, the MD5 text of os_mac_get_hex (32
// characters, per thread).
const char *os_mac_id_md5(const char *text);

// "<model name> [<n> Core]" of /proc/cpuinfo (below the root prefix), or
// "unkown cpu [<n> Core]"; built once.
const char *os_get_cpu_info();
// The same over a cpuinfo text and a processor count, into buf.
const char *os_cpu_info_from_text(const char *cpuinfo, unsigned count, char *buf, size_t size);
// DISTRIB_DESCRIPTION of /etc/lsb-release without quotes, else the trimmed
// /etc/redhat-release (under 64 bytes), else "unkown linux"; built once.
const char *os_get_release();
// The same over the two file texts (NULL when missing), into buf (64 bytes).
const char *os_release_from_texts(const char *lsb, const char *redhat, char *buf, size_t size);
