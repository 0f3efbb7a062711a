/*
 * Runs var_int_check over a table of values and limits, and compares both the returned number and
 * the captured log, with a fresh capture for each row so that earlier lines can't count.
 */
#include <gtest/gtest.h>

#include "roreri/utils/var_chk.h"
#include "support/log_capture.h"

namespace {

TEST(VarChk, Table) {
    const struct {
        int32_t value;
        const char *name;
        // A max below min sets no upper limit: 2000000000 with min 1 and max 0 comes back as is.
        // Without a name the value is still replaced by fix, but nothing is logged.
        int32_t min, max, fix, want;
        const char *line;  // NULL: nothing logged
    } t[] = {
        {5, "x", 1, 0, 7, 5, nullptr},
        {0, "x", 1, 10, 7, 7, "[x]=0 < min=1 fix=7"},
        {11, "x", 1, 10, 7, 7, "[x]=11 > max=10 fix=7"},
        {10, "x", 1, 10, 7, 10, nullptr},
        {1, "x", 1, 10, 7, 1, nullptr},
        {2000000000, "big", 1, 0, 7, 2000000000, nullptr},
        {-5, "neg", -4, -1, -2, -2, "[neg]=-5 < min=-4 fix=-2"},
        {0, nullptr, 1, 10, 7, 7, nullptr},
        {11, nullptr, 1, 10, 7, 7, nullptr},
    };
    for (const auto &c : t) {
        log_capture cap;
        EXPECT_EQ(var_int_check(c.value, c.name, c.min, c.max, c.fix), c.want) << c.value;
        auto lines = cap.take();
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << log_capture::join(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.line);
            EXPECT_EQ(lines[0].level, 4);
        }
    }
}

}  // namespace
