/*
 * Checks the two translations between library codes and host errno values: verr_2_posix one way,
 * os_verr_get the other. The expected pairs come from an include file with one list for each
 * direction. Codes outside the lists must give the fallback, EPERM or -1, together with one
 * warning, while listed ones must stay silent.
 */
#include "roreri/comm/posix/verr_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "roreri/comm/verr.h"
#include "support/log_capture.h"

namespace {

#include "errno_expect.inc"

TEST(verr_posix, listed_codes_give_their_errno) {
    ASSERT_EQ(sizeof(k_expect_verr_to_errno) / sizeof(k_expect_verr_to_errno[0]), 72u);
    log_capture cap;
    for (const auto &e : k_expect_verr_to_errno) EXPECT_EQ(verr_2_posix(e.code), e.eno) << e.code << " " << e.name;
    EXPECT_EQ(verr_2_posix(0), 0);
    EXPECT_TRUE(cap.take().empty());
}

TEST(verr_posix, every_other_code_gives_eperm_with_warning) {
    std::map<int, int> listed;
    // Indexed by code, so that the walk over the full table can skip what the previous test
    // covers.
    for (const auto &e : k_expect_verr_to_errno) listed[e.code] = e.eno;
    int unlisted = 0;
    for (size_t i = 0; i < verr_table_count; i++) {
        int code = verr_table[i].code;
        if (code == 0 || listed.count(code)) continue;
        unlisted++;
        log_capture cap;
        EXPECT_EQ(verr_2_posix(code), EPERM) << code;
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u) << code;
        EXPECT_EQ(lines[0].level, LOG2_WARN);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[0].text, "unkown verrno = " + std::to_string(code) + "\n");
    }
    // 259 entries less the one for 0 and the 72 listed ones leaves 186. The sum also fails if a
    // listed code is absent from verr_table.
    EXPECT_EQ(unlisted, 259 - 1 - 72);
}

TEST(verr_posix, every_host_errno_translates) {
    int listed = 0;
    for (const auto &e : k_expect_errno_to_verr) {
        log_capture cap;
        EXPECT_EQ(os_verr_get(e.eno), e.code) << e.eno << " " << e.name;
        auto lines = cap.take();
        // In the expectation list -1 stands for an errno without a translation, the case that must
        // warn.
        if (e.code == -1) {
            ASSERT_EQ(lines.size(), 1u) << e.name;
            EXPECT_EQ(lines[0].level, LOG2_WARN);
            EXPECT_EQ(lines[0].text, "unkown eno=" + std::to_string(e.eno) + "\n");
        } else {
            listed++;
            EXPECT_TRUE(lines.empty()) << e.name;
        }
    }
    // EAGAIN, EOPNOTSUPP and EDEADLK carry a second name each
    EXPECT_EQ(listed, k_expect_listed_errnos);
    EXPECT_EQ(os_verr_get(0), 0);
}

TEST(verr_posix, tables_are_not_inverse) {
    // Several errnos share a code, so a round trip may end elsewhere: EACCES gives -38, and -38
    // gives EPERM.
    const struct {
        int eno;
        int code;
        int back;
    } cases[] = {
        {EPERM, -38, EPERM},         {EACCES, -38, EPERM},       {ENOENT, -102, ENOENT},
        {ENODEV, -102, ENOENT},      {ETIMEDOUT, -40, ETIMEDOUT}, {ENOSYS, -12, ENOSYS},
        {ECANCELED, -14, ECANCELED}, {EOPNOTSUPP, -37, EOPNOTSUPP}, {EWOULDBLOCK, -52, EAGAIN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(os_verr_get(c.eno), c.code) << c.eno;
        EXPECT_EQ(verr_2_posix(c.code), c.back) << c.code;
    }
    // Codes share errnos too: -70 gives ECANCELED, yet ECANCELED gives -14.
    EXPECT_EQ(verr_2_posix(-70), ECANCELED);
    EXPECT_EQ(verr_2_posix(-445), EOPNOTSUPP);
    // On Linux ENOTSUP and EOPNOTSUPP are the same number, so this must agree with the -37 above.
    EXPECT_EQ(os_verr_get(ENOTSUP), -37);
    log_capture cap;
    EXPECT_EQ(verr_2_posix(-460), EPERM);
    EXPECT_EQ(os_verr_get(ECHRNG), -1);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "unkown verrno = -460\n");
    EXPECT_EQ(lines[1].text, "unkown eno=" + std::to_string(ECHRNG) + "\n");
}

}  // namespace
