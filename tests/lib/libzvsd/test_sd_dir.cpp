// Remote directories against the python stand-in: the listing iterator
// (compared with lstat of the same directory), its fault replies, seek and
// tell, close after a failed read, the version rules of open, one listing
// line by path, and the texts of the directory walker's commands.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"
#include "support/zvsd_standin.h"

namespace {

struct dsession {
    pl_err err{};
    zvsd_cli_ctx *s = nullptr;
    explicit dsession(const std::string &url) { s = zvsd_cli_connect3(url.c_str(), nullptr, 1, &err); }
    ~dsession() { zvsd_cli_exit_quiet(s); }
};

// The request log holds JSON: a text as it appears there (ASCII only).
std::string jq(const std::string &t)
{
    // Quotes, backslashes, tabs and newlines are escaped, and both quotes of the JSON value are
    // part of the result. A search for it therefore matches the whole text of a request, not just
    // its beginning: "x" does not match a logged "xy".
    std::string o;
    for (char c : t) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\t': o += "\\t"; break;
        case '\n': o += "\\n"; break;
        default: o += c;
        }
    }
    return "\"text\": \"" + o + "\"";
}

// Counts in a snapshot of the log taken at the call, so a request the server logs a moment later
// is not in it. Tests that depend on the end of a session call wait_for first.
size_t count_code(const zvsd_standin &sd, int code)
{
    std::vector<int> c = sd.codes();
    return size_t(std::count(c.begin(), c.end(), code));
}

// Holds its own copy of the values, so a comparison does not depend on how long the pointer
// returned by readdir stays valid.
struct entry {
    uint32_t type;
    uint64_t len;
    uint64_t ino;
    std::string text2;
};

// The entries of a directory by lstat: the oracle for the listings.
std::map<std::string, entry> local_listing(const std::string &dir, const std::string &rel)
{
    std::map<std::string, entry> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty map, the same as one without entries.
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        // lstat and not stat: a symlink is described by itself. The link to "small" has the length
        // 5 of its target text, not the 3 bytes of the file behind it.
        if (lstat((dir + "/" + n).c_str(), &st) != 0)
            continue;
        // The type numbers of the listing: 1 directory, 5 block device, 3 character device, and 2
        // for whatever is left, so the fifo and the symlink of fill_dir count as 2 like a plain
        // file.
        uint32_t type = S_ISDIR(st.st_mode) ? 1 : S_ISBLK(st.st_mode) ? 5 : S_ISCHR(st.st_mode) ? 3 : 2;
        out[n] = {type, uint64_t(st.st_size), uint64_t(st.st_ino), rel + n};
    }
    closedir(d);
    return out;
}

// Makes seven entries under "d"; the paging test relies on that number. It returns void because
// the ASSERT macros leave the function with a plain return.
void fill_dir(const zvsd_standin &sd)
{
    mkdir(sd.root_file("d").c_str(), 0755);
    mkdir(sd.root_file("d/sub").c_str(), 0755);
    sd.write_file("d/empty", "");
    sd.write_file("d/small", "abc");
    sd.write_file("d/big", std::string(70000, 'x'));
    sd.write_file("d/with space", "12345");
    ASSERT_EQ(symlink("small", sd.root_file("d/link").c_str()), 0);
    ASSERT_EQ(mkfifo(sd.root_file("d/fifo").c_str(), 0644), 0);
}

}  // namespace

