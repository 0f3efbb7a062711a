// Application frame: the start and end of the program and the option stage.
#include "roreri/tframe/app/app_opt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_opt.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/os_daemon.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/string/str_cmdline.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

app_opt_rec app_opt;

namespace {

// Size of the block that holds the copy of the arguments.
size_t g_args_size = 0;

// Where the masking of an argument starts: an argument that may carry a
// URL, a query or a user's password is masked after its first '=' (as a
// whole without one); -1 for any other argument.
ptrdiff_t secret_part(const char *arg)
{
    // a URL, a query, or the user part of an scp or scheme-relative path
    if (strstr(arg, "://") == nullptr && strchr(arg, '?') == nullptr && strchr(arg, '@') == nullptr)
        return -1;
    const char *eq = strchr(arg, '=');
    return eq != nullptr ? eq - arg + 1 : 0;
}

void drop_args()
{
    if (g_app.argv == nullptr)
        return;
    explicit_bzero(g_app.argv, g_args_size);
    os_free(g_app.argv);
    g_app.argv = nullptr;
    g_app.argc = 0;
    g_args_size = 0;
}

// The arguments into one block of the application record, and every
// secret in the originals overwritten with '*' (the strings the process
// list shows).  The frame knows no operand names: a secret is known by its
// form, as in the recorded command line.
void keep_args(int argc, char **argv)
{
    drop_args();  // a second start keeps no stale copy
    int n = 0;
    size_t text = 0;
    while (n < argc && argv[n] != nullptr)
        text += strlen(argv[n++]) + 1;
    g_args_size = sizeof(char *) * static_cast<size_t>(n + 1) + text;
    auto **copy = static_cast<char **>(safe_malloc(g_args_size));
    char *p = reinterpret_cast<char *>(copy + n + 1);
    for (int i = 0; i < n; i++) {
        size_t len = strlen(argv[i]) + 1;
        memcpy(p, argv[i], len);
        copy[i] = p;
        p += len;
        ptrdiff_t head = secret_part(argv[i]);
        if (head >= 0)
            url_mask_in_place(argv[i] + head);
    }
    copy[n] = nullptr;
    g_app.argc = n;
    g_app.argv = copy;
}

// An argument as the recorded command line shows it: the part that
// secret_part names goes through the display form of the masking helper.
void mask_arg(const char *arg, std::vector<char> &out)
{
    out.assign(arg, arg + strlen(arg) + 1);
    const ptrdiff_t part = secret_part(arg);
    if (part < 0)
        return;
    const size_t head = static_cast<size_t>(part);
    std::vector<char> hidden(URL_BUF_SIZE);
    url_safe_hide_fmt(arg + head, hidden.data());
    out.assign(arg, arg + head);
    out.insert(out.end(), hidden.data(), hidden.data() + strlen(hidden.data()) + 1);
}

void record_cmdline(int argc, char **argv)
{
    std::vector<std::vector<char>> masked(argc > 0 ? argc : 0);
    std::vector<char *> ptrs;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        mask_arg(argv[i], masked[i]);
        ptrs.push_back(masked[i].data());
    }
    ptrs.push_back(nullptr);
    str_argv_join(static_cast<int>(ptrs.size()) - 1, ptrs.data(), g_app.cmdline, sizeof(g_app.cmdline));
}

void free_text(char *&p)
{
    os_free(p);
    p = nullptr;
}

[[noreturn]] void app_conf_dump()
{
    if (g_app.conf_dump_proc == nullptr) {
        log2_printf(NULL, LOG2_ERR, PAL_LOG_TAG, __FILE__, __LINE__, "app_conf_dump",
                    "g_app.conf_dump_proc = NULL!\n");
        exit(0);
    }
    char *text = g_app.conf_dump_proc();
    if (text != nullptr) {
        printf("%s", text);
        os_free(text);
    }
    fflush(stdout);
    exit(0);
}

// Executable directory, working directory, logger defaults and settings.
void app_init_env(char *exe_dir, size_t size)
{
    exe_dir[0] = 0;
    os_exe_get_dir(exe_dir, size);
    char shown[URL_BUF_SIZE];
    if (app_opt.chdir_exe && os_chdir(exe_dir) != 0)
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "os_chdir(%s) error: ", os_path_log(exe_dir, shown));
    log2_ioctl(NULL, LOG2_SET_LEVEL_STR, "info", 0);
    log2_ioctl(NULL, LOG2_SET_FLAGS_STR, "time|tid|func", 0);
    if (app_opt.conf_path == nullptr) {
        PAL_ASSERT(g_app.app_conf_file!=NULL);
        char path[4096];
        str_sprintf_s(path, sizeof(path), "%s%s", exe_dir, g_app.app_conf_file);
        app_opt.conf_path = os_strdup(path);
    }
    log2_init(app_opt.conf_path, NULL);
    const char *level = getenv("ZV_LOG_LEVEL");
    if (level != nullptr)
        log2_set_level_str(NULL, level);
}

} // namespace

