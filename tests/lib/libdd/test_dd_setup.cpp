// Engine set-up: option defaults, refusals of dd_work before anything runs,
// proxy keys and the mapping of block-layer errors to results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libdd/libdd.h"
#include "roreri/string/str_base64.h"
#include "roreri/string/str_url.h"
#include "support/fake_bdrv.h"
#include "support/log_capture.h"

// The structure is filled with 0x5a first, so a checked field that dd_opt_init leaves untouched
// shows up as garbage instead of passing as a lucky zero.
TEST(DdOpt, Defaults)
{
    dd_opt o;
    memset(&o, 0x5a, sizeof(o));
    dd_opt_init(&o);
    EXPECT_EQ(o.mode, 0);
    // Two bits, 0x400000 and 0x40000, are on by default; tests that add flags use |= to keep them.
    EXPECT_EQ(o.flags, 0x440000u);
    EXPECT_EQ(o.ibs, 2097152);
    EXPECT_EQ(o.obs, 2097152);
    EXPECT_EQ(o.retry_mode, 1);
    EXPECT_EQ(o.retry_delay_seconds, 5);
    EXPECT_EQ(o.retry_timeout_minutes, 1);
    EXPECT_EQ(o.disable_os_hibernate, 1);
    EXPECT_EQ(o.in_path, nullptr);
    EXPECT_EQ(o.out_path, nullptr);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.bs_count, 0);
    EXPECT_EQ(o.bad_fill_str[0], '\0');
}

