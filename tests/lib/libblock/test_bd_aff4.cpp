// The AFF4 driver and its one start of the external library per process.
// Each case needs a fresh process: the missing-module cases run in a child,
// and the module cases run a copy of this executable placed beside a
// stand-in module named libaff4.dll.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/log_capture.h"

namespace {

struct verb_level {
    verb_level() : saved_(log2_get(nullptr)->level) { log2_get(nullptr)->level = LOG2_VERB; }
    ~verb_level() { log2_get(nullptr)->level = saved_; }
    int saved_;
};

int count_lines(const std::vector<captured_line> &lines, const std::string &prefix)
{
    int n = 0;
    for (const auto &l : lines)
        if (l.text.rfind(prefix, 0) == 0) n++;
    return n;
}

// A stand-in AFF4 image of data; its path.
std::string standin_image(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> file = {'Z', 'V', 'A', 'F', 'F', '4', 'S', '1'};
    file.insert(file.end(), data.begin(), data.end());
    std::string p = bd_test_path("x.aff4");
    test_files::write_file(p, file);
    return p;
}

// Runs the child test name in a copy of this executable beside module.
int run_beside(const char *module, const char *name)
{
    std::string dir = bd_test_path("exe");
    std::string cmd = "mkdir -p '" + dir + "' && cp /proc/" + std::to_string(getpid()) + "/exe '" + dir +
                      "/t' && cp '" + module + "' '" + dir + "/libaff4.dll' && ZV_AFF4_CHILD=1 '" + dir +
                      "/t' --gtest_filter=BdAff4Child." + name + " >'" + dir +
                      "/log' 2>&1 && grep -q 'PASSED  ] 1 test' '" + dir + "/log'";
    int r = bd_test_run(cmd);
    if (r != 0) bd_test_run("cat '" + dir + "/log' >&2");
    return r;
}

}  // namespace

TEST(BdAff4DeathTest, WriteIsRefusedBeforeAnyLoad)
{
    EXPECT_EXIT(
        {
            verb_level v;
            log_capture cap;
            pl_err err = {};
            std::string p = bd_test_path("w.aff4");
            if (bd_open2s(p.c_str(), BD_O_IMAGE | BD_O_RDWR | BD_O_CREATE, nullptr, &err)) exit(1);
            if (strcmp(errp_str(&err), "Only read-only operations are supported") != 0) exit(2);
            if (count_lines(cap.take(), "dll=") != 0) exit(3);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BdAff4DeathTest, MissingModuleFailsOnceForTheProcess)
{
    // nothing named libaff4.dll lies beside the test executable
    EXPECT_EXIT(
        {
            verb_level v;
            log_capture cap;
            std::string p = standin_image({1, 2, 3});
            for (int i = 0; i < 2; i++) {
                pl_err err = {};
                if (bd_open2s(p.c_str(), BD_O_IMAGE | BD_O_RDONLY, nullptr, &err)) exit(1);
                if (strcmp(errp_str(&err), "libaff4 init failed\n") != 0) exit(2);
            }
            auto lines = cap.take();
            if (count_lines(lines, "dll=") != 1) exit(3);
            if (count_lines(lines, "os_dlopen2 libaff4.dll error: ") != 1) exit(4);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BdAff4, ModuleBesideTheExecutable)
{
    EXPECT_EQ(run_beside(ZV_AFF4_MODULE, "Reads"), 0);
    EXPECT_EQ(run_beside(ZV_AFF4_NOREAD_MODULE, "MissingExport"), 0);
}

// The cases in the copy beside a module; elsewhere they have nothing to do.
bool in_child() { return getenv("ZV_AFF4_CHILD") != nullptr; }

TEST(BdAff4Child, Reads)
{
    if (!in_child()) return;
    std::vector<uint8_t> data = bd_test_bytes(10000, 8);
    std::string p = standin_image(data);
    pl_err err = {};
    bd_dev *dev = bd_open2s(p.c_str(), BD_O_IMAGE | BD_O_RDONLY, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(bd_drv_name(dev), "aff4");
    EXPECT_EQ(bd_size(dev), 10000);
    bd_dev_info info = {};
    ASSERT_EQ(bd_info(dev, &info), 0);
    EXPECT_STREQ(info.type, "aff4");
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 10000), 0);
    ASSERT_EQ(bd_pread(dev, buf.data(), 4096, 9000), 1000);
    EXPECT_EQ(memcmp(buf.data(), data.data() + 9000, 1000), 0);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    bd_close(dev);
}

TEST(BdAff4Child, MissingExport)
{
    if (!in_child()) return;
    verb_level v;
    log_capture cap;
    std::string p = standin_image({1, 2, 3});
    pl_err err = {};
    EXPECT_EQ(bd_open2s(p.c_str(), BD_O_IMAGE | BD_O_RDONLY, nullptr, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "libaff4 init failed\n");
    EXPECT_EQ(count_lines(cap.take(), "os_dlsym AFF4_open ... failed\n"), 1);
    // the module was unmapped again
    std::ifstream maps("/proc/self/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("libaff4.dll"), std::string::npos);
}
