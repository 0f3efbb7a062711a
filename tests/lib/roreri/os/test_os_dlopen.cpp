// Loading the test module: symbols, missing symbols, closing, failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "liblog/log2.h"
#include "roreri/os/os_dlopen.h"
#include "support/log_capture.h"

namespace {
// Raises the level of the log object that log2_get(nullptr) returns for as long as this is in
// scope. The destructor puts the saved level back, so a failed ASSERT that returns early from a
// test cannot leave verbose logging on for later tests.
struct verb_level {
    verb_level() : saved_(log2_get(nullptr)->level) { log2_get(nullptr)->level = LOG2_VERB; }
    ~verb_level() { log2_get(nullptr)->level = saved_; }
    int saved_;
};
}  // namespace

TEST(os_dlopen, module_symbols_and_close) {
    void *h = os_dlopen2(ZV_TEST_DL_MODULE);
    ASSERT_NE(h, nullptr) << os_dlerror();
    auto fn = reinterpret_cast<int (*)()>(os_dlsym(h, "zv_test_module_answer"));
    ASSERT_NE(fn, nullptr);
    // The call through the cast pointer shows that the address is the real function and not merely
    // non-null.
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(os_dlsym(h, "zv_test_module_missing"), nullptr);
    EXPECT_EQ(os_dlerror(), nullptr) << "the failed lookup's text was consumed";
    // closing after a failed lookup must not end the process
    EXPECT_EXIT(
        {
            os_dlclose(h);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The death test ran its own close in a child process, so the handle is still open here and
    // needs this close.
    os_dlclose(h);
}

TEST(os_dlopen, failures_give_null_and_log) {
    // Declared before the capture, so it is destroyed after it and the level stays raised until
    // capturing has ended.
    verb_level v;
    log_capture cap;
    EXPECT_EQ(os_dlopen2("/nonexistent/zv_mod.so"), nullptr);
    const auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u) << log_capture::join(lines);
    EXPECT_EQ(lines[0].text, "dll=/nonexistent/zv_mod.so\n");
    // rfind with position 0 is a starts-with test. What follows the prefix is the loader's own
    // wording, which varies between systems.
    EXPECT_EQ(lines[1].text.rfind("os_dlopen /nonexistent/zv_mod.so error: ", 0), 0u) << lines[1].text;
    EXPECT_NE(lines[1].text.find("zv_mod.so"), std::string::npos);

    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    const auto chk = cap.take();
    std::string all = log_capture::join(chk);
    EXPECT_NE(all.find("expr[h && name]: chk_assert failed"), std::string::npos) << all;
    EXPECT_NE(all.find("expr[name]: chk_assert failed"), std::string::npos) << all;
}

// A system library by its soname: every name looked up, or the library
// refused as a whole with the loader's reason.
TEST(os_dlopen, system_library_by_soname) {
    // names and addrs run in parallel: addrs[i] receives the address of names[i], and the count of
    // 2 passed below has to fit both.
    const char *names[] = {"zlibVersion", "crc32"};
    void *addrs[2] = {};
    char why[512] = "";
    void *h = os_dlopen_lib("libz.so.1", names, addrs, 2, why, sizeof(why));
    ASSERT_NE(h, nullptr) << why;
    EXPECT_NE(addrs[0], nullptr);
    EXPECT_NE(addrs[1], nullptr);
    // Calls the same function through the filled array and through a separate lookup on the
    // returned handle, so a swapped or stale slot would show up.
    EXPECT_STREQ(reinterpret_cast<const char *(*)()>(addrs[0])(), reinterpret_cast<const char *(*)()>(
                                                                       os_dlsym(h, "zlibVersion"))());

    // The rows fail for a missing function, a missing library, and a library named in
    // ZV_TEST_MISSING_LIBS. The last would load otherwise, as the call above shows. The why column
    // is the text the reason must contain.
    const struct {
        const char *soname, *name, *env, *why;
    } refused[] = {
        {"libz.so.1", "zv_no_such_function", nullptr, "zv_no_such_function"},
        {"libzv_no_such_library.so.7", "f", nullptr, "libzv_no_such_library.so.7"},
        {"libz.so.1", "zlibVersion", "libc.so.6,libz.so.1", "libz.so.1"},  // made missing in a test build
    };
    for (const auto &c : refused) {
        if (c.env) setenv("ZV_TEST_MISSING_LIBS", c.env, 1);
        void *a[1] = {};
        char w[512] = "";
        // &c.name serves as an array of one name, which matches the count of 1.
        EXPECT_EQ(os_dlopen_lib(c.soname, &c.name, a, 1, w, sizeof(w)), nullptr) << c.soname;
        EXPECT_NE(std::string(w).find(c.why), std::string::npos) << w;
        // Cleared after each row, so a library listed as missing cannot affect a later load in
        // this process.
        unsetenv("ZV_TEST_MISSING_LIBS");
    }
}