TEST(sd_dir, listing_equals_the_directory)
{
    // One row per protocol generation: the request code expected for open, the one for read, and
    // whether lines come in the full form. 1.8.5 opens with 45, older ones with 41; 1.5.2 also
    // reads with 42 and gets short lines.
    struct row {
        const char *ver;
        int open_code, read_code;
        bool full;
    };
    for (const row &r : {row{"1.8.5", 45, 44, true}, row{"1.5.3", 41, 44, true}, row{"1.5.2", 41, 42, false}}) {
        SCOPED_TRACE(r.ver);
        zvsd_standin sd({"--ver", r.ver});
        fill_dir(sd);
        dsession ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        zvsd_cli_dir *dir = zvsd_cli_opendir1(ss.s, "/d");
        ASSERT_NE(dir, nullptr);
        std::map<std::string, entry> want = local_listing(sd.root_file("d"), "d/");
        std::map<std::string, entry> got;
        // The bound keeps an iterator that never reports the end from hanging the test.
        for (int i = 0; i < 100; i++) {
            zvsd_dirent *e = zvsd_cli_readdir(dir);
            if (!e)
                break;
            got[e->text1] = {e->st.type, e->st.len, e->st.st_ino, e->text2};
        }
        // readdir returns nullptr both at the end and on failure; only the error number tells them
        // apart, and 0 means the end.
        EXPECT_EQ(zvsd_cli_errno(ss.s), 0) << zvsd_cli_errstr(ss.s);
        ASSERT_EQ(got.size(), want.size());
        for (const auto &[name, w] : want) {
            SCOPED_TRACE(name);
            ASSERT_EQ(got.count(name), 1u);
            const entry &g = got[name];
            EXPECT_EQ(g.type, w.type);
            EXPECT_EQ(g.len, w.len);
            EXPECT_EQ(g.text2, w.text2);
            // The short form carries no inode, and the field must then read 0 instead of something
            // left over.
            EXPECT_EQ(g.ino, r.full ? w.ino : 0u);
        }
        // The map would hide an entry delivered twice, as the second overwrites the first; the
        // position counts each delivery and would come out too high.
        EXPECT_EQ(zvsd_cli_telldir(dir), want.size());
        // the end marker stays the end
        EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
        EXPECT_EQ(zvsd_cli_errno(ss.s), 0);
        EXPECT_EQ(count_code(sd, r.open_code), 1u);
        // Still one read request after the extra call at the end: the whole listing came in one
        // reply, and asking again past the end sends nothing.
        EXPECT_EQ(count_code(sd, r.read_code), 1u);
        EXPECT_EQ(zvsd_cli_closedir(dir), 0);
        EXPECT_EQ(count_code(sd, 43), 1u);
    }
}

