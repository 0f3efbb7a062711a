// The application record: identity, platform facts and callbacks of the
// program, one per process.
#pragma once

#include <cstdint>

#define APP_CMDLINE_SIZE 4096
#define APP_HOSTNAME_SIZE 128

struct app_info {
    const char *app_name;      // program name
    const char *app_ver;       // version text
    const char *app_ver_date;  // date of the version
    const char *app_desc;      // one-line description
    const char *app_notice;    // line printed under the banner; may be NULL
    char cmdline[APP_CMDLINE_SIZE];  // the command line as one text
    const char *os_name;       // set by the platform start
    const char *app_arch;      // set by the platform start
    uint64_t mac;              // MAC of the first adapter, 0 when none
    int64_t boot_time;         // seconds since the epoch at system boot
    uint64_t start_ms;         // monotonic ms at platform start
    char hostname[APP_HOSTNAME_SIZE];  // "none" when the system has none
    int64_t start_time;        // real-time seconds at platform start
    uint16_t app_id;           // product id
    uint8_t os_id;
    uint8_t arch_id;
    uint32_t ver_id;           // version as four bytes, most significant first
    const char *app_conf_file; // default configuration file name
    int ready;                 // 1 once the platform start has finished
    int (*shell_stdio_loop)(int arg);
    int (*shell_connet_cmd)(const char *first, int second, const char *target);
    int (*opt_proc)(int argc, char **argv);
    int (*conf_proc)(const char *conf_path);
    char *(*conf_dump_proc)();
    int (*init_proc)();
    int (*check_proc)();
    // The program's signal callback; 0 means handled.
    int (*signal_proc)(int signo, void *a, void *b, void *c);
    int (*start_proc)();
    int (*exit_proc)();
    // The arguments as given, copied first thing at start (NULL without
    // them): the program parses these, since the secrets in the originals
    // are overwritten for the process list.  Wiped and freed at exit.
    int argc;
    char **argv;
};

// Zero at load.
extern app_info g_app;
