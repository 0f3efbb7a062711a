// The log file target and flog: line layout, size cap, reopening, names,
// pruning.
#include <gtest/gtest.h>

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/flog.h"
#include "liblog/log2.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/vfile/zvfile.h"
#include "support/test_files.h"

namespace {

// POSIX extended expression search (the C++ one trips the sanitizer build's warnings).
bool matches(const std::string &text, const char *pattern)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = test_files::temp_dir::make("zvlogfile_");
        ASSERT_FALSE(dir.empty());
        log_file_init(&t);
    }
    void TearDown() override
    {
        log_file_exit(&t);
        ASSERT_TRUE(test_files::temp_dir::remove_tree(dir));
    }
    int write_line(const std::string &text)
    {
        return log_file_write(&t, LOG2_INFO, "tg", text.c_str(), static_cast<int>(text.size()));
    }
    std::string dir;
    log_file t;
};

TEST_F(LogFile, LineLayoutAndDescriptor)
{
    log2_ctx *ctx = log2_new();
    ASSERT_NE(ctx, nullptr);
    log2_ioctl(ctx, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
    const std::string path = dir + "/a.log";
    log2_set_file(ctx, path.c_str());
    EXPECT_GE(log2_get_file(ctx), 0);
    log2_printf(ctx, LOG2_WARN, "mytag", __FILE__, __LINE__, "fn", "hello %d\n", 7);
    log2_printf(ctx, LOG2_VERB, "mytag", __FILE__, __LINE__, "fn", "above the level\n");
    const std::string text = test_files::read_file(path);
    EXPECT_TRUE(matches(text, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} WARN  [0-9]+ --- "
                              "\\[[^]]*\\] mytag fn\\(\\): hello 7\n$"))
        << text;
    log2_exit(ctx);
}

TEST_F(LogFile, SizeCapKeepsNewestWholeLines)
{
    ASSERT_EQ(log_file_open(&t, (dir + "/cap.log").c_str()), 0);
    log_file_set_size(&t, 100);
    EXPECT_EQ(t.max_size, 1024);
    for (int i = 0; i < 60; i++) {
        char body[64];
        snprintf(body, sizeof(body), "record %04d %s\n", i, std::string(20, 'x').c_str());
        ASSERT_EQ(write_line(body), 0);
        const std::string text = test_files::read_file(t.path);
        ASSERT_LE(text.size(), 1024u) << i;
        ASSERT_TRUE(matches(text, "^[0-9]{4}-[0-9]{2}-[0-9]{2} ")) << i << text.substr(0, 40);
        ASSERT_NE(text.find(body), std::string::npos) << i;
        ASSERT_EQ(text.back(), '\n');
    }
}

TEST_F(LogFile, ReopensAfterDeleteAndAfterLostStream)
{
    ASSERT_EQ(log_file_open(&t, (dir + "/r.log").c_str()), 0);
    ASSERT_EQ(write_line("one\n"), 0);
    ASSERT_EQ(unlink(t.path), 0);
    ASSERT_EQ(write_line("two\n"), 0);
    std::string text = test_files::read_file(t.path);
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("two"), std::string::npos);

    // As after a failed truncating reopen of the size cap: no stream.
    zvclose(t.stream);
    t.stream = nullptr;
    t.fd = -1;
    EXPECT_EQ(log_file_get_fd(&t), -1);
    ASSERT_EQ(write_line("three\n"), 0);
    text = test_files::read_file(t.path);
    EXPECT_NE(text.find("two"), std::string::npos);
    EXPECT_NE(text.find("three"), std::string::npos);
    EXPECT_GE(log_file_get_fd(&t), 0);
}

TEST_F(LogFile, NamesDirectoriesAndKey)
{
    EXPECT_EQ(log_file_set_key(&t, "k1"), -1);
    EXPECT_STREQ(t.key, "k1");
    t.key[0] = '\0';

    const char *old_home = getenv("HOME");
    const std::string saved = old_home != nullptr ? old_home : "";
    setenv("HOME", dir.c_str(), 1);
    ASSERT_EQ(log_file_open(&t, "${HOME}/x.log"), 0);
    EXPECT_EQ(std::string(t.path), dir + "/x.log");
    EXPECT_STREQ(t.pattern, "?*/x.log");
    setenv("HOME", saved.c_str(), 1);

    // Relative directory: below the executable's directory, made when missing.
    char exe[4096];
    ASSERT_EQ(os_exe_get_dir(exe, sizeof(exe)), 0);
    const std::string rel = "zvlog_rel_" + std::to_string(getpid());
    log_file_set_dir(&t, (rel + "/sub").c_str());
    EXPECT_EQ(std::string(t.dir), std::string(exe) + rel + "/sub");
    ASSERT_EQ(log_file_open(&t, "in.log"), 0);
    EXPECT_EQ(std::string(t.path), std::string(exe) + rel + "/sub/in.log");
    struct stat st;
    EXPECT_EQ(stat(t.path, &st), 0);
    log_file_close(&t);
    ASSERT_TRUE(test_files::temp_dir::remove_tree(std::string(exe) + rel));
}

TEST_F(LogFile, PruneKeepsLastByName)
{
    // Names decide, not times: the newest file by time sorts first.
    const std::vector<std::string> logs = {"zv-5.log", "zv-1.log", "zv-4.log", "zv-2.log", "zv-3.log"};
    for (const auto &n : logs)
        std::ofstream(dir + "/" + n) << n;
    std::ofstream(dir + "/other.txt") << "x";
    log_file_set_dir(&t, dir.c_str());
    setenv("ZVLOG_N", "9", 1);
    ASSERT_EQ(log_file_open(&t, "zv-${ZVLOG_N}.log"), 0);
    log_file_set_max_num(&t, 3);
    std::vector<std::string> left;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            left.push_back(e->d_name);
    closedir(d);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.txt", "zv-4.log", "zv-5.log", "zv-9.log"}));
}

TEST(Flog, CutsAndPrefixes)
{
    const std::string dir = test_files::temp_dir::make("zvflog_");
    ASSERT_FALSE(dir.empty());
    const std::string a = dir + "/a.log";
    const std::string b = dir + "/b.log";
    flog_opt plain{0, 0};
    flog_ctx *f = flog_open(a.c_str(), &plain);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flog_printf(f, "%s", std::string(6000, 'q').c_str()), 0);
    EXPECT_EQ(test_files::read_file(a), std::string(4095, 'q'));
    EXPECT_EQ(flog_close(f), 0);

    flog_opt timed{1024, FLOG_F_TIME};
    f = flog_open(b.c_str(), &timed);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flog_get_flags(f), FLOG_F_TIME);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(flog_printf(f, "entry %02d %s\n", i, std::string(40, 'y').c_str()), 0);
    const std::string text = test_files::read_file(b);
    EXPECT_LE(text.size(), 1024u);
    EXPECT_TRUE(matches(text, "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} entry [0-9]{2} y+\n"));
    EXPECT_NE(text.find("entry 39"), std::string::npos);
    // The lost stream of a failed reopen is opened again by the next write.
    fclose(f->file);
    f->file = nullptr;
    EXPECT_EQ(flog_printf(f, "again\n"), 0);
    EXPECT_NE(test_files::read_file(b).find("again"), std::string::npos);
    EXPECT_EQ(flog_close(f), 0);
    EXPECT_EQ(flog_close(nullptr), -1);
    EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
    EXPECT_EQ(flog_open((dir + "/no/such/dir.log").c_str(), &plain), nullptr);
    ASSERT_TRUE(test_files::temp_dir::remove_tree(dir));
}

} // namespace
