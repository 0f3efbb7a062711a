// Loading a logger's settings from INI files and texts.  The default logger
// and the debug switch are process-wide, so every case runs in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "liblog/log2.h"
#include "log_child.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

template <typename A, typename B>
void check(std::string &errors, const char *what, const A &got, const B &want)
{
    if (!(got == want)) {
        std::ostringstream s;
        s << what << ": got " << got << ", want " << want << "\n";
        errors += s.str();
    }
}

const char *k_example =
    "[log]\n"
    "level = info\n"
    "flags = time_ms|tid|func|file\n"
    "file_dir = logs\n"
    "file_mode = a\n"
    "file = ${USER}.log\n"
    "max_num_file = 5\n"
    "file_size = 8M\n";

// Standard error of fn, read back from a temporary file.
std::string stderr_of(const std::function<void()> &fn)
{
    char path[] = "/tmp/zvlog_err_XXXXXX";
    const int fd = mkstemp(path);
    fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = test_files::read_file(path);
    unlink(path);
    return text;
}

TEST(Log2Init, ExampleSectionConfiguresTheDefaultLogger)
{
    in_child([] {
        std::string e;
        log2_ctx *c = log2_init_str(k_example, nullptr);
        check(e, "default", c == log2_default_peek() && c != nullptr, true);
        if (c == nullptr)
            return e;
        check(e, "level", c->level, 6);
        check(e, "flags", c->flags, 0x7du);
        // A relative directory lies beside the executable and is made there.
        char exe[4096];
        os_exe_get_dir(exe, sizeof(exe));
        check(e, "dir", std::string(c->file.dir), std::string(exe) + "logs");
        if (getenv("USER") != nullptr)
            check(e, "path", std::string(c->file.path), std::string(exe) + "logs/" + getenv("USER") + ".log");
        log2_exit(nullptr);
        const std::string cmd = std::string("rm -rf '") + exe + "logs'";
        check(e, "clean", system(cmd.c_str()), 0);
        check(e, "mode", std::string(c->file.mode), std::string("a"));
        check(e, "file_on", static_cast<int>(c->file_on), 1);
        check(e, "max_size", c->file.max_size, 8 << 20);
        check(e, "console level", c->shell_level, 7);
        return e;
    });
}

TEST(Log2Init, SmallFileSizeIsRefusedWithAWarning)
{
    in_child([] {
        std::string e;
        log_capture cap;
        log2_ctx *c = log2_init_str("[log]\nfile_size = 1k\n", nullptr);
        check(e, "max_size", c->file.max_size, 2 << 20);
        bool seen = false;
        for (const auto &l : cap.take())
            if (l.level == LOG2_WARN && l.tag == "tag" &&
                l.text == "log2_ioctl log.file_size=1024 (must>=2048 error)\n")
                seen = true;
        check(e, "warn record", seen, true);
        c = log2_init_str("[log]\nfile_size = 4k\n", nullptr);
        check(e, "max_size 4k", c->file.max_size, 4096);
        return e;
    });
}

TEST(Log2Init, FirstCallTakesTheDefaultLaterCallsMakeNewLoggers)
{
    in_child([] {
        std::string e;
        char path[] = "/tmp/zvlog_XXXXXX.ini";
        const int fd = mkstemps(path, 4);
        const std::string text = "[log]\nlevel = warn\n[log_two]\nlevel = err\n";
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string("cannot write the file\n");
        close(fd);
        log2_ctx *first = log2_init(path, nullptr);
        log2_ctx *second = log2_init(path, "two");
        log2_ctx *third = log2_init(path, nullptr);
        unlink(path);
        check(e, "first is default", first == log2_default_peek(), true);
        check(e, "second separate", second != nullptr && second != first, true);
        check(e, "third separate", third != nullptr && third != first && third != second, true);
        check(e, "first level", first->level, 4);
        check(e, "second level", second->level, 3);
        check(e, "third level", third->level, 4);
        log2_exit(second);
        log2_exit(third);
        return e;
    });
}

TEST(Log2Init, DefaultCreatedEarlierIsTakenOnce)
{
    in_child([] {
        std::string e;
        log2_ctx *def = log2_get(nullptr);
        log2_ctx *other = log2_new();  // a separate logger does not free the default again
        check(e, "first", log2_init_str("[log]\nlevel=err\n", nullptr) == def, true);
        log2_ctx *next = log2_init_str("[log]\nlevel=err\n", nullptr);
        check(e, "second", next != def && next != nullptr, true);
        log2_exit(other);
        log2_exit(next);
        return e;
    });
}