void app_baner()
{
    char buf[256];
    str_sprintf_s(buf, sizeof(buf), "%s-%s-%s v%s (%s) - %s", g_app.app_name, g_app.os_name, g_app.app_arch,
                  g_app.app_ver, g_app.app_ver_date, g_app.app_desc);
    if (app_opt.daemon || app_opt.banner_to_log) {
        PAL_DBG("%s\n", buf);
        if (app_opt.verbose_banner)
            PAL_LOG(LOG2_DBG | LOG_F_NET, "cmdline=[%s] os=[%s]\n", g_app.cmdline, os_get_info_str());
    }
    if (app_opt.quiet)
        return;
    fprintf(stderr, "%s\n", buf);
    if (g_app.app_notice != nullptr)
        fprintf(stderr, "%s\n", g_app.app_notice);
    if (app_opt.daemon)
        fprintf(stderr, "daemon startup is complete, press any key to continue\n");
}

int app_opt_set()
{
    PAL_VERB("==>");
    PAL_ASSERT(g_app.app_name!=NULL);
    PAL_ASSERT(g_app.app_desc!=NULL);
    PAL_ASSERT(g_app.app_ver!=NULL);
    PAL_ASSERT(g_app.app_ver_date!=NULL);

    char exe_dir[4096];
    app_init_env(exe_dir, sizeof(exe_dir));

    if (app_opt.log_file != nullptr)
        log2_set_file(NULL, app_opt.log_file);
    if (app_opt.syslog_url != nullptr) {
        log2_ioctl(NULL, LOG2_SET_SYSLOG, app_opt.syslog_url, 0);
        log2_ioctl(NULL, LOG2_SYSLOG_ENABLE, LOG2_ARG(1), 0);
    }
    if (app_opt.level != nullptr)
        log2_set_level_str(NULL, app_opt.level);

    if (access(app_opt.conf_path, F_OK) != 0) {
        char shown[URL_BUF_SIZE];
        PAL_VERB("Load default %s\n", os_path_log(app_opt.conf_path, shown));
        free_text(app_opt.conf_path);
        app_opt.conf_path = os_strdup(g_app.app_conf_file != nullptr ? g_app.app_conf_file : "");
    }
    if (g_app.conf_proc != nullptr)
        g_app.conf_proc(app_opt.conf_path);
    if (app_opt.opt_tab != nullptr) {
        os_opt_kv_apply(app_opt.opt_tab);
        os_opt_kv_free(app_opt.opt_tab);
    }
    app_baner();

    if (app_opt.conf_dump)
        app_conf_dump();
    if (app_opt.shell_stdio_arg) {
        PAL_ASSERT(g_app.shell_stdio_loop!=NULL);
        g_app.shell_stdio_loop(app_opt.shell_stdio_arg);
        exit(0);
    }
    if (app_opt.shell_target != nullptr) {
        PAL_ASSERT(g_app.shell_connet_cmd!=NULL);
        if (os_getenv_int("ZV_SH_DBG") == 0)
            log2_ioctl(NULL, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
        g_app.shell_connet_cmd(app_opt.shell_first, app_opt.shell_second, app_opt.shell_target);
        exit(0);
    }
    if (g_app.init_proc != nullptr)
        g_app.init_proc();
    if (g_app.check_proc != nullptr && g_app.check_proc() < 0)
        exit(1);
    if (app_opt.need_root && geteuid() != 0)
        PAL_WARN("%s privileges are required to run the program\n", "root");
    if (app_opt.dump_dir != nullptr && app_opt.dump_dir[0] != 0 && app_opt.dump_dir[0] != '/') {
        char abs[4096];
        str_sprintf_s(abs, sizeof(abs), "%s%s", exe_dir, app_opt.dump_dir);
        free_text(app_opt.dump_dir);
        app_opt.dump_dir = os_strdup(abs);
    }
    os_painc_set_dump_dir(app_opt.dump_dir != nullptr ? app_opt.dump_dir : "", g_app.app_name);
    if (app_opt.daemon) {
        os_daemonize();
        os_thread_name_set("main");
    }
    return 0;
}

void app_opt_init(int argc, char **argv)
{
    // Before the platform starts its threads and the logger its targets:
    // from here on the process list shows no secret of the command line.
    if (argv != nullptr) {
        keep_args(argc, argv);
        argc = g_app.argc;
        argv = g_app.argv;
    }
    PAL_VERB("==>");
    pl_init();
    os_thread_name_set("main");
    char now[32];
    os_setenv("proc_start_time", os_get_time_now_type(OS_TIME_COMPACT, now, sizeof(now)), 1);
    os_setenv_fmt("pid", "%u", static_cast<unsigned>(getpid()));
    if (g_app.start_proc != nullptr)
        g_app.start_proc();
    if (argv != nullptr)
        record_cmdline(argc, argv);
    if (g_app.opt_proc != nullptr) {
        g_app.opt_proc(argc, argv);
        app_opt_set();
    }
    PAL_VERB("<==");
}

void app_exit()
{
    int (*proc)() = g_app.exit_proc;
    g_app.exit_proc = nullptr;
    if (proc != nullptr)
        proc();
    char **owned[] = {&app_opt.conf_path,  &app_opt.level,  &app_opt.log_file,    &app_opt.syslog_url,
                      &app_opt.shell_target, &app_opt.extra1, &app_opt.shell_first, &app_opt.extra2,
                      &app_opt.extra3,     &app_opt.extra4, &app_opt.dump_dir,    &app_opt.extra5};
    for (char **p : owned)
        free_text(*p);
    app_opt = app_opt_rec{};
    drop_args();
    os_thread_name_del();
    pl_exit();
}
