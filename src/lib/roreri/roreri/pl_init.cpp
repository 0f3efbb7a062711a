// Platform start and end: the start steps in their fixed order, the identity
// of the application record, and the end in reverse.
#include "roreri/roreri/pl_init.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "liblog/log2.h"
#include "roreri/env/os_boot_time.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/hash/rand.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file4.h"
#include "roreri/os/os_file5.h"
#include "roreri/os/os_mac.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_socket.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_target.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_system.h"
#include "roreri/string/str_safe.h"
#include "roreri/tframe/app/app.h"
#include "roreri/vfile/zvfile.h"

namespace {

// True between pl_init and pl_exit. Both change it with exchange, so of several callers only one
// runs the steps.
std::atomic<bool> g_started{false};

void lib_start_hook() {}

void os_init()
{
    // before anything opens a descriptor: a file opened as descriptor 2
    // would take the program's messages into its data
    os_std_fds_hold();
    os_limits_init();
    const time_t now = time(nullptr);
    srand(static_cast<unsigned>(now));
    pl_rand_seed(static_cast<uint32_t>(now));
    os_cwd_lock_init();
    os_panic_install();
}

void os_exit()
{
    os_cwd_lock_exit();
}

} // namespace

// Runs as the last step of pl_init.
int pl_os_info_init()
{
    g_app.os_name = os_target_name;
    g_app.app_arch = os_target_arch;
    g_app.os_id = os_target_os_id;
    g_app.arch_id = os_target_arch_id;
    g_app.mac = os_mac_get_first();
    os_get_hostname(g_app.hostname, sizeof(g_app.hostname));
    g_app.boot_time = os_boot_time();
    os_timespec ts = {0, 0};
    os_get_realtime(&ts);
    g_app.start_time = ts.sec;
    g_app.start_ms = os_mono_ms();
    // The store comes after the fields above, so a thread that loads ready atomically and sees 1
    // also sees them filled. A new field has to be set before this line.
    std::atomic_ref<int>(g_app.ready).store(1);
    os_panic_ready();
    return 0;
}

int pl_init()
{
    PAL_VERB("==>");
    // A repeated call returns here at once, without waiting for a first call that is still running
    // its steps.
    if (g_started.exchange(true))
        return 0;
    // Set before the start steps so that their log messages already follow the level from the
    // environment.
    const char *level = getenv("ZV_LOG_LEVEL");
    if (level != nullptr)
        log2_set_level_str(nullptr, level);
    lib_start_hook();
    os_init();
    // Here 0 means failure. It is logged and the start goes on.
    if (os_socket_init_env() == 0)
        PAL_ERR("os_socket_init_env failed\n");
    mem_init();
    pl_fd_init();
    zvfile_init();
    pl_os_info_init();
    return 0;
}

int pl_exit()
{
    // Clearing the flag makes a second call return at once and lets a later pl_init run all the
    // steps again.
    if (!g_started.exchange(false))
        return 0;
    os_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    zvfile_exit();
    pl_fd_exit();
    log2_exit(nullptr);
    return 0;
}

void pl_exit_status(int status)
{
    pl_exit();
    exit(status);
}

void pl_exit_now(int status)
{
    // Unlike exit, this runs no atexit handlers and does not flush stdio buffers, so buffered
    // output is lost.
    _exit(status);
}

// With the executable in /opt/app and the name a.ini the result is /opt/app/conf/a.ini, or
// /opt/app/a.ini without the directory. On -1 buf may hold a partial path.
int pl_conf_path(const char *name, char *buf, size_t size)
{
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        return -1;
    // A result of size or more means that the path was cut off.
    if (str_sprintf_s(buf, size, "%s%cconf", dir, '/') >= static_cast<int>(size))
        return -1;
    struct stat st;
    // Only a directory counts; a plain file called conf leads to the path beside the executable.
    if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (str_safecat(buf, size, "/") != 0 || str_safecat(buf, size, name) != 0)
            return -1;
        return 0;
    }
    return str_sprintf_s(buf, size, "%s%c%s", dir, '/', name) < static_cast<int>(size) ? 0 : -1;
}
