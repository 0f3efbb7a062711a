// Accounts: the digest, the login key against python hashlib, the user
// store, the lock-out on a replaced clock, the text transform against a
// python RC4, and the challenges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpwd/libpwd.h"
#include "support/cmd_output.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"

namespace {

// Runs the code with the Python interpreter and returns what it printed. The code is placed
// between single quotes on the command line, so it must not contain a single quote itself; the
// scripts below use double quotes for their byte strings.
std::string python(const std::string &code)
{
    std::string out = cmd_output(std::string(ZV_PYTHON3) + " -c '" + code + "'");
    // print() ends its output with a newline, which would make the comparison with a plain C
    // string fail.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Time in milliseconds: lock_out passes an hour by adding 60 * 60000 = 3600000. make() sets it
// back to 1000, so a test does not depend on how far an earlier one moved it.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// The store is built by make() and not by a SetUp(), because the tests need different limits. Each
// test therefore calls make() before it uses s, and TearDown() releases the store.
struct store_fixture : ::testing::Test {
    libpwd *s = nullptr;
    char msg[LIBPWD_MSG_SIZE] = "";
    void make(int fail_count, int ip_limit = 0)
    {
        libpwd_params p{};
        p.user = "admin";
        p.pwd = "right";
        p.fail_count = fail_count;
        p.lock_minutes = 60;
        p.ip_limit = ip_limit;
        s = libpwd_init(&p);
        ASSERT_NE(nullptr, s);
        g_now = 1000;
        // The clock belongs to the address table inside the store, so it can be replaced only once
        // libpwd_init() has returned.
        ipcheck_set_clock(libpwd_get_ipcheck(s), fake_clock);
    }
    void TearDown() override { libpwd_exit(s); }
    // Returns 0 for an accepted login, 1 for a refused one and 2 for a locked address. The message
    // is emptied first, so that text left by an earlier call cannot satisfy a later check.
    int login(const char *addr, const char *user, const char *pwd)
    {
        msg[0] = '\0';
        return libpwd_check_user_pwd(s, addr, user, pwd, msg);
    }
};

} // namespace

TEST(pwd_digest, digest_and_key)
{
    char d[64];
    EXPECT_STREQ("{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", libpwd_pwd_digest("password", d, sizeof(d)));
    // A SHA-1 digest has 20 bytes, which base64 turns into 28 characters; with the 5 of "{SHA}"
    // that makes 33.
    EXPECT_EQ(33u, strlen(d));
    // An empty or null password gives an empty string, not the digest of zero bytes.
    EXPECT_STREQ("", libpwd_pwd_digest("", d, sizeof(d)));
    EXPECT_STREQ("", libpwd_pwd_digest(nullptr, d, sizeof(d)));

    char key[LIBPWD_KEY_SIZE];
    const char *cert = "00ff";
    ASSERT_EQ(0, libpwd_build_key("bob", "pw", cert, key, sizeof(key)));
    // The key is the hex SHA-1 of tag, user, password and challenge joined without separators. The
    // challenge goes in as its text "00ff", not as the two bytes it spells.
    EXPECT_EQ(python("import hashlib;print(hashlib.sha1(b\"" LIBPWD_KEY_TAG_DEFAULT "bobpw00ff\").hexdigest())"), key);
    EXPECT_EQ(-1, libpwd_set_key_tag("toolong"));
    ASSERT_EQ(0, libpwd_set_key_tag("QWxyz"));
    ASSERT_EQ(0, libpwd_build_key("bob", "pw", cert, key, sizeof(key)));
    EXPECT_EQ(python("import hashlib;print(hashlib.sha1(b\"QWxyzbobpw00ff\").hexdigest())"), key);
    // The tag is set without naming a store, so it holds for the whole process; the default must
    // be back before another test builds keys.
    ASSERT_EQ(0, libpwd_set_key_tag(LIBPWD_KEY_TAG_DEFAULT));
}

namespace {
// A hex SHA-1 is 40 characters long and needs 41 bytes with its terminator, so this buffer is one
// byte short.
void key_into_40_bytes()
{
    char key[40];
    libpwd_build_key("u", "p", "c", key, sizeof(key));
}
// A challenge is 256 characters long, so 256 bytes leave no room for the terminator. The store is
// not released here because the last call is expected not to return.
void cert_into_256_bytes()
{
    libpwd_params p{};
    p.user = "u";
    libpwd *s = libpwd_init(&p);
    char cert[256], msg[LIBPWD_MSG_SIZE];
    libpwd_user_get_cert_comm(s, "1.2.3.4", "u", cert, sizeof(cert), nullptr, msg);
}
} // namespace

TEST(pwd_digest_death, small_buffers_are_hard_stops)
{
    EXPECT_HARD_STOP(key_into_40_bytes(), "ret != FALSE");
    EXPECT_HARD_STOP(cert_into_256_bytes(), "ret != FALSE");
}


TEST_F(store_fixture, users_and_forbidden_characters)
{
    make(0);
    EXPECT_EQ(0, login("a", "admin", "right"));
    char dig[64];
    EXPECT_EQ(0, login("a", "admin", libpwd_pwd_digest("right", dig, sizeof(dig))));  // the digest itself
    EXPECT_EQ(1, login("a", "admin", "wrong"));
    EXPECT_STREQ("Wrong user or password", msg);
    // An unknown user gets the same code and message as a wrong password, so the answer does not
    // tell whether the name exists.
    EXPECT_EQ(1, login("a", "nobody", "right"));
    EXPECT_STREQ("Wrong user or password", msg);

    for (char c : std::string(LIBPWD_FORBIDDEN_CHARS)) {
        std::string bad = std::string("x") + c + "y";
        EXPECT_EQ(-1, libpwd_user_add(s, bad.c_str(), "p", nullptr, msg)) << bad;
        EXPECT_EQ(std::string("user is invalid, Cannot use [") + LIBPWD_FORBIDDEN_CHARS + "]", msg);
        EXPECT_EQ(-1, libpwd_user_add(s, "fine", bad.c_str(), nullptr, msg)) << bad;
        EXPECT_EQ(std::string("passwd is invalid, Cannot use [") + LIBPWD_FORBIDDEN_CHARS + "]", msg);
    }
    // Fixes the length of the set: with an empty set the loop above would check nothing, and a
    // character added or dropped shows up here.
    EXPECT_EQ(10u, strlen(LIBPWD_FORBIDDEN_CHARS));
    EXPECT_EQ(0, libpwd_user_add(s, "empty", "", nullptr, msg));
    EXPECT_EQ(0, login("a", "empty", ""));
    EXPECT_EQ(0, login("a", "empty", nullptr));
    EXPECT_EQ(-1, libpwd_user_add(s, "empty", "x", nullptr, msg));
    EXPECT_STREQ("User [empty] already exists", msg);
    EXPECT_EQ(-1, libpwd_user_modify(s, "ghost", "x", msg));
    EXPECT_STREQ("User [ghost] not exists", msg);
    EXPECT_EQ(0, libpwd_user_modify(s, "empty", "now", msg));
    EXPECT_EQ(0, login("a", "empty", "now"));
    // The store takes over the pointer and releases it with the user, so it is allocated here and
    // not freed by the test. The refused call for "ghost" must leave it alone, since it still
    // belongs to "empty".
    int *v = static_cast<int *>(malloc(sizeof(int)));
    EXPECT_EQ(0, libpwd_user_set_value(s, "empty", v));
    EXPECT_EQ(v, libpwd_user_get_value(s, "empty"));
    EXPECT_EQ(-1, libpwd_user_set_value(s, "ghost", v));
    EXPECT_TRUE(libpwd_user_exists(s, "empty"));
    EXPECT_EQ(0, libpwd_user_del(s, "empty"));  // releases the value
    EXPECT_EQ(-1, libpwd_user_del(s, "empty"));
    EXPECT_FALSE(libpwd_user_exists(s, "empty"));
}

TEST_F(store_fixture, lock_out)
{
    make(3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, login("10.0.0.1", "admin", "wrong"));
    // The limit is 3, so the fourth attempt is refused even with the right password: the lock
    // decides before the password does.
    EXPECT_EQ(2, login("10.0.0.1", "admin", "right"));
    // The clock stands still, so the wait is exactly 60.00 however long the test itself takes.
    EXPECT_STREQ("Login failed 3 times, Please try again in 60.00 minutes", msg);
    // a locked address gets no challenge
    char cert[LIBPWD_CERT_SIZE] = "", key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(2, libpwd_user_get_cert_key(s, "10.0.0.1", "admin", cert, sizeof(cert), key, sizeof(key), msg));
    EXPECT_STREQ("", cert);
    // other addresses are not affected
    EXPECT_EQ(0, login("10.0.0.2", "admin", "right"));
    // after the hour the attempt is handled normally
    g_now += 60 * 60000;
    // The three failures from before the lock must no longer count. These two then stay below the
    // limit of 3, and the right password is accepted after them.
    EXPECT_EQ(1, login("10.0.0.1", "admin", "wrong"));
    EXPECT_EQ(1, login("10.0.0.1", "admin", "wrong"));
    // a success clears the address: three more failures are needed again
    EXPECT_EQ(0, login("10.0.0.1", "admin", "right"));
    // Without the reset by the success, these would be failures three and four, and the login
    // after them would return 2.
    EXPECT_EQ(1, login("10.0.0.1", "admin", "wrong"));
    EXPECT_EQ(1, login("10.0.0.1", "admin", "wrong"));
    EXPECT_EQ(0, login("10.0.0.1", "admin", "right"));
    // ":" is refused and never counted
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(1, login("10.0.0.3", ":", ""));
    // Five refusals are more than the limit of 3, so this login shows that none of them was
    // counted.
    EXPECT_EQ(0, login("10.0.0.3", "admin", "right"));
    // wrong keys count as failures of a tracked address
    EXPECT_EQ(0, ipcheck_check(libpwd_get_ipcheck(s), "10.0.0.4", msg));
    // The keys differ, so each call is a failure. The ipcheck_check() above matters: it starts the
    // tracking, without which failures are not counted. Keys and passwords share one count, as the
    // login below finds the address locked.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, libpwd_check_key(s, "10.0.0.4", "admin", "k1", "k2", msg));
    EXPECT_EQ(2, login("10.0.0.4", "admin", "right"));
}

TEST_F(store_fixture, prune_removes_the_untried)
{
    // With a limit of two addresses, the third one checked sets off the pruning.
    make(3, 2);
    ipcheck *t = libpwd_get_ipcheck(s);
    EXPECT_EQ(0, ipcheck_check(t, "a", msg));
    EXPECT_EQ(0, ipcheck_check(t, "b", msg));
    EXPECT_EQ(0, ipcheck_check(t, "c", msg));  // prunes a and b
    // a and b are no longer tracked: their failures are not counted
    for (int i = 0; i < 3; i++) {
        ipcheck_login_fail(t, "a", "u");
        ipcheck_login_fail(t, "c", "u");
    }
    // This check also starts tracking "a" again, now without a failure, so the prune below finds
    // both "a" and the locked "c".
    EXPECT_EQ(0, ipcheck_check(t, "a", msg));
    EXPECT_EQ(2, ipcheck_check(t, "c", msg));
    // pruning takes every entry with the smallest last failure
    EXPECT_EQ(0, ipcheck_prune(t));
    EXPECT_EQ(2, ipcheck_check(t, "c", msg));  // a (never failed) went, c stays locked
    EXPECT_EQ(0, ipcheck_check(t, "a", msg));
}

TEST(pwd_transform, round_trip_and_python_rc4)
{
    char enc[256], dec[256];
    ASSERT_EQ(0, libpwd_str_encode("secret text", "k3y", enc, sizeof(enc)));
    ASSERT_EQ(0, libpwd_str_decode(enc, "k3y", dec, sizeof(dec)));
    EXPECT_STREQ("secret text", dec);
    const char *rc4 =
        "import base64\n"
        "def rc4(k, d):\n"
        "    s = list(range(256)); j = 0\n"
        "    for i in range(256):\n"
        "        j = (j + s[i] + (k[i % len(k)] if k else 0)) % 256; s[i], s[j] = s[j], s[i]\n"
        "    i = j = 0; out = bytearray()\n"
        "    for c in d:\n"
        "        i = (i + 1) % 256; j = (j + s[i]) % 256; s[i], s[j] = s[j], s[i]\n"
        "        out.append(c ^ s[(s[i] + s[j]) % 256])\n"
        "    return bytes(out)\n"
        "print(base64.b64encode(rc4(b\"k3y\", b\"secret text\")).decode())\n";
    // RC4 undoes itself with the same key, so the round trip above would also pass with a
    // different cipher; this comparison fixes the algorithm and the base64 form.
    EXPECT_EQ(python(rc4), enc);
    // an empty key leaves the identity permutation
    ASSERT_EQ(0, libpwd_str_encode("abc", "", enc, sizeof(enc)));
    ASSERT_EQ(0, libpwd_str_decode(enc, "", dec, sizeof(dec)));
    EXPECT_STREQ("abc", dec);
    // nothing decoded, or a result that fills the whole buffer
    EXPECT_EQ(-1, libpwd_str_decode("", "k", dec, sizeof(dec)));
    ASSERT_EQ(0, libpwd_str_encode("abcd", "k", enc, sizeof(enc)));
    // The four characters of "abcd" need 5 bytes with the terminator: 4 is refused and 5 is just
    // enough.
    EXPECT_EQ(-1, libpwd_str_decode(enc, "k", dec, 4));
    EXPECT_EQ(0, libpwd_str_decode(enc, "k", dec, 5));
}

TEST_F(store_fixture, challenges_and_keys)
{
    make(3);
    char c1[LIBPWD_CERT_SIZE], c2[LIBPWD_CERT_SIZE], k1[LIBPWD_KEY_SIZE], k2[LIBPWD_KEY_SIZE];
    libpwd_user *rec = nullptr;
    ASSERT_EQ(0, libpwd_user_get_cert_comm(s, "h", "admin", c1, sizeof(c1), &rec, msg));
    ASSERT_NE(nullptr, rec);
    ASSERT_EQ(0, libpwd_user_get_cert_comm(s, "h", "admin", c2, sizeof(c2), nullptr, msg));
    EXPECT_EQ(256u, strlen(c1));
    EXPECT_EQ(strspn(c1, "0123456789abcdef"), strlen(c1));
    EXPECT_STRNE(c1, c2);
    // the server's key (stored digest as password) matches a client that sends the digest
    ASSERT_EQ(0, libpwd_user_get_cert_key(s, "h", "admin", c1, sizeof(c1), k1, sizeof(k1), msg));
    char dig[64];
    libpwd_build_key("admin", libpwd_pwd_digest("right", dig, sizeof(dig)), c1, k2, sizeof(k2));
    EXPECT_STREQ(k1, k2);
    log_capture cap;
    EXPECT_EQ(0, libpwd_check_key(s, "h", "admin", k2, k1, msg));
    EXPECT_EQ(1, libpwd_check_key(s, "h", "admin", "nope", k1, msg));
    // Neither the expected key nor the one that was sent may appear in a log line, whether the
    // check succeeds or fails.
    for (const auto &l : cap.take()) {
        EXPECT_EQ(std::string::npos, l.text.find(k1)) << l.text;
        EXPECT_EQ(std::string::npos, l.text.find("nope")) << l.text;
    }
    // Here the caller supplies the password, and it enters the key as given, "right" and not its
    // digest.
    ASSERT_EQ(0, libpwd_get_cert_key_pwd(s, "h", "admin", "right", c1, sizeof(c1), k1, sizeof(k1), msg));
    libpwd_build_key("admin", "right", c1, k2, sizeof(k2));
    EXPECT_STREQ(k1, k2);
    EXPECT_EQ(1, libpwd_user_get_cert_comm(s, "h", "ghost", c1, sizeof(c1), nullptr, msg));
    EXPECT_STREQ("Wrong user or password", msg);
}
