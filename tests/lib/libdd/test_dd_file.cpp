// Copies between local files through the file driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libdd/libdd.h"

namespace {

// Yields dd_work's refusal status, or else the exit status from dd_wait_stop. The byte count is
// read before dd_close ends the life of ctx.
int run_copy(const std::string &in, const std::string &out, int bs, uint32_t flags, int64_t *done)
{
    dd_opt o;
    dd_opt_init(&o);
    // in_path and out_path take writable char pointers, so copies stand in for the const arguments
    // and stay alive until after dd_close.
    std::string i = in, u = out;
    o.in_path = i.data();
    o.out_path = u.data();
    o.ibs = o.obs = bs;
    o.flags |= flags | DD_STATUS_NONE;
    testing::internal::CaptureStderr();
    dd_ctx *ctx = dd_new();
    int r = dd_work(ctx, &o);
    if (r == 0)
        r = dd_wait_stop(ctx);
    *done = ctx->done_bytes;
    dd_close(ctx);
    testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace

// A local copy ends equal to its input; a resumed one continues a prefix,
// and a second resume has nothing to copy.
TEST(DdFile, CopyAndResume)
{
    dd_lib_init();
    char tmpl[] = "/tmp/dd_file.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string in = dir + "/in", out = dir + "/out";
    // The prefix is exactly one 1048576-byte block; the whole input is two such blocks and 902849
    // bytes, so the copy also ends on a short block.
    std::string cmd = "head -c 3000001 /dev/urandom > " + in + " && head -c 1048576 " + in + " > " + out;
    ASSERT_EQ(system(cmd.c_str()), 0);
    int64_t done = 0;
    EXPECT_EQ(run_copy(in, out, 1048576, DD_CONV_RESUME, &done), 0);
    EXPECT_EQ(done, 3000001 - 1048576);
    EXPECT_EQ(system(("cmp -s " + in + " " + out).c_str()), 0);
    EXPECT_EQ(run_copy(in, out, 1048576, DD_CONV_RESUME, &done), 7);
    // With the earlier output gone, the following cmp can succeed only through what this run
    // wrote.
    unlink(out.c_str());
    EXPECT_EQ(run_copy(in, out, 4096, 0, &done), 0);
    EXPECT_EQ(system(("cmp -s " + in + " " + out).c_str()), 0);
    EXPECT_EQ(run_copy(dir + "/missing", out, 4096, 0, &done), 1);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