// The same code gives different results by operation and by end. A device i/o error (-250) is -2
// on open, -1 for a local read or write, -3 for a remote read and -4 for a remote write, while
// disk full (-152) stays -1 for a remote write.
TEST(DdErrno, Mapping)
{
    struct row {
        int code;
        int open, rclass, read_local, read_remote, write_local, write_remote;
    };
    const row rows[] = {
        {-102, -1, -1, -1, -1, -1, -1},  // File not found.
        {-103, -1, -3, -1, -3, -1, -4},  // Path not found.
        {-258, -2, -1, -1, -1, -1, -1},  // no such device or address
        {-250, -2, 0, -1, -3, -1, -4},   // device i/o error
        {-254, -2, 0, -1, -3, -1, -4},   // CRC error
        {-12, -2, -3, -1, -1, -1, -1},   // not implemented
        {-8, -2, -3, -1, -3, -1, -1},    // memory
        {-152, -2, -3, -1, -3, -1, -1},  // disk full
        {-5, -2, -3, -1, -3, -1, -4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        pl_err e{};
        e.code = r.code;
        EXPECT_EQ(dd_open_errno(&e), r.open);
        EXPECT_EQ(dd_read_err_class(r.code), r.rclass);
        // URL_PROTO_FILE stands for the local end and URL_PROTO_ZVP for the remote one.
        EXPECT_EQ(dd_read_errno(URL_PROTO_FILE, r.code), r.read_local);
        EXPECT_EQ(dd_read_errno(URL_PROTO_ZVP, r.code), r.read_remote);
        EXPECT_EQ(dd_write_errno(URL_PROTO_FILE, r.code), r.write_local);
        EXPECT_EQ(dd_write_errno(URL_PROTO_ZVP, r.code), r.write_remote);
    }
}

// dd_work refuses these before any thread starts; the message says why.
TEST(DdWork, RefusedSetups)
{
    dd_lib_init();
    struct row {
        const char *name;
        int mode;
        int ibs, obs, mbs, bs_count;
        uint32_t flags;
        int64_t cool;
        const char *crypt;
        const char *text;  // expected in the log or on standard error
    };
    // The largest accepted product is 2147483647. 67108864 x 32, 1073741824 x 2 and 65536 x 32768
    // each give 2147483648, one too many, so these rows pin the exact edge. 134217728 x 32 is
    // 4294967296, which would become 0 in 32 bits. Modes 3 and 6 are also checked against mbs.
    const row rows[] = {
        {"ibs0", 0, 0, 512, 0, 0, 0, 0, nullptr, "ibs=0 error range: [1-2147483647]"},
        {"obs0", 0, 512, 0, 0, 0, 0, 0, nullptr, "obs=0 error range: [1-2147483647]"},
        {"ibs_neg", 0, -5, 512, 0, 0, 0, 0, nullptr, "ibs=-5 error range"},
        // 128 MiB x 32 blocks per step would wrap the 32-bit block size
        {"hash_product", 2, 134217728, 134217728, 0, 32, 0, 0, nullptr,
         "bs_count=32 x ibs=134217728 = 4294967296 error range: [1-2147483647]"},
        {"clear_product", 1, 67108864, 67108864, 0, 32, 0, 0, nullptr, "bs_count=32 x ibs=67108864 = 2147483648 error range"},
        {"bcount_product", 7, 1073741824, 1073741824, 0, 2, 0, 0, nullptr, "bs_count=2 x ibs=1073741824 = 2147483648 error range"},
        {"sync_product", 6, 65536, 65536, 65536, 32768, 0, 0, nullptr, "bs_count=32768 x mbs=65536 = 2147483648 error range"},
        {"diff_mbs0", 3, 65536, 65536, 0, 1024, 0, 0, nullptr, "hash_bs must > 0"},
        // the refusal names a bs= and an mbs= that would do
        {"sync_multiple", 6, 100000, 100000, 65536, 1024, 0, 0, nullptr,
         "bs=100000 is not a multiple of mbs=65536 (hash_bs, the item diff and sync hash): give bs=131072 (or "
         "another multiple of 65536), or mbs=100000"},
        {"diff_multiple_big_step", 3, 3000000, 3000000, 65536, 1024, 0, 0, nullptr,
         "give bs=3014656 (or another multiple of 65536), or mbs=1500000\n"},
        {"diff_multiple_no_bs", 3, 2147483000, 2147483000, 65536, 1024, 0, 0, nullptr,
         "bs=2147483000 is not a multiple of mbs=65536 (hash_bs, the item diff and sync hash): give mbs=2049125\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dd_opt o;
        dd_opt_init(&o);
        o.mode = r.mode;
        o.ibs = r.ibs;
        o.obs = r.obs;
        // The suggested bs is rounded up to the next multiple: 3000000 becomes 46 x 65536 =
        // 3014656. The suggested mbs divides bs and must keep bs_count x mbs in range: 1024 x
        // 3000000 is too large, so half of it, 1500000, is named. For bs=2147483000 the next
        // multiple is 2147483648, beyond the limit, so only mbs=2049125 is offered, which fits
        // 1048 times.
        o.mbs = r.mbs;
        o.bs_count = r.bs_count;
        o.flags |= r.flags;
        o.cool_work_ms = r.cool;
        o.cool_rest_ms = r.cool;
        char in[] = "/nonexistent/in";
        char out[] = "/nonexistent/out";
        o.in_path = in;
        o.out_path = out;
        if (r.crypt != nullptr)
            setenv("ZV_CRYPT_NAME", r.crypt, 1);
        // Both captures start before dd_new, since a refusal may be written to the log or to
        // standard error.
        log_capture cap;
        testing::internal::CaptureStderr();
        dd_ctx *ctx = dd_new();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(dd_work(ctx, &o), 1);
        // No worker and no running state show that the refusal came from dd_work itself; the
        // context still has to be closed.
        EXPECT_EQ(ctx->worker, nullptr);
        EXPECT_EQ(dd_is_running(ctx), 0);
        dd_close(ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string logged = log_capture::join(cap.take());
        unsetenv("ZV_CRYPT_NAME");
        // Finding the text in either place is enough.
        EXPECT_TRUE(err.find(r.text) != std::string::npos || logged.find(r.text) != std::string::npos)
            << "stderr: " << err << "\nlog: " << logged;
        // nothing of the refused run reached the block layer's files
        EXPECT_NE(access("/nonexistent/out", F_OK), 0);
    }
}

// 0x20000000 is 536870912, within the accepted range, so dd_work starts the run and merely warns.
// The missing input then fails in the run, and its status arrives through dd_wait_stop.
TEST(DdWork, BigBlockWarnsAndGoesOn)
{
    dd_lib_init();
    fake_bdrv_register();
    dd_opt o;
    dd_opt_init(&o);
    o.ibs = o.obs = 0x20000000;
    char in[] = "fake:///nonexistent/in";
    o.in_path = in;
    // DD_STATUS_NONE does not silence the warning or the open error; both are expected below.
    o.flags |= DD_STATUS_NONE;
    testing::internal::CaptureStderr();
    dd_ctx *ctx = dd_new();
    ASSERT_EQ(dd_work(ctx, &o), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 1);  // the missing input: -1
    dd_close(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\033[01;31mwarn: bs=536870912 is too large, timeout error may occur\n\033[0m"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("open [fake:///nonexistent/in] error:"), std::string::npos) << err;
}

TEST(DdProxy, KeysOnlyOnNetworkPaths)
{
    // The space makes escaping necessary, so an unescaped name in the query would be noticed.
    char proxy[] = "corp proxy";
    char proxy_url[] = "http://u:pw1@p:8080";
    struct row {
        const char *path;
        char *proxy;
        char *proxy_url;
        const char *key;  // query key expected, or nullptr for an unchanged path
    };
    const row rows[] = {
        {"/tmp/x", proxy, nullptr, nullptr},
        {"/tmp/x", nullptr, proxy_url, nullptr},
        {"zvp://h/x", proxy, proxy_url, "proxy"},  // the name wins
        {"zvp://h/x", nullptr, proxy_url, "proxy_url"},
        {"zvp://h/x", nullptr, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        dd_opt o;
        dd_opt_init(&o);
        o.proxy = r.proxy;
        o.proxy_url = r.proxy_url;
        char out[DD_PATH_SIZE];
        dd_set_proxy(r.path, &o, out);
        // A local path ignores both settings, and a network path without either stays as it was.
        if (r.key == nullptr) {
            EXPECT_STREQ(out, r.path);
            continue;
        }
        char val[DD_PATH_SIZE];
        // Reading the key back undoes the escaping, so the value has its space again while the
        // path itself has none.
        url_get_query(out, r.key, "", val, sizeof(val));
        if (std::string(r.key) == "proxy") {
            EXPECT_STREQ(val, "corp proxy");
            EXPECT_EQ(std::string(out).find(' '), std::string::npos) << out;  // escaped
            // When both are given, the URL must be left out entirely, not just placed second.
            EXPECT_EQ(url_has_query(out, "proxy_url"), 0);
        } else {
            // URL-safe base64 of the URL with its terminating zero
            char raw[DD_PATH_SIZE] = {};
            std::string v(val);
            // The URL-safe alphabet has no plus or slash, and the padding is dropped, so the value
            // needs no escaping in a query.
            EXPECT_EQ(v.find_first_of("+/="), std::string::npos) << v;
            const int n = str_base64_decode(v.c_str(), raw, sizeof(raw));
            // The URL has 19 characters, so 20 bytes are expected with the terminating zero;
            // unpadded, they take 27 base64 characters.
            ASSERT_EQ(n, static_cast<int>(strlen(proxy_url) + 1)) << v;
            EXPECT_STREQ(raw, proxy_url);
        }
    }
}
