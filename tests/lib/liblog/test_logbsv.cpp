// The UDP log sink against a python3 receiver with its own CRC-8 and RC4, and
// the in-process readers of the log channel.
#include <gtest/gtest.h>

#include <regex.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>
#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "libbsv/bsv_log.h"
#include "liblog/log2.h"
#include "log_child.h"
#include "log_peer.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_panic.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/tframe/app/app.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

void check(std::string &errors, const std::string &what, const std::string &got, const std::string &want)
{
    if (got != want)
        errors += what + ": got [" + got + "], want [" + want + "]\n";
}

std::map<std::string, std::string> fields(const std::string &line)
{
    std::map<std::string, std::string> m;
    std::stringstream in(line);
    std::string item;
    while (std::getline(in, item, '\t')) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            m[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return m;
}

bool matches(const std::string &text, const char *pattern)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

void app_identity()
{
    pl_os_info_init();
    g_app.app_name = "zvdd";
    g_app.ver_id = 0x01070700;
}

log2_ctx *quiet_logger()
{
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
    log2_ioctl(c, LOG2_SET_LEVEL, LOG2_ARG(8), 0);
    return c;
}

TEST(LogBsvUdp, PacketsOfNetAndRawRecords)
{
    in_child([] {
        std::string e;
        app_identity();
        log_peer peer("bsv", 3);
        if (peer.port() <= 0)
            return std::string("no receiver\n");
        log2_ctx *c = quiet_logger();
        const std::string url = "udp://127.0.0.1:" + std::to_string(peer.port());
        if (log2_ioctl(c, LOG2_SET_BSVLOG, url.c_str(), 0) != 0)
            return std::string("open failed\n");
        // The first packet waits for the socket; the receiver's answer shows it is open.
        log2_printf(c, LOG2_WARN | LOG_F_NET, "t1", "f.cpp", 7, "fn", "first %d\n", 1);
        auto f = fields(peer.read_line());
        const std::map<std::string, std::string> want = {
            {"flags", "2"},
            {"htype", "5"},
            {"app_id", "11"},
            {"ver_id", std::to_string(0x01070700)},
            {"os_id", "2"},
            {"arch_id", "2"},
            {"type_id", "1"},
            {"sid", std::to_string(g_app.mac)},
            {"bid", std::to_string(g_app.boot_time)},
            {"stime", std::to_string(g_app.start_time)},
            {"host", g_app.hostname},
            {"pid", std::to_string(getpid())},
            {"tid", std::to_string(pl_gettid())},
            {"level", "4"},
            {"tag", "t1"},
            {"file", "f.cpp"},
            {"line", "7"},
            {"func", "fn"},
            {"msg", "first 1\\n"},
        };
        for (const auto &w : want)
            check(e, w.first, f[w.first], w.second);
        check(e, "len", f["len"], f["dlen"]);
        // Neither a plain record nor one of the tag "net" is sent.
        log2_printf(c, LOG2_WARN, "t2", "f.cpp", 8, "fn", "plain\n");
        log2_printf(c, LOG2_WARN | LOG_F_NET, "net", "f.cpp", 9, "fn", "net tag\n");
        log2_printf(c, LOG2_INFO | LOG_F_RAW, "t3", "f.cpp", 10, "fn", "sink only");
        log2_printf(c, LOG2_WARN | LOG_F_NET, "t4", "f.cpp", 11, "fn", "%s", std::string(2000, 'm').c_str());
        f = fields(peer.read_line());
        check(e, "raw msg", f["msg"], "sink only");
        check(e, "raw level", f["level"], "6");
        f = fields(peer.read_line());
        check(e, "cut dlen", f["dlen"], "1472");
        check(e, "cut len", f["len"], "1472");
        check(e, "cut nul", f["ends_nul"], "True");
        log2_exit(c);
        if (peer.finish() != 0)
            e += "receiver failed\n";
        return e;
    });
}

TEST(LogBsvUdp, ScrambledWithTheConfiguredKey)
{
    in_child([] {
        std::string e;
        app_identity();
        const char *key = "00112233445566778899aabbccddeeff";
        log_peer peer("bsv", 1, key);
        const std::string ini = "[log]\nbsvlog_key = " + std::string(key) + "\nbsvlog = UDPS://127.0.0.1:" +
                                std::to_string(peer.port()) + "\nlevel = info\n";
        log2_ctx *c = log2_init_str(ini.c_str(), nullptr);
        log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
        log2_printf(c, LOG2_ERR | LOG_F_NET, "t1", "f.cpp", 7, "fn", "secret-free\n");
        auto f = fields(peer.read_line());
        check(e, "flags", f["flags"], "6");
        check(e, "msg", f["msg"], "secret-free\\n");
        return e;
    });
}

TEST(LogChannel, ReadersFiltersDropsAndPause)
{
    in_child([] {
        std::string e;
        {
            log_capture cap;
            if (bsv_open_log() != nullptr)
                e += "open before any record\n";
            bool seen = false;
            for (const auto &l : cap.take())
                seen = seen || l.text == "bsv_open(log), error: name does not exist\n";
            if (!seen)
                e += "no error line\n";
        }
        log2_ctx *c = quiet_logger();
        log2_printf(c, LOG2_INFO, "t", "f.c", 1, "fn", "registers\n");
        bsv_log *r = bsv_open_log();
        if (r == nullptr)
            return e + "open after a record failed\n";
        if (bsv_reader_set_filter(r, "level <= 4") != 0)
            e += "filter refused\n";
        if (bsv_reader_set_filter(r, "level <=") == 0)
            e += "bad filter taken\n";
        for (int level = LOG2_CRIT; level <= LOG2_INFO; level++)
            log2_printf(c, static_cast<uint32_t>(level) | LOG_F_NOEXIT, "tg", "f.c", level, "fn", "at %d\n", level);
        char line[2048];
        int level = 0;
        for (int want = LOG2_CRIT; want <= LOG2_WARN; want++) {
            const int n = bsv_read_log(r, &level, line, sizeof(line));
            if (n <= 0 || level != want)
                e += "record " + std::to_string(want) + " missing\n";
            else if (!matches(line, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [A-Z]+ +[0-9]+ "
                                    "--- \\[[^]]*\\] tg fn\\(\\): at [234]\n$"))
                e += std::string("line: ") + line + "\n";
        }
        if (bsv_read_log(r, &level, line, sizeof(line)) != 0)
            e += "more records than the filter lets through\n";

        bsv_log *small = bsv_open_log_name("log?bsv_rbuf_size=16k");
        bsv_log *paused = bsv_open_log();
        if (small == nullptr || paused == nullptr)
            return e + "second readers\n";
        bsv_reader_pause(paused);
        for (int i = 0; i < 40; i++)
            log2_printf(c, LOG2_INFO, "tg", "f.c", 1, "fn", "%s\n", std::string(1000, 'd').c_str());
        char *stat = bsv_reader_stat_text(small);
        const std::string st = stat != nullptr ? stat : "";
        os_free(stat);
        if (!matches(st, "drop_byte=[1-9][0-9]*\n") || !matches(st, "drop_count=[1-9][0-9]*\n") ||
            !matches(st, "^write_byte=[0-9]+\nread_byte=0\n"))
            e += "stat: " + st;
        const uint8_t *raw = nullptr;
        if (bsv_read_raw_log(paused, &raw) != 0)
            e += "paused reader received\n";
        if (bsv_reader_is_registered(small) != 0)
            e += "not registered\n";
        bsv_close_log(small);
        bsv_close_log(paused);
        // bsv_exit frees the readers; their handles then answer without touching them.
        bsv_exit();
        if (bsv_reader_stat_text(r) != nullptr || bsv_read_raw_log(r, &raw) != -1 || bsv_reader_pause(r) != -1)
            e += "reader used after bsv_exit\n";
        log2_printf(c, LOG2_INFO, "tg", "f.c", 1, "fn", "after the exit\n");
        bsv_close_log(r);
        log2_exit(c);
        return e;
    });
}

TEST(LogConcurrency, LoggersThreadsAndConsumersOpenedAndClosed)
{
    in_child([] {
        std::string e;
        alarm(20);
        app_identity();
        const std::string tmpl = test_files::temp_dir::make("zvconc_");
        if (tmpl.empty())
            return std::string("mkdtemp\n");
        const std::string pcap = tmpl + "/c.pcap";
        log2_ctx *a = quiet_logger();
        log2_ctx *b = quiet_logger();
        log2_printf(a, LOG2_INFO, "t", "f.c", 1, "fn", "registers\n");
        bsv_log *r = bsv_open_log_name("log?bsv_rbuf_size=64k");
        if (r == nullptr || bsv_reader_set_filter(r, "nosuch == 1") != 0)
            return std::string("reader\n");
        log2_ioctl(a, LOG2_SET_FILE_SIZE, LOG2_ARG(4096), 0);
        log2_set_file(a, pcap.c_str());
        std::atomic<int> stop{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++)
            threads.emplace_back([&, i] {
                log2_ctx *c = i % 2 ? a : b;
                for (int n = 0; !stop.load() && n < 3000; n++)
                    log2_printf(c, LOG2_WARN | LOG_F_NET, "w", "f.c", n, "fn", "thread %d record %d\n", i, n);
            });
        int n = 0;
        for (; n < 40; n++) {
            log2_ioctl(b, LOG2_SET_BSVLOG, "udp://127.0.0.1:9", 0);
            log2_ioctl(n % 2 ? a : b, LOG2_SET_FILE, pcap.c_str(), 0);
            const uint8_t *raw = nullptr;
            while (bsv_read_raw_log(r, &raw) > 0) {
            }
            log2_ioctl(b, LOG2_SET_BSVLOG, "udp://127.0.0.1:9", 0);
        }
        stop.store(1);
        for (auto &t : threads)
            t.join();
        bsv_close_log(r);
        log2_exit(a);
        log2_exit(b);
        if (!test_files::temp_dir::remove_tree(tmpl))
            e += "cleanup\n";
        return e;
    });
}

TEST(LogCrash, SinkAndFileStaySafeInTheCrashHandler)
{
    const std::string tmpl = test_files::temp_dir::make("zvcrash_");
    ASSERT_FALSE(tmpl.empty());
    const std::string file = tmpl + "/crash.log";
    log_peer peer("bsv", 3);
    ASSERT_GT(peer.port(), 0);
    EXPECT_EXIT(
        {
            alarm(20);  // a hang ends the child with another status
            app_identity();
            const std::string ini = "[log]\nlevel = info\nbsvlog = udp://127.0.0.1:" + std::to_string(peer.port()) +
                                    "\nfile = " + file + "\n";
            log2_ctx *c = log2_init_str(ini.c_str(), nullptr);
            log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
            os_panic_install();
            log2_printf(nullptr, LOG2_WARN | LOG_F_NET, "t", "f.cpp", 1, "fn", "before the crash\n");
            // The receiver has the record: the socket is open.
            if (peer.read_line().find("before the crash") == std::string::npos)
                _exit(3);
            raise(SIGSEGV);
            _exit(4);
        },
        ::testing::ExitedWithCode(254), "");
    // The recent lines (a sink-only record), then the signal record.
    std::string got = peer.read_line();
    got += "\n" + peer.read_line();
    EXPECT_NE(got.find("msg=signo=11 ["), std::string::npos) << got;
    EXPECT_NE(got.find("func=sig_panic_handler"), std::string::npos) << got;
    const std::string text = test_files::read_file(file);
    EXPECT_NE(text.find("CRIT  "), std::string::npos) << text;
    EXPECT_NE(text.find("signo=11"), std::string::npos) << text;
    EXPECT_NE(text.find("before the crash"), std::string::npos) << text;
    ASSERT_TRUE(test_files::temp_dir::remove_tree(tmpl));
}

} // namespace