TEST(Log2Init, FailuresLeaveTheLoggerUntouched)
{
    in_child([] {
        std::string e;
        log2_ctx *def = log2_get(nullptr);
        const uint32_t flags = def->flags;
        struct row {
            const char *type;
            const char *conf;
        } rows[] = {
            {"json", "[log]\nlevel = err\n"},
            {nullptr, "[log]\nlevel = err\n"},
            {"ini_file", "/nonexistent/dir/zvdd.ini"},
            {"ini_file", "/tmp/not_an_ini.txt"},
            {"ini_str", nullptr},
            {"ini_str", "[log]\nlevel = err\n" "k=" "\n[other]\n"},  // no such section for name x
        };
        for (const row &r : rows) {
            log2_ctx *c = log2_init_imp(r.type, r.conf, "x");
            check(e, r.type != nullptr ? r.type : "(null)", c != nullptr, true);
            if (c == nullptr)
                continue;
            check(e, "level", c->level, 7);
            check(e, "flags", c->flags, c == def ? flags : LOG2_DEFAULT_FLAGS);
            if (c != def)
                log2_exit(c);
        }
        return e;
    });
}

TEST(Log2Init, NamedSectionAndEmptyValues)
{
    in_child([] {
        std::string e;
        log2_ctx *c = log2_init_str("[log]\nlevel = err\n[log_app]\nlevel = noti\nflags =\nfile =\n", "app");
        check(e, "level", c->level, 5);
        check(e, "flags", c->flags, LOG2_DEFAULT_FLAGS);
        check(e, "file_on", static_cast<int>(c->file_on), 0);
        return e;
    });
}

TEST(Log2Init, DebugEchoHidesSecrets)
{
    in_child([] {
        std::string e;
        setenv("ZV_LOG_DBG", "1", 1);
        const std::string err = stderr_of([] {
            log2_init_str("[log]\nlevel = info\nkey = s3cret\nsyslog = tcp://u:pw0rd@host:514\n"
                          "flags = time\n",
                          nullptr);
        });
        for (const char *want : {"conf=[", "log.debug=\n", "log.level=info\n", "log.key=_\n", "log.flags=time\n",
                                 "log_flags_2_int=time 0x22\n", "log.file_size=\n"})
            check(e, want, err.find(want) != std::string::npos, true);
        check(e, "key in clear", err.find("s3cret") == std::string::npos, true);
        check(e, "password in clear", err.find("pw0rd") == std::string::npos, true);
        if (!e.empty())
            e += err;
        return e;
    });
}

TEST(Log2Init, SinkKeyIsMaskedAndCheckedAndTheSettingsDumpShowsTheTargets)
{
    in_child([] {
        std::string e;
        setenv("ZV_LOG_DBG", "1", 1);
        const std::string tmpl = test_files::temp_dir::make("zvinit_");
        if (tmpl.empty())
            return std::string("mkdtemp\n");
        const std::string ini = std::string("[log]\nbsvlog_key = 0011223344556677889900aabbccddee\n") +
                                "bsvlog = udp://127.0.0.1:9\nsyslog = udp://127.0.0.1:9\nfile_dir = " + tmpl +
                                "\nfile = a.log\n";
        log2_ctx *c = nullptr;
        const std::string err = stderr_of([&] { c = log2_init_str(ini.c_str(), nullptr); });
        check(e, "echo", err.find("log.bsvlog_key=_\n") != std::string::npos, true);
        check(e, "key in clear", err.find("0011223344") == std::string::npos, true);
        check(e, "descriptor", log2_get_file(c) >= 0, true);
        char *dump = log2_dump_info(c);
        const std::string d = dump != nullptr ? dump : "";
        os_free(dump);
        check(e, "dump file", d.find(std::string("log_file_name=") + tmpl + "/a.log\n") != std::string::npos, true);
        check(e, "dump syslog", d.find("log_syslog_url=udp://host:port/\n") != std::string::npos, true);
        check(e, "dump bsvlog", d.find("log_bsvlog_url=udp://host:port/\n") != std::string::npos, true);
        const std::string bad = stderr_of([] { log2_init_str("[log]\nbsvlog_key = 0011\n", nullptr); });
        check(e, "bad key", bad.find("bsvlog_key err\n") != std::string::npos, true);
        log2_exit(c);
        check(e, "clean", test_files::temp_dir::remove_tree(tmpl), true);
        if (!e.empty())
            e += err + d;
        return e;
    });
}

TEST(Log2Init, DebugKeySwitchesTheEchoOn)
{
    in_child([] {
        std::string e;
        unsetenv("ZV_LOG_DBG");
        const std::string quiet = stderr_of([] { log2_init_str("[log]\nlevel = info\n", nullptr); });
        check(e, "quiet", quiet, std::string(""));
        const std::string loud = stderr_of([] { log2_init_str("[log]\ndebug = 1\nlevel = err\n", nullptr); });
        check(e, "echo after debug=1", loud.find("log.level=err\n") != std::string::npos, true);
        return e;
    });
}

} // namespace
