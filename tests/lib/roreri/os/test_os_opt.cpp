// Option key tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_opt.h"
#include "support/log_capture.h"

TEST(os_opt, get_apply_set_free) {
    int32_t level = 5;
    char *name = nullptr;
    // The entry with a null key ends the table; the last field of each entry holds the pending
    // text.
    os_opt_kv table[] = {{"level", &level, OS_OPT_TYPE_INT, nullptr},
                         {"name", &name, 1, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
    log_capture cap;
    struct row {
        const char *text;
        int rc;
        const char *log;
    } rows[] = {
        {"LEVEL=7", 0, nullptr},
        {"Name=first", 0, nullptr},
        {"name=second", 0, nullptr},
        {"nokey", -1, "nokey syntax error Example: k=v\n"},
        {"other=1", -1, "unsupported key [other]\n"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_opt_kv_get(table, r.text), r.rc) << r.text;
        // take() empties the capture, so each row sees only its own lines.
        const auto lines = cap.take();
        if (r.log) {
            ASSERT_EQ(lines.size(), 1u) << r.text;
            EXPECT_EQ(lines[0].text, r.log);
        }
    }
    // Getting an option only stores its text; the variables change when the table is applied.
    EXPECT_EQ(level, 5) << "nothing applied yet";
    EXPECT_EQ(os_opt_kv_apply(table), 0);
    EXPECT_EQ(level, 7);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "second") << "a repeat replaces the pending value";
    // The applied string belongs to the caller, who must release it with os_free.
    os_free(name);
    name = nullptr;

    EXPECT_EQ(os_opt_kv_get(table, "level=3x"), 0);
    EXPECT_EQ(os_opt_kv_apply(table), 0);
    EXPECT_EQ(level, 0) << "a letter after the digits reads as 0";
    os_free(name);

    // Unlike a get, this form writes the variable at once; the key is matched without regard to
    // case.
    EXPECT_EQ(os_opt_kv_set2(table, "LeVeL", "9"), 0);
    EXPECT_EQ(level, 9);
    EXPECT_EQ(os_opt_kv_set2(table, "x", "1"), -1);
    os_opt_kv_free(table);
    EXPECT_EQ(table[0].pending, nullptr);
    EXPECT_EQ(table[1].pending, nullptr);
}

// "list" prints the keys in table order and ends the process with status 0. Null value pointers do
// here, since no value is written.
TEST(os_opt, list_prints_keys_and_exits_in_a_child) {
    os_opt_kv table[] = {{"alpha", nullptr, 1, nullptr}, {"beta", nullptr, 1, nullptr}, {nullptr, nullptr, 0, nullptr}};
    EXPECT_EXIT(os_opt_kv_get(table, "list"), testing::ExitedWithCode(0),
                "support the following key settings\nalpha\nbeta\n");
}
