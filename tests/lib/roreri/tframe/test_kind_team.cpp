// Side-by-side kinds: every worker sees every block of every round in order;
// without its kind threads the digest engine runs every kind on one thread
// with the same results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/roreri/tframe/mem_src.h"
#include "roreri/tframe/file_hash.h"
#include "roreri/tframe/kind_team.h"

namespace {

struct seen {
    std::string by_kind[8];
};

void record(void *user, int k, const void *data, size_t len) {
    static_cast<seen *>(user)->by_kind[k].append(static_cast<const char *>(data), len);
}

TEST(KindTeam, EveryWorkerSeesEveryBlockInOrder) {
    seen s;
    const int kinds[] = {1, 3, 6};
    kind_team *t = kind_team_new("kind_test", kinds, 3, record, &s, nullptr);
    ASSERT_NE(t, nullptr);
    std::string all;
    std::vector<char> block(1000);
    for (int round = 0; round < 300; round++) {
        for (size_t i = 0; i < block.size(); i++) block[i] = char(round * 7 + i);
        const size_t len = size_t(round % 13) * 70 + 1;
        kind_team_start(t, block.data(), len);
        kind_team_wait(t);  // the block is reused only after the round
        all.append(block.data(), len);
    }
    kind_team_free(t);
    for (int k : kinds) EXPECT_TRUE(s.by_kind[k] == all) << k;
    EXPECT_TRUE(s.by_kind[0].empty());
    EXPECT_EQ(kind_team_new("kind_test", kinds, 0, record, &s, nullptr), nullptr);
    EXPECT_EQ(kind_team_new("kind_test", kinds, 9, record, &s, nullptr), nullptr);
}

// Rounds handed out ahead: each worker takes them in order at its own pace;
// a block is rewritten only once no round on it runs any more.
TEST(KindTeam, RoundsAheadEndInOrder) {
    seen s;
    const int kinds[] = {0, 2, 5, 7};
    kind_team *t = kind_team_new("kind_test", kinds, 4, record, &s, nullptr);
    ASSERT_NE(t, nullptr);
    constexpr int kSlots = 5;
    std::vector<std::vector<char>> blocks(kSlots, std::vector<char>(700));
    std::string all;
    for (int round = 0; round < 400; round++) {
        // the slot of this round held round - kSlots: at most kSlots - 1 may run
        kind_team_wait_running(t, kSlots - 1);
        EXPECT_LE(kind_team_running(t), uint32_t(kSlots - 1));
        std::vector<char> &b = blocks[size_t(round % kSlots)];
        for (size_t i = 0; i < b.size(); i++) b[i] = char(round * 11 + i);
        const size_t len = size_t(round % 7) * 100 + 1;
        kind_team_start(t, b.data(), len);
        all.append(b.data(), len);
    }
    kind_team_wait(t);
    EXPECT_EQ(kind_team_running(t), 0u);
    kind_team_free(t);
    for (int k : kinds) EXPECT_TRUE(s.by_kind[k] == all) << k;
}

TEST(KindTeam, WithoutItsThreadsTheEngineGivesTheSameResults) {
    // The engine with its kind threads refused gives the results of one thread.
    mem_src src;
    src.data.resize(300000);
    for (size_t i = 0; i < src.data.size(); i++) src.data[i] = uint8_t(i * 131 + (i >> 9));
    std::string want, got;
    for (long fail : {-1L, 0L}) {
        file_hash_param p{};
        p.flags = FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_XXH3;
        p.user = &src;
        p.pread = mem_pread;
        p.vperror = mem_perror;
        p.block_size = 16384;
        p.block_count = 8;
        pl_err err{};
        file_hash_ctx *ctx = file_hash_open(&p, &err);
        ASSERT_NE(ctx, nullptr);
        if (fail == 0) {
            kind_team_free(ctx->team);
            ctx->team = nullptr;  // as if the threads could not be made
        } else {
            EXPECT_NE(ctx->team, nullptr);
        }
        for (uint64_t off = 0; off < src.data.size(); off += 131072) ASSERT_EQ(file_hash_cal(ctx, off, 131072), 0);
        char text[4096];
        ASSERT_EQ(file_hash_get_ctx(ctx, text, sizeof text), 0);
        (fail < 0 ? want : got) = text;
        file_hash_close(ctx);
    }
    EXPECT_EQ(got, want);
}

}  // namespace
