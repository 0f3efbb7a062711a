// The application frame: start and end of every program on the platform, and
// the option stage that runs when the program gives an option callback.
#pragma once

#include "roreri/tframe/app/app.h"

struct os_opt_kv;

// Filled by the program's option callback for the option stage.
struct app_opt_rec {
    os_opt_kv *opt_tab;     // key=value option table
    char *conf_path;        // configuration file path (owned)
    char *level;            // level name (owned)
    char *log_file;         // log file path (owned)
    char *syslog_url;       // syslog URL (owned)
    int daemon;
    int quiet;              // no banner on standard error
    int conf_dump;
    int need_root;
    int verbose_banner;
    int banner_to_log;
    int chdir_exe;          // change to the executable's directory
    char *shell_target;     // shell-connect target (owned)
    int shell_stdio_arg;
    int shell_second;
    char *extra1;           // owned
    char *shell_first;      // shell-connect first argument (owned)
    char *extra2;           // owned
    char *extra3;           // owned
    char *extra4;           // owned
    char *dump_dir;         // dump directory (owned)
    char *extra5;           // owned
};

extern app_opt_rec app_opt;

// Starts the platform, names the main thread, publishes "proc_start_time"
// and "pid", records the (masked) command line and runs the option stage
// when the program has an option callback.
void app_opt_init(int argc, char **argv);
// exit_proc (once), the option record, the thread name, the platform end.
void app_exit();
// Banner on standard error (and in the log with the daemon or banner-to-log
// flag).
void app_baner();
// The option stage; 0 (the dump and shell modes end the process).
int app_opt_set();
