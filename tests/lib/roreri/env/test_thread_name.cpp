#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "roreri/env/pl_proc.h"
#include "support/alloc_hook.h"

namespace {

std::string label_of_this_thread()
{
    char buf[128];
    return os_thread_name_get(buf, sizeof(buf));
}

// "<name>_<4 lower-case hex digits>_<tid>"
bool is_label(const std::string &s, const std::string &name, unsigned long long tid)
{
    std::string tail = "_" + std::to_string(tid);
    if (s.size() != name.size() + 5 + tail.size() || s.compare(0, name.size(), name) != 0 || s[name.size()] != '_')
        return false;
    for (size_t i = name.size() + 1; i < name.size() + 5; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return s.compare(name.size() + 5, std::string::npos, tail) == 0;
}

TEST(ThreadName, EightWorkersGetDistinctLabels)
{
    std::vector<std::string> labels(8);
    std::vector<unsigned long long> tids(8);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] {
            tids[i] = pl_gettid();
            // All eight start the registry together: none may see it half made.
            ready++;
            while (ready.load() < 8) {
            }
            EXPECT_EQ(os_thread_name_set("w"), 0);
            EXPECT_EQ(label_of_this_thread().substr(0, 2), "w_");
            labels[i] = label_of_this_thread();
        });
    }
    for (auto &t : threads)
        t.join();
    std::set<std::string> short_labels;
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(is_label(labels[i], "w", tids[i])) << labels[i];
        short_labels.insert(labels[i].substr(0, 6));
    }
    // The suffix is a 16-bit checksum of the registration time: a single
    // clash among eight is possible, two are not to be expected.
    EXPECT_GE(short_labels.size(), 7u);
    EXPECT_EQ(label_of_this_thread(), std::to_string(pl_gettid()));  // the main thread never registered
    std::thread([] { EXPECT_EQ(label_of_this_thread(), std::to_string(pl_gettid())); }).join();
}

TEST(ThreadName, ReplaceDeleteAndLongName)
{
    unsigned long long tid = pl_gettid();
    ASSERT_EQ(os_thread_name_set("main"), 0);
    EXPECT_TRUE(is_label(label_of_this_thread(), "main", tid));
    ASSERT_EQ(os_thread_name_set("other"), 0);  // replaces the earlier label
    EXPECT_TRUE(is_label(label_of_this_thread(), "other", tid));
    char small[4];
    EXPECT_STREQ(os_thread_name_get(small, sizeof(small)), "");  // strict: all or empty

    // 58 characters and the suffix fill the 64-byte label; one more does not.
    ASSERT_EQ(os_thread_name_set(std::string(58, 'n').c_str()), 0);
    EXPECT_TRUE(is_label(label_of_this_thread(), std::string(58, 'n'), tid));
    ASSERT_EQ(os_thread_name_set(std::string(59, 'n').c_str()), 0);  // the overflow line, an empty label
    EXPECT_EQ(label_of_this_thread(), "_" + std::to_string(tid));

    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(label_of_this_thread(), std::to_string(tid));
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(os_thread_name_init(), 0);
}

TEST(ThreadName, AfterExitOnlyBareIds)
{
    ASSERT_EQ(os_thread_name_set("x"), 0);
    os_thread_name_exit();
    EXPECT_EQ(label_of_this_thread(), std::to_string(pl_gettid()));
    EXPECT_EQ(os_thread_name_set("x"), -1);
    EXPECT_EQ(os_thread_name_del(), 0);
    os_thread_name_exit();
}

// A label too long for the caller's buffer is logged while log lines carry
// thread labels themselves: no lock may be held then.
TEST(ThreadName, OverflowLoggedWithLabels)
{
    // the child starts afresh: a case before it may have ended the registry
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);  // a deadlock fails instead of hanging
            log2_get(nullptr)->flags |= LOG2_FLAG_TID_NAME;
            os_thread_name_set("m");
            char small[4];
            os_thread_name_get(small, sizeof(small));
            exit(small[0] == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "m_[0-9a-f]{4}_[0-9]+.*buf_size=4 need_size=");
}

// A registry that cannot be made stays disabled for good (in a child, since
// the registry is process-wide).
TEST(ThreadName, FailedStartIsNeverRetried)
{
    struct Case {
        long fail_call;  // which allocation of the start fails
        const char *line;
    } cases[] = {{0, "mutex_malloc filed"}, {1, "pl_map_new filed"}};
    // the child starts afresh: the registry must not exist yet there
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                log2_get(nullptr);  // the logger exists before allocations fail
                bool ok;
                {
                    alloc_hook hook(c.fail_call, true);
                    ok = os_thread_name_set("t") == -1;
                }
                ok = ok && os_thread_name_set("t") == -1 && os_thread_name_init() == 0;
                ok = ok && label_of_this_thread() == std::to_string(pl_gettid());
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), c.line);
    }
}

}  // namespace