TEST(sd_dir, a_nul_ends_one_reply_and_the_next_read_fetches)
{
    zvsd_standin sd({"--listing-lines", "2"});
    fill_dir(sd);
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_dir *dir = zvsd_cli_opendir(ss.s, "/d", "*", 0);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(zvsd_cli_readdir(dir), nullptr);
    ASSERT_NE(zvsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(count_code(sd, 44), 1u);
    // A cursor of -1 means that no buffered line is left, so the next readdir has to ask the
    // server. The third read below does, and the count of 44 goes from 1 to 2.
    EXPECT_EQ(dir->cursor, -1);
    ASSERT_NE(zvsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(count_code(sd, 44), 2u);
    int n = 3;
    while (zvsd_cli_readdir(dir))
        n++;
    EXPECT_EQ(zvsd_cli_errno(ss.s), 0);
    EXPECT_EQ(n, 7);
    // Seven entries at two lines per reply come as 2+2+2+1, which is four reads. The end is
    // learned from the last reply, without a fifth request.
    EXPECT_EQ(count_code(sd, 44), 4u);
}

TEST(sd_dir, pattern_and_seek)
{
    zvsd_standin sd;
    mkdir(sd.root_file("d").c_str(), 0755);
    // The zero padding makes the order by name equal to the order by number, so position 10 has to
    // be "f10".
    for (int i = 0; i < 12; i++)
        sd.write_file("d/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x");
    sd.write_file("d/other", "x");
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_dir *dir = zvsd_cli_opendir(ss.s, "/d", "f*", 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(sd.find({"\"code\": 45", "\"pattern\": \"f*\"", "\"flag\": 0"}).size(), 1u);
    zvsd_dirent *e = zvsd_cli_readdir(dir);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text1, "f00");
    EXPECT_EQ(zvsd_cli_seekdir(dir, 10), 0);
    // The position travels as decimal text, and data_len includes the terminating NUL: "10" gives
    // 3. The comma after the 8 keeps longer codes beginning with 8 from matching.
    EXPECT_EQ(sd.find({"\"code\": 8,", "\"cmd\": 10050", jq("10"), "\"data_len\": 3"}).size(), 1u);
    EXPECT_EQ(zvsd_cli_telldir(dir), 10u);
    // Seek has to drop the lines already buffered. If they were kept, the next read would return
    // "f01" from the old reply instead of fetching from position 10.
    EXPECT_EQ(dir->cursor, -1);
    size_t reads = count_code(sd, 44);
    e = zvsd_cli_readdir(dir);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(count_code(sd, 44), reads + 1);
    EXPECT_STREQ(e->text1, "f10");
    EXPECT_EQ(zvsd_cli_telldir(dir), 11u);
    ASSERT_NE(zvsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(zvsd_cli_errno(ss.s), 0);
    // a NULL pattern goes out empty
    zvsd_cli_dir *all = zvsd_cli_opendir1(ss.s, "/d");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(sd.find({"\"code\": 45", "\"pattern\": \"\""}).size(), 1u);
    // a session's end frees what is still open and closes it with logout
    zvsd_cli_exit(ss.s);
    // The session has already ended; without this the destructor would end it a second time.
    ss.s = nullptr;
    // The logout is the last request of the session, so once it is in the log the closes before it
    // can be counted: one for each of the two directories, though the first had been read to its
    // end.
    ASSERT_TRUE(sd.wait_for({"\"code\": 2}"}));
    EXPECT_EQ(count_code(sd, 43), 2u);
}

TEST(sd_dir, broken_listings_are_data_errors)
{
    {
        zvsd_standin sd({"--listing-no-newline"});
        fill_dir(sd);
        dsession ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        zvsd_cli_dir *dir = zvsd_cli_opendir1(ss.s, "/d");
        ASSERT_NE(dir, nullptr);
        log_capture cap;
        EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
        EXPECT_EQ(zvsd_cli_errno(ss.s), -466);
        std::string all = log_capture::join(cap.take());
        // The log quotes the refused reply from its first field on, here type 2 followed by a tab.
        EXPECT_NE(all.find("error: info=[2\t"), std::string::npos) << all;
        // the channel stays open: the close goes out
        EXPECT_EQ(zvsd_cli_closedir(dir), 0);
        EXPECT_EQ(count_code(sd, 43), 1u);
    }
    {
        zvsd_standin sd({"--listing-fill"});
        fill_dir(sd);
        dsession ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        for (int bs : {4096, 1000}) {
            // Set before the open, so that the read asks for this length; the search for "len":
            // 1000 after the loop confirms that the request follows it.
            ss.s->block_size = bs;
            zvsd_cli_dir *dir = zvsd_cli_opendir1(ss.s, "/d");
            ASSERT_NE(dir, nullptr);
            EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
            EXPECT_EQ(zvsd_cli_errno(ss.s), -466);
            // The reply filled the block to its last byte. That is refused as a data error, and
            // the channel still carries the close afterwards.
            EXPECT_EQ(dir->text_len, bs);
            EXPECT_EQ(zvsd_cli_closedir(dir), 0);
        }
        EXPECT_EQ(sd.find({"\"code\": 44", "\"len\": 1000"}).size(), 1u);
    }
}

TEST(sd_dir, listing_line_table)
{
    // the full form: 17 numbers, name, path
    const std::string nums = "2\t33188\t1000\t1000\t11\t12\t13\t5\t21\t22\t23\t1\t2049\t0\t777\t4096\t8";
    const std::string ok = nums + "\tname\td/name";
    // Returns the good line with one field replaced. Fields count from 1 to 19, as in the error
    // texts: with(8, "12x") splits the line at its tabs, swaps the length "5" for "12x" and joins
    // the parts again. A number outside that range would index past the vector.
    auto with = [&](int field, const std::string &v) {
        std::vector<std::string> f;
        size_t p = 0;
        while (true) {
            size_t t = ok.find('\t', p);
            f.push_back(ok.substr(p, t == std::string::npos ? std::string::npos : t - p));
            if (t == std::string::npos)
                break;
            p = t + 1;
        }
        f[size_t(field - 1)] = v;
        std::string out;
        for (size_t i = 0; i < f.size(); i++)
            out += (i ? "\t" : "") + f[i];
        return out;
    };
    struct row {
        const char *name;
        std::string line;
        bool full;
        const char *why;  // nullptr: parsed
    };
    // The limits are tested in pairs, the last accepted value and the first refused one:
    // 4294967295 and 4294967296 for 32 bits, 511 and 512 bytes for the name, 4095 and 4096 for the
    // path. The numbers must be bare digits; a sign, a blank, a hexadecimal prefix or an empty
    // field is refused.
    const row rows[] = {
        {"full", ok, true, nullptr},
        {"short", "1\t16877\t0\t0\t1\t2\t3\t4096\tsub\td/sub", false, nullptr},
        {"empty name", nums + "\t\td/", true, nullptr},
        {"largest numbers", with(3, "4294967295"), true, nullptr},
        {"field too many", ok + "\textra", true, "20 fields where 19 belong"},
        {"field too few", nums + "\tname", true, "18 fields where 19 belong"},
        {"full line read as short", ok, false, "19 fields where 10 belong"},
        {"letters", with(8, "12x"), true, "field 8 (len) is not a decimal number of 64 bits"},
        {"sign", with(1, "-2"), true, "field 1 (type) is not a decimal number of 32 bits"},
        {"plus", with(5, "+11"), true, "field 5 (time_access) is not a decimal number of 64 bits"},
        {"blank", with(2, " 33188"), true, "field 2 (attrib_mode) is not a decimal number of 32 bits"},
        {"empty number", with(17, ""), true, "field 17 (st_blocks) is not a decimal number of 64 bits"},
        {"32-bit overflow", with(3, "4294967296"), true, "field 3 (uid) is not a decimal number of 32 bits"},
        {"64-bit overflow", with(15, "18446744073709551616"), true,
         "field 15 (st_ino) is not a decimal number of 64 bits"},
        {"hexadecimal", with(9, "0x15"), true, "field 9 (time_access_ns) is not a decimal number of 32 bits"},
        {"name of 511", with(18, std::string(511, 'n')), true, nullptr},
        {"name of 512", with(18, std::string(512, 'n')), true, "field 18 of 512 bytes is longer than 511"},
        {"path of 4095", with(19, std::string(4095, 'p')), true, nullptr},
        {"path of 4096", with(19, std::string(4096, 'p')), true, "field 19 of 4096 bytes is longer than 4095"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zvsd_dirent e;
        // Filled with junk so that the checks after a refusal prove something: type 0 and an empty
        // name can then only come from the parser clearing the entry.
        memset(&e, 0x5a, sizeof(e));
        char why[128] = "";
        bool parsed = cli_parse_listing_line(r.line, r.full, &e, why, sizeof(why));
        EXPECT_EQ(parsed, r.why == nullptr) << why;
        if (r.why) {
            EXPECT_STREQ(why, r.why);
            EXPECT_EQ(e.st.type, 0u);
            EXPECT_EQ(e.text1[0], 0);
        }
    }
    zvsd_dirent e;
    // The reason is optional: a null buffer of size 0 is accepted.
    ASSERT_TRUE(cli_parse_listing_line(with(3, "4294967295"), true, &e, nullptr, 0));
    EXPECT_EQ(e.st.uid, 4294967295u);
    EXPECT_EQ(e.st.len, 5u);
    // Field 11, the value 23. The nanosecond parts stand in fields 9 to 11, after the length,
    // apart from the seconds in fields 5 to 7.
    EXPECT_EQ(e.st.time_create_ns, 23u);
    EXPECT_EQ(e.st.st_ino, 777u);
    EXPECT_EQ(e.st.st_blocks, 8u);
    EXPECT_STREQ(e.text1, "name");
    EXPECT_STREQ(e.text2, "d/name");
    ASSERT_TRUE(cli_parse_listing_line(with(18, std::string(511, 'n')), true, &e, nullptr, 0));
    EXPECT_EQ(strlen(e.text1), 511u);
}

TEST(sd_dir, malformed_listing_lines_name_the_line)
{
    struct row {
        const char *lie;
        const char *why;
    };
    const row rows[] = {
        {"listing-extra", "20 fields where 19 belong"},
        {"listing-nonnum", "field 8 (len) is not a decimal number of 64 bits"},
        {"listing-overflow", "field 3 (uid) is not a decimal number of 32 bits"},
        {"listing-longname", "field 18 of 600 bytes is longer than 511"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lie);
        zvsd_standin sd({"--lie", r.lie});
        fill_dir(sd);
        dsession ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        zvsd_cli_dir *dir = zvsd_cli_opendir1(ss.s, "/d");
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
        EXPECT_EQ(zvsd_cli_errno(ss.s), -466);
        std::string msg = zvsd_cli_errstr(ss.s);
        // rfind with position 0 tests for a prefix. The bracket after the reason opens the quoted
        // line, whose content is left out of the comparison.
        EXPECT_EQ(msg.rfind(std::string("listing line 1 refused, ") + r.why + ": [", 0), 0u) << msg;
        // A refused line does not move the position.
        EXPECT_EQ(zvsd_cli_telldir(dir), 0u);
        // the one path form refuses the same line
        zvsd_dirent out;
        EXPECT_EQ(zvsd_cli_stat_10006(ss.s, "/d/small", 0, &out), -1);
        msg = zvsd_cli_errstr(ss.s);
        EXPECT_EQ(msg.rfind(std::string("listing line of the path refused, ") + r.why, 0), 0u) << msg;
        EXPECT_EQ(zvsd_cli_closedir(dir), 0);
    }
}

TEST(sd_dir, failed_read_closes_the_channel_and_close_sends_nothing)
{
    zvsd_standin sd;
    fill_dir(sd);
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_dir *dir = zvsd_cli_opendir1(ss.s, "/d");
    ASSERT_NE(dir, nullptr);
    // Overwrites the handle of the open listing, so that the server itself answers the read with
    // an error. Unlike a malformed line, which leaves the channel usable, this drops the
    // connection.
    dir->fd = 999;  // the server knows no such listing
    EXPECT_EQ(zvsd_cli_readdir(dir), nullptr);
    EXPECT_EQ(zvsd_cli_errno(ss.s), 5);
    EXPECT_EQ(ss.s->net.handle, nullptr);
    EXPECT_EQ(zvsd_cli_closedir(dir), 0);
    ASSERT_TRUE(sd.wait_for({"\"ev\": \"close\""}));
    // Without a connection the close is local only: it returns 0, sends no 43 and still takes the
    // directory off the session's list.
    EXPECT_EQ(count_code(sd, 43), 0u);
    EXPECT_EQ(ss.s->dirs.vec.count, 0);
}

TEST(sd_dir, open_flag_needs_1_8_5)
{
    zvsd_standin sd({"--ver", "1.8.4"});
    fill_dir(sd);
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    size_t n = sd.codes().size();
    EXPECT_EQ(zvsd_cli_opendir(ss.s, "/d", nullptr, 1), nullptr);
    EXPECT_EQ(ss.err.code, -37);
    EXPECT_STREQ(ss.err.msg, "Not supported.");
    // The refusal is decided from the server's version alone; no request goes out for it.
    EXPECT_EQ(sd.codes().size(), n);
    zvsd_cli_dir *dir = zvsd_cli_opendir(ss.s, "/d", nullptr, 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(sd.codes().back(), 41);
    EXPECT_EQ(zvsd_cli_opendir1(ss.s, "/d/small"), nullptr);
    EXPECT_EQ(ss.err.code, 20);
    // Of three opens, one was refused locally and one by the server. Neither may leave a directory
    // on the session's list.
    EXPECT_EQ(ss.s->dirs.vec.count, 1);

    zvsd_standin sd2;
    fill_dir(sd2);
    dsession s2(sd2.url("/"));
    ASSERT_NE(s2.s, nullptr);
    ASSERT_NE(zvsd_cli_opendir(s2.s, "/d", "", 1), nullptr);
    EXPECT_EQ(sd2.find({"\"code\": 45", "\"flag\": 1"}).size(), 1u);
}

TEST(sd_dir, stat_10006_parses_one_full_line)
{
    zvsd_standin sd;
    fill_dir(sd);
    sd.write_file("d/b\\s", "hello");
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(sd.root_file("d/b\\s").c_str(), &st), 0);
    zvsd_dirent out;
    memset(&out, 0x5a, sizeof(out));
    EXPECT_EQ(zvsd_cli_stat_10006(ss.s, "/d/b\\s", 0x1f, &out), 0) << zvsd_cli_errstr(ss.s);
    // Escaped twice: the client doubles the backslash in the path and the JSON log doubles both
    // again, which jq accounts for. The flags follow a tab in hexadecimal without a prefix, 0x1f
    // as "1f".
    EXPECT_EQ(sd.find({"\"cmd\": 10006", jq("/d/b\\\\s\t1f"), "\"olen\": 524288"}).size(), 1u);
    EXPECT_STREQ(out.text1, "b\\s");
    EXPECT_STREQ(out.text2, "d/b\\s");
    EXPECT_EQ(out.st.type, 2u);
    EXPECT_EQ(out.st.len, 5u);
    EXPECT_EQ(out.st.attrib_mode, st.st_mode);
    EXPECT_EQ(out.st.st_ino, uint64_t(st.st_ino));
    EXPECT_EQ(out.st.time_write, uint64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(out.st.time_write_ns, uint32_t(st.st_mtim.tv_nsec));
    EXPECT_EQ(zvsd_cli_stat_10006(ss.s, "/d/sub", 0, &out), 0);
    EXPECT_EQ(out.st.type, 1u);
    EXPECT_EQ(zvsd_cli_stat_10006(ss.s, "/d/none", 0, &out), -1);
    EXPECT_EQ(ss.err.code, 2);
    // a name with a newline cuts its line short: the fields are missing
    sd.write_file("d/a\nb", "x");
    EXPECT_EQ(zvsd_cli_stat_10006(ss.s, "/d/a\nb", 0, &out), -1);
    EXPECT_EQ(ss.err.code, -466);
    // The request carries the newline escaped, as a backslash and an n, so the path arrived whole;
    // it is the reply line that is cut.
    EXPECT_EQ(sd.find({"\"cmd\": 10006", jq("/d/a\\nb\t0")}).size(), 1u);
}

TEST(sd_dir, walker_texts)
{
    zvsd_standin old({"--ver", "1.8.4"});
    {
        dsession ss(old.url("/"));
        ASSERT_NE(ss.s, nullptr);
        size_t n = old.codes().size();
        zvsd_rdir_args a{};
        EXPECT_EQ(zvsd_cli_rdir_open(ss.s, "/d", &a), -1);
        EXPECT_EQ(ss.err.code, -12);
        EXPECT_STREQ(ss.err.msg, ZVSD_E_UPGRADE_TEXT);
        EXPECT_EQ(old.codes().size(), n);
        // only the open checks the version
        EXPECT_EQ(zvsd_cli_rdir_10121(ss.s), 0);
        EXPECT_EQ(zvsd_cli_rdir_stub(ss.s), -1);
        // One more request for the two calls above: 10121 was sent, while the stub fails without
        // sending.
        EXPECT_EQ(old.codes().size(), n + 1);
    }

    zvsd_standin sd;
    dsession ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_rdir_args a{0x1f, -3, {"A", nullptr, "c\td", nullptr, "e"}};
    EXPECT_EQ(zvsd_cli_rdir_open(ss.s, "/p\tq", &a), 0);
    // Path, flags in hexadecimal, a signed decimal and five texts, joined by tabs. A null text
    // leaves an empty field, so the later ones keep their place, and a tab inside a value is sent
    // as a backslash and a t, so that it cannot be taken for a separator.
    std::string open_text = "/p\\tq\t1f\t-3\tA\t\tc\\td\t\te";
    EXPECT_EQ(sd.find({"\"cmd\": 10120", jq(open_text), "\"data_len\": " + std::to_string(open_text.size() + 1)})
                  .size(),
              1u);

    struct row {
        const char *a, *b, *text;
    };
    // A null second text drops the separator only when there is a first one: "p/a" goes out alone,
    // but two nulls still send a single tab. An empty second text is not the same as null and
    // keeps the tab.
    const row rows[] = {
        {"p/a", "q\tr", "p/a\tq\\tr"},
        {"p/a", nullptr, "p/a"},
        {nullptr, "q", "\tq"},
        {nullptr, nullptr, "\t"},
        {"a\\b", "", "a\\\\b\t"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(zvsd_cli_rdir_10136(ss.s, r.a, r.b), 0);
        // Requests of earlier rows match as well, so only the last one found belongs to this row.
        std::vector<std::string> l = sd.find({"\"cmd\": 10136"});
        ASSERT_FALSE(l.empty());
        EXPECT_NE(l.back().find(jq(r.text)), std::string::npos) << l.back();
        EXPECT_NE(l.back().find("\"data_len\": " + std::to_string(strlen(r.text) + 1)), std::string::npos);
    }
    EXPECT_EQ(zvsd_cli_rdir_10138(ss.s, "x"), 0);
    // With its single argument this command still ends in a tab, unlike 10136 with a null second
    // text.
    EXPECT_EQ(sd.find({"\"cmd\": 10138", jq("x\t")}).size(), 1u);
    size_t n = sd.codes().size();
    EXPECT_EQ(zvsd_cli_rdir_10133(ss.s, std::string(8192, 'a').c_str(), "b"), -1);
    EXPECT_EQ(ss.err.code, -2);
    // A first text of 8192 bytes is refused by the client before anything is sent.
    EXPECT_EQ(sd.codes().size(), n);

    // The first three numbers go out as signed decimals, the last four as unsigned hexadecimal:
    // 255 becomes "ff", 16 becomes "10" and -1 becomes "ffffffff".
    const int32_t rec[7] = {1, -2, 3, 255, 16, -1, 0};
    EXPECT_EQ(zvsd_cli_rdir_10130(ss.s, rec), 0);
    EXPECT_EQ(sd.find({"\"cmd\": 10130", jq("1\t-2\t3\tff\t10\tffffffff\t0")}).size(), 1u);
    EXPECT_EQ(zvsd_cli_rdir_10122(ss.s, "go"), 0);
    EXPECT_EQ(sd.find({"\"cmd\": 10122", jq("go"), "\"data_len\": 3"}).size(), 1u);
    EXPECT_EQ(zvsd_cli_rdir_10131(ss.s), 0);
    // A command without a text sends no bytes at all, not even a terminator. 10132 further down,
    // given a null text, does send one: a length of 1.
    EXPECT_EQ(sd.find({"\"cmd\": 10131", "\"data_len\": 0"}).size(), 1u);
    char buf[64];
    // The result counts the terminating NUL: ten characters and one make 11.
    EXPECT_EQ(zvsd_cli_rdir_10123(ss.s, buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "walk state");
    EXPECT_EQ(zvsd_cli_rdir_10132(ss.s, buf, sizeof(buf), nullptr), 8);
    EXPECT_STREQ(buf, "walk []");
    EXPECT_EQ(sd.find({"\"cmd\": 10132", "\"data_len\": 1"}).size(), 1u);
    for (auto fn : {zvsd_cli_rdir_10133, zvsd_cli_rdir_10134, zvsd_cli_rdir_10135, zvsd_cli_rdir_10140,
                    zvsd_cli_rdir_10141})
        EXPECT_EQ(fn(ss.s, "a", "b"), 0);
    // Exactly one match holds for 10133 too, since its overlong call above never reached the
    // server.
    for (int c : {10133, 10134, 10135, 10140, 10141})
        EXPECT_EQ(sd.find({"\"cmd\": " + std::to_string(c), jq("a\tb")}).size(), 1u) << c;
}

TEST(sd_dir, freeing_a_null_directory_is_a_hard_stop)
{
    // A null directory is a broken precondition here, not a harmless no-op as with free().
    EXPECT_HARD_STOP(cli_free_dir_ctx(nullptr), "");
}
