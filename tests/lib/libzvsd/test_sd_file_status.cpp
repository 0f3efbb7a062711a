// The remote client's status, times, range, device list, volume, put, the
// two further opens and the file-information commands, against the python
// stand-in: what went on the wire is read back from its request log, the
// results are compared with the real file under its root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libzvsd/sd_client.h"
#include "support/log_capture.h"
#include "support/zvsd_standin.h"

namespace {

// A stand-in whose root holds the file "f", and a session to it.
struct served {
    // Declared first, so it is built before the session and destroyed after it: the destructor
    // body ends the session while the server object still exists.
    zvsd_standin sd;
    // The session is given this record's address at connect and later calls report their failures
    // through it, so it has to live as long as the session.
    pl_err err{};
    zvsd_cli_ctx *s = nullptr;
    explicit served(const std::vector<std::string> &args = {}, const std::string &content = "abc",
                    const std::string &query = "")
        : sd(args)
    {
        sd.write_file("f", content);
        // A failed connect leaves s null without failing the test here, because gtest's ASSERT
        // macros cannot be used in a constructor. Each test therefore checks s before its first
        // call. The query goes behind the slash of the url, as in "/?pack=none".
        s = zvsd_cli_connect3(sd.url("/" + query).c_str(), nullptr, 1, &err);
    }
    ~served() { zvsd_cli_exit_quiet(s); }
};

// A text as it stands inside a JSON string of the request log.
std::string json_text(const std::string &t)
{
    // Only backslash, tab and quote are escaped; another control character would pass through raw
    // and not match the log. A path /p\q comes out as /p\\q.
    std::string out;
    for (char c : t) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// Eight bytes of 0x5a read as one integer. It must match the memset filler in the test below,
// where a field that still has this value was not written by the client.
constexpr uint64_t k_sentinel = 0x5a5a5a5a5a5a5a5aull;

TEST(sd_files, stat_forms_by_server_version)
{
    struct row {
        const char *ver;
        bool full;
        int stat_code, stat2_code, fstat_code;
    };
    // The server version selects the request: 1.5.2 gets the short forms 6 and 21, 1.5.3 the full
    // forms 7 and 26. Only stat2 sends 28 to both, yet its result must still follow the short or
    // full rule of the version.
    const row rows[] = {{"1.5.2", false, 6, 28, 21}, {"1.5.3", true, 7, 28, 26}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.ver);
        served sv({"--ver", r.ver}, std::string(5000, 'x'));
        struct stat real{};
        ASSERT_EQ(::stat(sv.sd.root_file("f").c_str(), &real), 0);
        ASSERT_NE(sv.s, nullptr);
        zvsd_cli_file *f = zvsd_cli_open(sv.s, "/f", 1);
        ASSERT_NE(f, nullptr);
        struct call {
            const char *name;
            int code;
            std::function<int(zvsd_stat *)> run;
        };
        // The std::function wrapper lets calls with different arguments share one set of checks.
        // stat2 gets an open file here and the session itself in the error test below, so its
        // first argument can be either.
        const call calls[] = {
            {"stat", r.stat_code, [&](zvsd_stat *o) { return zvsd_cli_stat(sv.s, "/f", o); }},
            {"stat2", r.stat2_code, [&](zvsd_stat *o) { return zvsd_cli_stat2(f, "/f", o); }},
            {"fstat", r.fstat_code, [&](zvsd_stat *o) { return zvsd_cli_fstat(f, o); }},
        };
        for (const call &c : calls) {
            SCOPED_TRACE(c.name);
            zvsd_stat o;
            // A non-zero filler tells fields that the client set to 0 from fields that it left
            // alone; zeroed memory would make the two look the same.
            memset(&o, 0x5a, sizeof(o));
            ASSERT_EQ(c.run(&o), 0) << sv.err.msg;
            EXPECT_EQ(sv.sd.codes().back(), c.code);
            EXPECT_EQ(o.type, 2u);  // regular file
            EXPECT_EQ(o.attrib_mode, real.st_mode);
            EXPECT_EQ(o.uid, real.st_uid);
            EXPECT_EQ(o.gid, real.st_gid);
            EXPECT_EQ(o.len, 5000u);
            EXPECT_EQ(o.time_access, uint64_t(real.st_atim.tv_sec));
            EXPECT_EQ(o.time_write, uint64_t(real.st_mtim.tv_sec));
            // The value called time_create is the st_ctim of the file, which POSIX defines as the
            // time of the last status change, not of creation.
            EXPECT_EQ(o.time_create, uint64_t(real.st_ctim.tv_sec));
            if (!r.full) {
                EXPECT_EQ(o.time_access_ns, 0u);
                EXPECT_EQ(o.time_write_ns, 0u);
                EXPECT_EQ(o.time_create_ns, 0u);
                // The short form zeroes the nanoseconds but leaves these six fields as the caller
                // had them, so a caller that may meet an old server must initialise the record
                // before reading them.
                for (uint64_t v : {o.st_nlink, o.st_dev, o.st_rdev, o.st_ino, o.st_blksize, o.st_blocks})
                    EXPECT_EQ(v, k_sentinel);
                continue;
            }
            EXPECT_EQ(o.time_access_ns, uint32_t(real.st_atim.tv_nsec));
            EXPECT_EQ(o.time_write_ns, uint32_t(real.st_mtim.tv_nsec));
            EXPECT_EQ(o.time_create_ns, uint32_t(real.st_ctim.tv_nsec));
            EXPECT_EQ(o.st_nlink, uint64_t(real.st_nlink));
            EXPECT_EQ(o.st_dev, uint64_t(real.st_dev));
            EXPECT_EQ(o.st_rdev, uint64_t(real.st_rdev));
            EXPECT_EQ(o.st_ino, uint64_t(real.st_ino));
            EXPECT_EQ(o.st_blksize, uint64_t(real.st_blksize));
            EXPECT_EQ(o.st_blocks, uint64_t(real.st_blocks));
        }
    }
}

TEST(sd_files, set_times_and_range_op)
{
    struct row {
        const char *ver;
        int code;
        bool ns;
    };
    // Code 22 carries whole seconds only, code 27 also the nanoseconds.
    const row rows[] = {{"1.5.2", 22, false}, {"1.5.3", 27, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.ver);
        served sv({"--ver", r.ver});
        ASSERT_NE(sv.s, nullptr);
        zvsd_cli_file *f = zvsd_cli_open(sv.s, "/f", 4);
        ASSERT_NE(f, nullptr);
        // Pairs of seconds and nanoseconds, in the order access, write, create. All six numbers
        // differ, so a swapped pair shows up in the checks.
        const zvsd_times t{1000000000, 123456789, 1100000000, 987654321, 1200000000, 5};
        ASSERT_EQ(zvsd_cli_set_times(f, &t), 0) << sv.err.msg;
        EXPECT_EQ(sv.sd.codes().back(), r.code);
        struct stat real{};
        ASSERT_EQ(::stat(sv.sd.root_file("f").c_str(), &real), 0);
        EXPECT_EQ(real.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(real.st_mtim.tv_sec, 1100000000);
        // With the older request the nanoseconds are dropped without an error: the call still
        // returns 0 and the file ends up on a full second.
        EXPECT_EQ(real.st_atim.tv_nsec, r.ns ? 123456789 : 0);
        EXPECT_EQ(real.st_mtim.tv_nsec, r.ns ? 987654321 : 0);
        zvsd_stat o{};
        ASSERT_EQ(zvsd_cli_fstat(f, &o), 0);
        EXPECT_EQ(o.time_write, 1100000000u);
        EXPECT_EQ(o.time_write_ns, r.ns ? 987654321u : 0u);
        // The kernel sets st_ctim itself, so the create time cannot be checked on the file; the
        // request log is the only place where it shows.
        EXPECT_EQ(sv.sd.find({"\"time_create\": 1200000000"}).size(), 1u);
        EXPECT_EQ(sv.sd.find({"\"time_create_ns\": 5"}).size(), r.ns ? 1u : 0u);

        // The length is 2^32, one more than 32 bits can hold. Cut to 32 bits it would arrive as 0
        // instead of 4294967296.
        ASSERT_EQ(zvsd_cli_range_op(f, 3, 4096, 0x100000000ull), 0);
        std::string fd = "\"fd\": " + std::to_string(f->fd);
        EXPECT_EQ(sv.sd.find({"\"code\": 23", fd, "\"type\": 3", "\"offset\": 4096", "\"len\": 4294967296"}).size(), 1u);
    }
}

TEST(sd_files, device_list_and_volume_information)
{
    served sv;
    ASSERT_NE(sv.s, nullptr);
    const std::string lsblk = "NAME\tSIZE\tTYPE\nsda\t1048576\tdisk\n";
    char buf[256];
    ASSERT_EQ(zvsd_cli_lsblk(sv.s, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, lsblk);
    EXPECT_EQ(sv.sd.codes().back(), 3);
    // Room for 7 characters and the terminator, so the text is cut to "NAME", a tab and "SI". The
    // call still returns 0: a caller cannot learn from the status that the list was shortened.
    char small[8];
    ASSERT_EQ(zvsd_cli_lsblk(sv.s, small, sizeof(small)), 0);
    EXPECT_EQ(std::string(small), lsblk.substr(0, 7));

    zvsd_vol_info v;
    // With every byte non-zero beforehand, the terminators found in the name fields below must
    // have been written by the call.
    memset(&v, 0x5a, sizeof(v));
    ASSERT_EQ(zvsd_cli_volume_info(sv.s, "/", &v), 0) << sv.err.msg;
    EXPECT_EQ(sv.sd.codes().back(), 5);
    struct statvfs real{};
    ASSERT_EQ(statvfs(sv.sd.root_file("").c_str(), &real), 0);
    EXPECT_EQ(v.name_len, uint32_t(real.f_namemax));
    // statvfs counts f_blocks in units of f_frsize, not f_bsize, so this is the product that gives
    // bytes.
    EXPECT_EQ(v.total_bytes, uint64_t(real.f_blocks) * real.f_frsize);
    EXPECT_GT(v.total_bytes, 0u);
    // Free space can change between the request and the local statvfs call, so the two values are
    // only compared with each other.
    EXPECT_LE(v.avail_bytes, v.free_bytes);
    // the server's names are longer than the fields: cut, terminated
    EXPECT_EQ(std::string(v.fs_name), "standin-filesys");
    EXPECT_EQ(std::string(v.vol_name), std::string(255, 'V'));
}

TEST(sd_files, put_packs_the_whole_file)
{
    std::string data(300000, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes. The i / 1000 term shifts the pattern:
    // byte 0 is 0, but byte 1024 is (7168 + 1) & 0xff = 1, so blocks that are lost or swapped are
    // noticed.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char((i * 7 + i / 1000) & 0xff);
    for (const char *query : {"", "?pack=none"}) {
        SCOPED_TRACE(query);
        served sv({}, "abc", query);
        ASSERT_NE(sv.s, nullptr);
        ASSERT_EQ(zvsd_cli_put(sv.s, "/", "p.bin", data.data(), int(data.size()), 0), 0) << sv.err.msg;
        EXPECT_EQ(sv.sd.read_file("p.bin"), data);
        // The logged len is the plain size of the data, the same for both queries.
        EXPECT_EQ(sv.sd.find({"\"code\": 9", "\"name\": \"p.bin\"", "\"len\": 300000"}).size(), 1u);
        // A null pointer is accepted together with length 0 and creates an empty file.
        ASSERT_EQ(zvsd_cli_put(sv.s, "/", "empty", nullptr, 0, 0), 0) << sv.err.msg;
        EXPECT_EQ(sv.sd.read_file("empty"), "");
    }
    // a codec that cannot pack: status 7, nothing sent
    served sv;
    ASSERT_NE(sv.s, nullptr);
    zcomp_close(&sv.s->codec);
    // Requests up to here, the connect included; the same count after the failed put proves that
    // it stopped before the wire.
    size_t n = sv.sd.codes().size();
    EXPECT_EQ(zvsd_cli_put(sv.s, "/", "x", data.data(), 100, 0), -1);
    EXPECT_EQ(sv.err.code, -1);
    EXPECT_STREQ(sv.err.msg, "100 bytes that do not pack with the session's codec");
    EXPECT_EQ(sv.sd.codes().size(), n);
    // a server that wrote less than it was sent: a failure, not a success
    served cut({"--put-cut", "10"});
    ASSERT_NE(cut.s, nullptr);
    EXPECT_EQ(zvsd_cli_put(cut.s, "/", "c.bin", data.data(), 100, 0), -1);
    // The 10 bytes that the server did write stay in the file, so a put that returns -1 can still
    // leave a partial file behind.
    EXPECT_EQ(cut.sd.read_file("c.bin"), data.substr(0, 10));
    EXPECT_STREQ(cut.err.msg, "read data content error");  // the length status
}

TEST(sd_files, wopen_and_open2)
{
    served sv({"--plat", "windows"}, "windows-style");
    ASSERT_NE(sv.s, nullptr);
    // The security text is passed in but the request carries an empty sec_attrib, and no part of
    // the text appears in the log. The values with the top bit set must be logged as unsigned:
    // 0x80000000 as 2147483648 and 0xFFFFFFFF as 4294967295.
    zvsd_cli_file *f = zvsd_cli_wopen(sv.s, "/f", 0x80000000u, 1, "O:BAG:BAD:(A;;GA;;;WD)", 3, 0x80, 0xFFFFFFFFu);
    ASSERT_NE(f, nullptr) << sv.err.msg;
    // wopen takes no mode, so the file object holds 0; open2 below keeps the 0600 it was given.
    EXPECT_EQ(f->mode, 0);
    EXPECT_EQ(f->rt_pending, 1);
    EXPECT_EQ(sv.sd.codes().back(), 24);
    EXPECT_EQ(sv.sd.find({"\"code\": 24", "\"sec_attrib\": \"\"", "\"temp_handle\": 4294967295",
                       "\"desire_access\": 2147483648", "\"creat_disp\": 3", "\"flag_attrib\": 128"})
                  .size(),
              1u);
    EXPECT_TRUE(sv.sd.find({"GA;;;WD"}).empty());
    char buf[32] = {0};
    EXPECT_EQ(zvsd_cli_pread(f, buf, sizeof(buf), 0), 13);
    EXPECT_STREQ(buf, "windows-style");

    zvsd_cli_file *g = zvsd_cli_open2(sv.s, "/new", 4 | 8, 0600);
    ASSERT_NE(g, nullptr) << sv.err.msg;
    EXPECT_EQ(g->mode, 0600);
    // The log is decimal: the flags 4 | 8 are 12, and octal 0600 is 6 * 64 = 384.
    EXPECT_EQ(sv.sd.find({"\"code\": 25", "\"path\": \"/new\"", "\"flag\": 12", "\"mode\": 384"}).size(), 1u);
    struct stat real{};
    ASSERT_EQ(::stat(sv.sd.root_file("new").c_str(), &real), 0);
    EXPECT_EQ(real.st_mode & 0777, 0600u);
    EXPECT_EQ(zvsd_cli_pwrite(g, "abc", 3, 0), 3);
    EXPECT_EQ(sv.sd.read_file("new"), "abc");
    // The session lists each file it has open, here f and g.
    EXPECT_EQ(sv.s->files.vec.count, 2);
    EXPECT_EQ(zvsd_cli_close(g), 0);
    EXPECT_EQ(zvsd_cli_close(f), 0);
}

TEST(sd_files, file_information_texts)
{
    served sv;
    ASSERT_NE(sv.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(sv.s, "/f", 1);
    ASSERT_NE(f, nullptr);
    char text[] = "t\tx";
    const zvsd_file_info rec{text, -2, 0xab, 0xcd, 7, 8, 0x1111, 0x2222, 0x3333};
    // How rec is laid out on the wire: the first number in decimal, the next two in hex without a
    // prefix, then the last three in reverse order in hex, and 7 and 8 at the end. The text member
    // is not part of it.
    const std::string form = "-2\tab\tcd\t3333\t2222\t1111\t7\t8";
    const std::string fd = "\"fd\": " + std::to_string(f->fd);
    struct row {
        const char *name;
        int cmd;
        std::function<int()> run;
        std::string fd;
        std::string text;
    };
    // Calls on an open file send its fd and the bare form; calls with a path send fd 0 and put the
    // escaped path in front, and 10040 and 10041 add the record's text as well. The 10041 argument
    // is a list of strings closed by an empty one, the last zero being the literal's own. Row
    // 10043 has to stay last, since the server closes the fd on that command, as the next test
    // shows.
    const row rows[] = {
        {"10038", 10038, [&] { return zvsd_cli_fileinfo_10038(sv.s, "/d\tx/f", &rec); }, "\"fd\": 0",
         "/d\\tx/f\t" + form},
        {"10039", 10039, [&] { return zvsd_cli_fileinfo_10039(f, &rec); }, fd, form},
        {"10040", 10040, [&] { return zvsd_cli_fileinfo_10040(sv.s, "/p\\q", &rec); }, "\"fd\": 0",
         "/p\\\\q\tt\\tx\t" + form},
        {"10041", 10041, [&] { return zvsd_cli_fileinfo_10041(sv.s, "a\0b\t\0", &rec); }, "\"fd\": 0",
         "a\\0b\\t\\0\\0\tt\\tx\t" + form},
        {"10043", 10043, [&] { return zvsd_cli_fileinfo_10043(f, &rec); }, fd, form},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.run(), 0) << sv.err.msg;
        // All five commands travel under request code 20 and differ only in cmd.
        EXPECT_EQ(sv.sd.codes().back(), 20);
        EXPECT_EQ(sv.sd.find({"\"cmd\": " + std::to_string(r.cmd), r.fd, "\"text\": \"" + json_text(r.text) + "\""})
                      .size(),
                  1u)
            << sv.sd.lines().back();
    }

    // nothing sent for an empty list or a path beyond 8191 escaped characters
    size_t n = sv.sd.codes().size();
    // The list starts with its own closing empty string, so it has no entries.
    EXPECT_EQ(zvsd_cli_fileinfo_10041(sv.s, "\0", &rec), ZVSD_ST_EMPTY_LIST);
    // Each tab becomes two characters, so 8191 of them give 16382 and exceed the limit. The same
    // number of plain letters stays at 8191 and is sent below.
    EXPECT_EQ(zvsd_cli_fileinfo_10038(sv.s, std::string(8191, '\t').c_str(), &rec), -1);
    EXPECT_EQ(sv.sd.codes().size(), n);
    EXPECT_EQ(sv.err.code, -2);
    EXPECT_EQ(zvsd_cli_fileinfo_10038(sv.s, std::string(8191, 'a').c_str(), &rec), 0);
    EXPECT_EQ(sv.sd.codes().size(), n + 1);
}

TEST(sd_files, close_info_replaces_the_close)
{
    served sv;
    ASSERT_NE(sv.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(sv.s, "/f", 1);
    ASSERT_NE(f, nullptr);
    // A null text is allowed here because this command does not send it.
    const zvsd_file_info rec{nullptr, 1, 2, 3, 4, 5, 6, 7, 8};
    size_t n = sv.sd.codes().size();
    std::string fd = "\"fd\": " + std::to_string(f->fd);
    EXPECT_EQ(zvsd_cli_close_info(f, &rec), 0);
    EXPECT_EQ(sv.s->files.vec.count, 0);
    std::vector<int> c = sv.sd.codes();
    // Code 20 is the only new request: no separate close follows it.
    EXPECT_EQ(std::vector<int>(c.begin() + long(n), c.end()), std::vector<int>{20});
    EXPECT_EQ(sv.sd.find({"\"cmd\": 10043", fd, "\"text\": \"1\\t2\\t3\\t8\\t7\\t6\\t4\\t5\""}).size(), 1u);
    // the server closed it: the fd is gone
    zvsd_stat o{};
    // f left the session with close_info and must not be used again, so a second open supplies a
    // live file object to carry the old number.
    zvsd_cli_file *g = zvsd_cli_open(sv.s, "/f", 1);
    ASSERT_NE(g, nullptr);
    uint64_t keep = g->fd;
    // Skips the six characters of the "fd": prefix to get the closed number back. The check needs
    // the server to have given g a different number, otherwise fstat would find an open file.
    g->fd = std::stoull(fd.substr(6));
    EXPECT_EQ(zvsd_cli_fstat(g, &o), -1);
    // g gets its own number back before the session ends, so that it names the file the server
    // opened for it.
    g->fd = keep;
}

TEST(sd_files, server_errors_reach_the_error_record)
{
    served sv;
    ASSERT_NE(sv.s, nullptr);
    zvsd_stat o{};
    zvsd_vol_info v{};
    struct row {
        const char *name;
        // Returns true when the call failed in its own way: -1 for a status, null for an open.
        std::function<bool()> fails;
        const char *text;
    };
    const row rows[] = {
        {"stat", [&] { return zvsd_cli_stat(sv.s, "/nope", &o) == -1; }, "stat [/nope] failed"},
        {"stat2", [&] { return zvsd_cli_stat2(sv.s, "/nope", &o) == -1; }, "stat [/nope] failed"},
        {"volume", [&] { return zvsd_cli_volume_info(sv.s, "/nope", &v) == -1; }, "No such file"},
        {"wopen", [&] { return zvsd_cli_wopen(sv.s, "/nope", 0x80000000u, 0, nullptr, 3, 0, 0) == nullptr; },
         "open [/nope] failed"},
        {"open2", [&] { return zvsd_cli_open2(sv.s, "/nope", 1, 0) == nullptr; }, "open [/nope] failed"},
        {"put", [&] { return zvsd_cli_put(sv.s, "/nope", "x", "a", 1, 0) == -1; }, "No such file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row expects the same code, so one left from the row before would hide a call that
        // sets none.
        sv.err.code = 0;
        EXPECT_TRUE(r.fails());
        // The server's errno arrives unchanged as a positive number, while a refusal by the client
        // itself, as at the end of this test, gives a negative code.
        EXPECT_EQ(sv.err.code, ENOENT);
        EXPECT_NE(std::string(sv.err.msg).find(r.text), std::string::npos) << sv.err.msg;
    }
    // Neither of the failed opens may leave an entry in the session's file list.
    EXPECT_EQ(sv.s->files.vec.count, 0);
    // a record that is missing is refused before any request
    size_t n = sv.sd.codes().size();
    EXPECT_EQ(zvsd_cli_fstat(sv.s, nullptr), -1);
    EXPECT_EQ(zvsd_cli_fileinfo_10039(sv.s, nullptr), -1);
    EXPECT_EQ(sv.err.code, -2);
    EXPECT_EQ(sv.sd.codes().size(), n);
}

TEST(sd_files, reply_policies_and_their_logs)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::function<bool(zvsd_cli_ctx *)> ok;
        bool want_ok;
        const char *log;  // err line on failure
    };
    zvsd_stat o{};
    char buf[64];
    // The same missing st_ino fails the full form and is harmless for the short one, which does
    // not carry that field. A null log means that no line is looked for.
    const row rows[] = {
        {"full stat without st_ino", {"--ver", "1.5.3", "--omit-field", "st_ino"},
         [&](zvsd_cli_ctx *s) { return zvsd_cli_stat(s, "/f", &o) == 0; }, false, "cli_blobmsg_parse ret=-1\n"},
        {"short stat needs no st_ino", {"--ver", "1.5.2", "--omit-field", "st_ino"},
         [&](zvsd_cli_ctx *s) { return zvsd_cli_stat(s, "/f", &o) == 0; }, true, nullptr},
        {"wopen without fd", {"--omit-field", "fd"},
         [&](zvsd_cli_ctx *s) { return zvsd_cli_wopen(s, "/f", 0x80000000u, 0, "", 3, 0, 0) != nullptr; },
         false, "parse data error\n"},
        {"open2 without fd", {"--omit-field", "fd"},
         [&](zvsd_cli_ctx *s) { return zvsd_cli_open2(s, "/f", 1, 0) != nullptr; }, false, "parse data error\n"},
        {"lsblk without its text", {"--omit-field", "lsblk"},
         [&](zvsd_cli_ctx *s) { return zvsd_cli_lsblk(s, buf, sizeof(buf)) == 0; }, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        served sv(r.args);
        ASSERT_NE(sv.s, nullptr);
        // Created after the connect, so it holds only lines logged from the call under test
        // onwards.
        log_capture cap;
        EXPECT_EQ(r.ok(sv.s), r.want_ok);
        if (r.want_ok)
            continue;
        EXPECT_EQ(sv.err.code, -466);
        // An open whose reply lacks the fd must not leave a half-made file in the list.
        EXPECT_EQ(sv.s->files.vec.count, 0);
        if (!r.log)
            continue;
        bool seen = false;
        for (const captured_line &l : cap.take())
            seen = seen || (l.level == LOG2_ERR && l.text == r.log);
        EXPECT_TRUE(seen);
    }
}

}  // namespace
