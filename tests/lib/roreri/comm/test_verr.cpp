/*
 * Checks the error-code table, the error record and the errno helpers of verr.h against fixed
 * expectations. The table is compared entry by entry with a second list pulled in from an include
 * file, and lookups are then tried with codes inside and outside it. The record tests fill a
 * pl_err and read it back both directly and through errp_str, which falls back to the code's text
 * when the message is empty. Where logging matters, a log_capture is opened before the call and
 * emptied with take(), so a silent result is checked as strictly as a logged one.
 */
#include "roreri/comm/verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "support/log_capture.h"

namespace {

struct code_text {
    int code;
    const char *text;
};

const code_text k_texts[] = {
#include "verr_texts.inc"
};

TEST(verr, table_has_every_code_once_in_order) {
    ASSERT_EQ(verr_table_count, 259u);
    ASSERT_EQ(sizeof(k_texts) / sizeof(k_texts[0]), 259u);
    std::set<int> codes;
    for (size_t i = 0; i < verr_table_count; i++) {
        EXPECT_EQ(verr_table[i].code, k_texts[i].code) << i;
        EXPECT_STREQ(verr_table[i].text, k_texts[i].text) << i;
        codes.insert(verr_table[i].code);
    }
    EXPECT_EQ(codes.size(), 259u);
    // One more entry sits behind the 259 counted ones. Its NULL text marks the end; its code 0
    // cannot, because 0 is also the code for success.
    EXPECT_EQ(verr_table[259].text, nullptr);
    EXPECT_EQ(verr_table[259].code, 0);
}

TEST(verr, every_code_round_trips_without_log) {
    log_capture cap;
    for (const auto &c : k_texts) EXPECT_STREQ(verr2str(c.code), c.text) << c.code;
    EXPECT_TRUE(cap.take().empty());
}

TEST(verr, absent_codes_give_fixed_text_and_dbg_line) {
    const struct {
        int code;
        const char *line;
    } cases[] = {
        {-17, "Invalid errno=-17 (0xffffffef)\n"},
        {-15, "Invalid errno=-15 (0xfffffff1)\n"},
        {-160, "Invalid errno=-160 (0xffffff60)\n"},
        {1, "Invalid errno=1 (0x1)\n"},
        {204, "Invalid errno=204 (0xcc)\n"},
    };
    // The hex part is the same int seen as 32 unsigned bits: -17 is 2^32 - 17, hence 0xffffffef.
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_STREQ(verr2str(c.code), "Invalid error code");
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u) << c.code;
        EXPECT_EQ(lines[0].level, LOG2_DBG);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[0].text, c.line);
    }
}

TEST(errp, set_str_and_copy) {
    errp_set(nullptr, "f.cpp", 1, "fn", -2, "x %d", 1);  // no effect, no crash

    pl_err e{};
    errp_set(&e, "a.cpp", 12, "fa", -102, "open [%s]", "/x");
    EXPECT_STREQ(e.file, "a.cpp");
    EXPECT_STREQ(e.func, "fa");
    EXPECT_EQ(e.line, 12);
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(errp_str(&e), "open [/x]");

    // NULL format: empty message, the code's text instead
    errp_set(&e, "b.cpp", 3, "fb", -459, nullptr);
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(errp_str(&e), "Too many references: can't splice.");

    pl_err d{};
    errp_set(&e, "c.cpp", 7, "fc", -8, "no mem");
    errp_cpy(&d, &e);
    // Compares the bytes in front of msg in one go; msg is checked on its own as a string.
    EXPECT_EQ(0, memcmp(&d, &e, offsetof(pl_err, msg)));
    EXPECT_STREQ(d.msg, "no mem");
    // Copying a record onto itself must leave message and code as they were.
    errp_cpy(&d, &d);
    EXPECT_STREQ(d.msg, "no mem");
    EXPECT_EQ(d.code, -8);
}

TEST(errp, long_message_is_cut_without_report) {
    std::string big(5000, 'm');
    pl_err e{};
    log_capture cap;
    errp_set(&e, __FILE__, __LINE__, __func__, -1, "%s", big.c_str());
    // 4095 characters and the closing NUL fill the 4096-byte message buffer.
    EXPECT_EQ(strlen(e.msg), 4095u);
    EXPECT_TRUE(cap.take().empty());
}

// A blank is put between message and tail unless the message already ends in one. An empty message
// has no such blank, so it becomes " tail".
TEST(errp, set2_appends_blank_and_text) {
    const struct {
        const char *msg;
        const char *want;
    } cases[] = {{"open", "open tail"}, {"open ", "open tail"}, {"", " tail"}};
    for (const auto &c : cases) {
        pl_err e{};
        errp_set2(&e, __FILE__, __LINE__, __func__, -1, "tail", "%s", c.msg);
        EXPECT_STREQ(e.msg, c.want);
    }
}

// The sum is 4090 + 1 blank + 24 for the tail + 1 NUL = 4116, which is over 4096. The message is
// then emptied rather than cut, so errp_str gives the text of code -1, and the overflow is logged,
// unlike a long message in errp_set.
TEST(errp, set2_overflow_empties_the_message) {
    std::string msg(4090, 'm');
    pl_err e{};
    log_capture cap;
    errp_set2(&e, __FILE__, __LINE__, __func__, -1, "a tail that does not fit", "%s", msg.c_str());
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(errp_str(&e), "General failure - DON'T USE THIS!!!.");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "buf_size=4096 need_size=4116 head=[a tail that does not fit]\n");
}

TEST(os_errno, texts) {
    char buf[64];
    EXPECT_STREQ(os_errno2str_buf(0, buf, sizeof(buf)), "ok");
    EXPECT_STREQ(os_errno2str_buf(ENOENT, buf, sizeof(buf)), "No such file or directory");
    // cut to the buffer, never an overflow report
    log_capture cap;
    // Size 6 leaves room for five characters and the NUL.
    EXPECT_STREQ(os_errno2str_buf(ENOENT, buf, 6), "No su");
    EXPECT_TRUE(cap.take().empty());
    EXPECT_STREQ(os_errno2str(0), "ok");
    EXPECT_STREQ(os_errno2str(EACCES), "Permission denied");
    errno = 0;
    EXPECT_STREQ(os_errno_str(), "ok");
    errno = EEXIST;
    EXPECT_STREQ(os_errno_str2(), "File exists");
}

TEST(os_errno, verr_set_stores_the_translation) {
    const struct {
        int code;
        int eno;
    } cases[] = {{-40, ETIMEDOUT}, {-38, EPERM}, {-12, ENOSYS}, {0, 0}};
    for (const auto &c : cases) {
        // A value that no case expects, so that code 0 proves errno is really written to 0 and not
        // just left alone.
        errno = 12345;
        EXPECT_EQ(os_verr_set(c.code), c.eno);
        EXPECT_EQ(errno, c.eno);
        errno = 12345;
        EXPECT_EQ(os_verr_set_imp(c.code), c.eno);
        EXPECT_EQ(errno, c.eno);
    }
}

}  // namespace
