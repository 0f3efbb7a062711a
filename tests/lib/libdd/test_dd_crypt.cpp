// The engine cipher's set-up from ZV_CRYPT_NAME, ZV_CRYPT_KEY and
// ZV_CRYPT_ENC: refusals end the process (tested in a child), accepted
// set-ups give the cipher of the key text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"
#include "libdd/libdd.h"

namespace {

// A null member means the variable is unset, which differs from a variable set to some text.
struct crypt_env {
    const char *name;
    const char *key;
    const char *enc;
};

// Each call settles all three variables: a null member removes the variable, so a value from an
// earlier row cannot leak into the next set-up.
void set_env(const crypt_env &e)
{
    auto one = [](const char *var, const char *v) {
        if (v != nullptr)
            setenv(var, v, 1);
        else
            unsetenv(var);
    };
    one("ZV_CRYPT_NAME", e.name);
    one("ZV_CRYPT_KEY", e.key);
    one("ZV_CRYPT_ENC", e.enc);
}

// The environment belongs to the whole process, so the clean-up sits in a destructor: it also runs
// when a failed ASSERT leaves the test early.
struct env_reset {
    ~env_reset() { set_env({nullptr, nullptr, nullptr}); }
};

// Computes the expected ciphertext straight from the cipher library, without the engine's set-up.
// The key text must fit the 64-byte buffer, as the copy has no bound of its own; the rest stays
// zero. The data is taken by value because encryption works in place and the caller still needs
// its plain text.
std::vector<uint8_t> encrypt_with(const char *key_text, std::vector<uint8_t> b, uint64_t off)
{
    std::vector<uint8_t> key(64, 0);
    memcpy(key.data(), key_text, strlen(key_text));
    cipher_bs_ctx *c = cipher_bs_open("aes");
    EXPECT_EQ(cipher_setkey(c, key.data()), 0);
    cipher_bs_encrypt(c, off, b.data(), static_cast<uint32_t>(b.size()));
    cipher_bs_close(c);
    return b;
}

} // namespace

TEST(DdCryptDeathTest, RefusedSetupsEndTheProcess)
{
    // In this style the child starts the test binary again and runs this test up to its own death
    // statement, so the loop below sets the row's environment in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dd_lib_init();
    // The rows keep only pointers to these strings, so both must outlive the table.
    const std::string long_key(5000, 'k');
    const std::string long_name(300, 'a');
    struct row {
        crypt_env env;
        const char *msg;
    };
    // The messages are regular expressions, hence the escaped brackets. For the 300-character name
    // the brackets must be empty. The last ENC value is all digits but does not fit in 32 bits.
    const row rows[] = {
        {{"des", "abc", nullptr}, "cipher_bs_open \\[des\\] failed"},
        {{"aes256", nullptr, nullptr}, "cipher_bs_open \\[aes256\\] failed"},
        {{long_name.c_str(), "abc", nullptr}, "cipher_bs_open \\[\\] failed"},
        {{"aes", long_key.c_str(), nullptr}, "the key text is too long"},
        {{"aes", "abc", "yes"}, "ZV_CRYPT_ENC=yes error: not a decimal integer"},
        {{"aes", "abc", "1x"}, "ZV_CRYPT_ENC=1x error"},
        {{"aes", "abc", "99999999999"}, "ZV_CRYPT_ENC=99999999999 error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.msg);
        env_reset reset;
        set_env(r.env);
        dd_ctx *ctx = dd_new();
        // Only the child runs the set-up. The parent's context never gets that far and is closed
        // normally below.
        EXPECT_EXIT(dd_crypt_init(ctx), testing::ExitedWithCode(1), r.msg);
        dd_close(ctx);
    }
}

TEST(DdCrypt, SetupDirectionAndKey)
{
    dd_lib_init();
    struct row {
        crypt_env env;
        // The expected direction: 0 decrypts, and other values, negative ones included, encrypt.
        // It is 1 when ZV_CRYPT_ENC is unset or not read.
        int32_t cipher_enc;
        bool cipher;
    };
    const row rows[] = {
        {{nullptr, "abc", "0"}, 1, false},  // no name: no cipher, ENC not read
        {{"aes", "abc", nullptr}, 1, true},
        {{"aes", "abc", "0"}, 0, true},
        {{"aes", "abc", "-3"}, -3, true},
        {{"aes", "abc", "+7"}, 7, true},
    };
    const std::vector<uint8_t> plain(4096, 0x3c);
    for (const row &r : rows) {
        SCOPED_TRACE(r.cipher_enc);
        env_reset reset;
        set_env(r.env);
        dd_ctx *ctx = dd_new();
        testing::internal::CaptureStderr();
        ASSERT_EQ(dd_crypt_init(ctx), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx->cipher_enc, r.cipher_enc);
        ASSERT_EQ(ctx->cipher != nullptr, r.cipher);
        // Comparing two booleans checks both ways: the line must be there with a cipher and absent
        // without one.
        EXPECT_EQ(err.find("ZV_CRYPT_NAME=aes\n") != std::string::npos, r.cipher);
        EXPECT_EQ(err.find("ZV_CRYPT_ENC=") != std::string::npos, r.cipher && r.env.enc != nullptr);
        // The key text must not appear in the log of any row.
        EXPECT_EQ(err.find("abc"), std::string::npos);
        if (r.cipher) {
            // the key text zero-filled to 32 bytes; the block at its offset
            const std::vector<uint8_t> c = encrypt_with("abc", plain, 8192);
            // For direction 0 the block starts as the expected ciphertext and must come back as
            // the plain text; otherwise it starts plain and must become the ciphertext.
            std::vector<uint8_t> b = r.cipher_enc != 0 ? plain : c;
            dd_crypt_block(ctx, 8192, b.data(), static_cast<uint32_t>(b.size()));
            EXPECT_EQ(b, r.cipher_enc != 0 ? c : plain);
        }
        // Closing must also clear the pointer, since dd_close still gets the same context
        // afterwards.
        EXPECT_EQ(dd_crypt_close(ctx), 0);
        EXPECT_EQ(ctx->cipher, nullptr);
        dd_close(ctx);
    }
}

// Without ZV_CRYPT_KEY each run has its own random key and says so.
TEST(DdCrypt, NoKeyIsRandomAndAnnounced)
{
    dd_lib_init();
    env_reset reset;
    set_env({"aes", nullptr, nullptr});
    std::vector<std::vector<uint8_t>> outs;
    for (int i = 0; i < 2; i++) {
        dd_ctx *ctx = dd_new();
        testing::internal::CaptureStderr();
        ASSERT_EQ(dd_crypt_init(ctx), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("a random key is used and never shown"), std::string::npos) << err;
        // Both runs encrypt the same bytes at the same offset, so different results can come only
        // from different keys.
        std::vector<uint8_t> b(512, 0);
        dd_crypt_block(ctx, 0, b.data(), 512);
        outs.push_back(b);
        dd_close(ctx);
    }
    EXPECT_NE(outs[0], outs[1]);
    // not the all-zero key either
    EXPECT_NE(outs[0], encrypt_with("", std::vector<uint8_t>(512, 0), 0));
}
