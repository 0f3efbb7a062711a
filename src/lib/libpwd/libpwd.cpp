// Accounts, password digest, login key, lock-out and the text transform.
#include "libpwd/libpwd.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "libpwd/pwd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/hash/rc4.h"
#include "roreri/hash/sha1.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_base64.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_map.h"

// Keeps accounts in memory as password digests, checks logins against them and locks out addresses
// that fail too often. A login either sends a password to libpwd_check_user_pwd, or first gets a
// random certificate, from which libpwd_build_key derives a key that libpwd_check_key compares.
// Both ways ask ipcheck_check about the address first and then report through ipcheck_login_ok or
// ipcheck_login_fail. Accounts and failure records have separate locks, taken one after the other
// and not nested. The text transform at the end stands apart from the accounts.
struct ipcheck {
    void *log;           // login log: not available in this build, always NULL
    str_map *fails;      // address -> fail_entry (owned); NULL: tracking off
    pl_mutex mutex;
    int limit;
    int fail_count;
    int lock_minutes;
    ipcheck_clock_fn clock;
};

// mutex guards users and the records in it. release frees the value attached to a user when the
// account goes; it is os_free unless the parameters name another function.
struct libpwd {
    ipcheck *hipchk;
    str_map *users;  // name -> libpwd_user (freed here)
    pl_mutex mutex;
    libpwd_release_fn release;
};

namespace {

// What is known of one address; times are in milliseconds of the clock behind now_ms.
struct fail_entry {
    uint64_t first_seen;
    // 0 until the first failure, so addresses that were checked but never failed are the first to
    // be pruned.
    uint64_t last_fail;
    // Meaningful only while failures has reached the limit.
    uint64_t locked_until;
    int failures;
};

// Guards g_tag, which is shared by all stores in the process.
pthread_mutex_t g_tag_lock = PTHREAD_MUTEX_INITIALIZER;
char g_tag[LIBPWD_KEY_TAG_LEN + 1] = LIBPWD_KEY_TAG_DEFAULT;

void set_msg(char *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_msg(char *msg, const char *fmt, ...)
{
    // Callers may pass no buffer; one that is passed must hold LIBPWD_MSG_SIZE bytes.
    if (!msg)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, LIBPWD_MSG_SIZE, fmt, ap);
    va_end(ap);
}

const char *text_or_empty(const char *s) { return s ? s : ""; }

bool has_forbidden(const char *s) { return strpbrk(text_or_empty(s), LIBPWD_FORBIDDEN_CHARS) != nullptr; }

// Equal texts, in time that does not depend on where they differ.
bool ct_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    // Different lengths already count as a mismatch, so "ab" and "abc" stay unequal although the
    // compared part agrees. Differences are only ever added to d, and the loop has no early exit.
    unsigned char d = la != lb;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++)
        d |= uint8_t(a[i] ^ b[i]);
    return d == 0;
}

// Frees the record only. The map does not own it, so the caller has to remove the entry or free
// the map as well.
void free_user(libpwd *s, libpwd_user *u)
{
    if (!u)
        return;
    if (u->digest) {
        memset(u->digest, 0, strlen(u->digest));
        os_free(u->digest);
    }
    if (u->value)
        s->release(u->value);
    os_free(u);
}

// The caller holds s->mutex. A null name is looked up as the empty name.
libpwd_user *find_user(libpwd *s, const char *user)
{
    return static_cast<libpwd_user *>(str_map_get(s->users, text_or_empty(user)));
}

uint64_t now_ms(const ipcheck *t) { return t->clock ? t->clock() : os_mono_ms(); }

// Removes every entry with the smallest last-failure time (lock held).
void prune_locked(ipcheck *t)
{
    uint32_t n = t->fails->count;
    if (n == 0)
        return;
    // First pass finds the oldest failure time, the second removes all entries that share it; with
    // times 0, 0 and 500 both zero entries go.
    uint64_t min = UINT64_MAX;
    for (uint32_t i = 0; i < n; i++) {
        auto *e = static_cast<fail_entry *>(str_map_get_val(t->fails, i));
        if (e && e->last_fail < min)
            min = e->last_fail;
    }
    // Going downwards keeps i below the shrinking count without reading it again.
    for (uint32_t i = n; i-- > 0;) {
        auto *e = static_cast<fail_entry *>(str_map_get_val(t->fails, i));
        const char *k = str_map_get_key(t->fails, i);
        if (!e || !k || e->last_fail != min)
            continue;
        // The name is copied so that the key passed to the delete does not belong to the entry
        // being deleted.
        char *key = os_strdup(k);
        if (key) {
            str_map_del(t->fails, key);
            os_free(key);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Digest, key and tag

int libpwd_set_key_tag(const char *tag)
{
    // A tag of any other length is refused and the current one stays in force.
    if (!tag || strlen(tag) != LIBPWD_KEY_TAG_LEN)
        return -1;
    pthread_mutex_lock(&g_tag_lock);
    memcpy(g_tag, tag, LIBPWD_KEY_TAG_LEN + 1);
    pthread_mutex_unlock(&g_tag_lock);
    return 0;
}

// Gives "{SHA}" and the base64 of the password's SHA-1: 20 bytes become 28 characters, 33 with the
// prefix. An empty or null password gives an empty text instead of a hash.
char *libpwd_pwd_digest(const char *pwd, char *out, size_t size)
{
    if (!out || size == 0)
        return out;
    out[0] = '\0';
    if (!pwd || !pwd[0])
        return out;
    uint8_t sha[PL_SHA1_LEN];
    pl_sha1(pwd, strlen(pwd), sha);
    char b64[40];
    if (str_base64_encode(sha, sizeof(sha), b64, sizeof(b64)) > 0)
        snprintf(out, size, "{SHA}%s", b64);
    memset(sha, 0, sizeof(sha));
    return out;
}

// The copy is on the heap and is freed with os_free, as libpwd_user_set does.
char *libpwd_pwd_digest_dup(const char *pwd)
{
    char buf[256];
    return safe_strdup(libpwd_pwd_digest(pwd, buf, sizeof(buf)));
}

// The key is the hex text of SHA-1 over tag, user, pwd and cert, joined in that order without
// separators. Whoever computes the same key needs the same tag and the same form of pwd, either
// plain or digest.
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size)
{
    PL_ASSERT_IMP(PWD_LOG_TAG, out != nullptr && size >= LIBPWD_KEY_SIZE, "expr[%s]: assert failed\n",
                  "ret != FALSE");
    char tag[LIBPWD_KEY_TAG_LEN + 1];
    // Copied under the lock so that the hashing runs without it and a concurrent tag change cannot
    // mix two tags.
    pthread_mutex_lock(&g_tag_lock);
    memcpy(tag, g_tag, sizeof(tag));
    pthread_mutex_unlock(&g_tag_lock);
    str_buf *b = str_buf_new();
    uint8_t sha[PL_SHA1_LEN] = {};
    if (b) {
        str_buf_append(b, tag, LIBPWD_KEY_TAG_LEN);
        str_buf_append_str(b, text_or_empty(user));
        str_buf_append_str(b, text_or_empty(pwd));
        str_buf_append_str(b, text_or_empty(cert));
        pl_sha1(b->data, b->len, sha);
        str_buf_free_wipe(b);
    }
    memset(tag, 0, sizeof(tag));
    str_bin_encode_hex(sha, sizeof(sha), out, size);
    memset(sha, 0, sizeof(sha));
    return b ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Store

libpwd *libpwd_init(const libpwd_params *params)
{
    auto *s = static_cast<libpwd *>(os_malloc0(sizeof(libpwd)));
    PL_ASSERT_IMP(PWD_LOG_TAG, s != nullptr, "expr[%s]: assert failed\n", "ctx!=NULL");
    s->release = params->release ? params->release : os_free;
    s->hipchk = ipcheck_init(params);
    PL_ASSERT_IMP(PWD_LOG_TAG, s->hipchk != nullptr, "expr[%s]: assert failed\n", "ctx->hipchk!=NULL");
    // Created without STR_MAP_VAL_OWN, so the records are freed by free_user and not by the map.
    s->users = str_map_create(STR_MAP_KEY_TEXT);
    s->mutex = mutex_malloc();
    PL_ASSERT_IMP(PWD_LOG_TAG, s->users != nullptr && s->mutex != nullptr, "expr[%s]: assert failed\n",
                  "ctx->users!=NULL");
    char msg[LIBPWD_MSG_SIZE];
    // The first account comes from the parameters. If it is refused, for example for a forbidden
    // character, this is only logged and the store is still returned.
    if (libpwd_user_add(s, params->user, params->pwd, nullptr, msg) != 0)
        PWD_ERR("err: %s\n", msg);
    return s;
}

int libpwd_exit(libpwd *s)
{
    if (!s)
        return 0;
    // The records go before the map that leads to them. No lock is taken, so other threads must be
    // done with the store by now.
    for (uint32_t i = 0; i < s->users->count; i++)
        free_user(s, static_cast<libpwd_user *>(str_map_get_val(s->users, i)));
    str_map_free(s->users);
    ipcheck_exit(s->hipchk);
    mutex_free(s->mutex);
    os_free(s);
    return 0;
}

// Mode 1 adds an account, any other mode changes the password of an existing one. Names and
// passwords are checked before anything is changed, so a refused call leaves the account as it
// was. value is used only when adding.
int libpwd_user_set(libpwd *s, int mode, const char *user, const char *pwd, void *value, char *msg)
{
    user = text_or_empty(user);
    pl_mutex_guard g(s->mutex);
    libpwd_user *u = find_user(s, user);
    if (mode == 1) {
        if (u) {
            set_msg(msg, "User [%s] already exists", user);
            return -1;
        }
        if (has_forbidden(user)) {
            set_msg(msg, "user is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);
            return -1;
        }
    } else if (!u) {
        set_msg(msg, "User [%s] not exists", user);
        return -1;
    }
    if (has_forbidden(pwd)) {
        set_msg(msg, "passwd is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);
        return -1;
    }
    char *digest = libpwd_pwd_digest_dup(pwd);
    if (mode == 1) {
        u = static_cast<libpwd_user *>(os_malloc0(sizeof(libpwd_user)));
        // On failure the record is freed without release, so value remains the caller's.
        if (!u || str_map_add(s->users, user, u) != 0) {
            os_free(u);
            os_free(digest);
            set_msg(msg, "out of memory");
            return -1;
        }
        u->value = value;
    } else if (u->digest) {
        memset(u->digest, 0, strlen(u->digest));
        os_free(u->digest);
    }
    u->digest = digest;
    return 0;
}

int libpwd_user_add(libpwd *s, const char *user, const char *pwd, void *value, char *msg)
{
    return libpwd_user_set(s, 1, user, pwd, value, msg);
}

int libpwd_user_modify(libpwd *s, const char *user, const char *pwd, char *msg)
{
    return libpwd_user_set(s, 0, user, pwd, nullptr, msg);
}

// Only the pointer is stored; the value held when the account is removed is the one passed to
// release.
int libpwd_user_set_value(libpwd *s, const char *user, void *value)
{
    pl_mutex_guard g(s->mutex);
    libpwd_user *u = find_user(s, user);
    if (!u)
        return -1;
    u->value = value;
    return 0;
}

// The store keeps ownership, so the pointer is good only while the account keeps this value. Null
// means no such user or no value.
void *libpwd_user_get_value(libpwd *s, const char *user)
{
    pl_mutex_guard g(s->mutex);
    libpwd_user *u = find_user(s, user);
    return u ? u->value : nullptr;
}

int libpwd_user_del(libpwd *s, const char *user)
{
    pl_mutex_guard g(s->mutex);
    libpwd_user *u = find_user(s, user);
    if (!u)
        return -1;
    // Unlinked first, so the map never holds a pointer to a freed record.
    str_map_del(s->users, text_or_empty(user));
    free_user(s, u);
    return 0;
}

int libpwd_user_exists(libpwd *s, const char *user)
{
    pl_mutex_guard g(s->mutex);
    return find_user(s, user) != nullptr;
}

// fn runs with the store locked, so other threads' account calls wait until the walk ends.
int libpwd_user_walk(libpwd *s, libpwd_walk_fn fn, void *arg)
{
    pl_mutex_guard g(s->mutex);
    for (uint32_t i = 0; i < s->users->count; i++) {
        auto *u = static_cast<libpwd_user *>(str_map_get_val(s->users, i));
        fn(arg, str_map_get_key(s->users, i), u ? u->value : nullptr);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Logins

int libpwd_check_user_pwd(libpwd *s, const char *addr, const char *user, const char *pwd, char *msg)
{
    addr = text_or_empty(addr);
    user = text_or_empty(user);
    pwd = text_or_empty(pwd);
    // Comes before the password is looked at: while an address is locked, even the right password
    // gets 2.
    int r = ipcheck_check(s->hipchk, addr, msg);
    if (r != 0) {
        PWD_WARN("ip=[%s] user=[%s] err: %s\n", addr, user, msg ? msg : "");
        return r;
    }
    // known only selects the log line and the ":" case below; the caller gets the same message for
    // a wrong name and a wrong password.
    bool known = false, ok = false;
    {
        pl_mutex_guard g(s->mutex);
        libpwd_user *u = find_user(s, user);
        if (u) {
            known = true;
            char dig[64];
            libpwd_pwd_digest(pwd, dig, sizeof(dig));
            // a client may send the stored digest itself
            bool as_text = ct_equal(u->digest, pwd);
            // Both comparisons are finished before they are combined, so a match on the first does
            // not skip the second.
            bool as_digest = ct_equal(u->digest, dig);
            ok = as_text || as_digest;
            memset(dig, 0, sizeof(dig));
        }
    }
    if (ok) {
        ipcheck_login_ok(s->hipchk, addr, user);
        PWD_DBG("ip=[%s] user=[%s] login_ok\n", addr, user);
        return 0;
    }
    set_msg(msg, "Wrong user or password");
    if (known) {
        PWD_WARN("ip=[%s] user=[%s] err: wrong pwd\n", addr, user);
    } else {
        // An unknown user ":" is turned away without a log line and without counting as a failure
        // of the address.
        if (strcmp(user, ":") == 0)
            return 1;
        PWD_WARN("ip=[%s] user=[%s] err: user does not exist\n", addr, user);
    }
    ipcheck_login_fail(s->hipchk, addr, user);
    return 1;
}

// Shared first half of the key login: checks the address and the user, then writes a fresh
// certificate of 128 random bytes as 256 hex digits. Returns 0, 1 for an unknown user, 2 for a
// locked address, -1 without random data.
int libpwd_user_get_cert_comm(libpwd *s, const char *addr, const char *user, char *cert, size_t cert_size,
                              libpwd_user **rec, char *msg)
{
    addr = text_or_empty(addr);
    user = text_or_empty(user);
    // a locked address gets no challenge
    int r = ipcheck_check(s->hipchk, addr, msg);
    if (r != 0) {
        PWD_WARN("ip=[%s] user=[%s] err: %s\n", addr, user, msg ? msg : "");
        return r;
    }
    libpwd_user *u;
    {
        pl_mutex_guard g(s->mutex);
        u = find_user(s, user);
    }
    if (!u) {
        PWD_WARN("ip=[%s] wrong user [%s]\n", addr, user);
        set_msg(msg, "Wrong user or password");
        // Asking for a certificate under an unknown name counts towards the lock just as a wrong
        // password does.
        ipcheck_login_fail(s->hipchk, addr, user);
        return 1;
    }
    PL_ASSERT_IMP(PWD_LOG_TAG, cert != nullptr && cert_size >= LIBPWD_CERT_SIZE, "expr[%s]: assert failed\n",
                  "ret != FALSE");
    uint8_t rnd[128];
    if (memory_random_srand(rnd, sizeof(rnd)) != int64_t(sizeof(rnd))) {
        set_msg(msg, "no random source");
        return -1;
    }
    str_bin_encode_hex(rnd, sizeof(rnd), cert, cert_size);
    memset(rnd, 0, sizeof(rnd));
    if (rec)
        *rec = u;
    return 0;
}

// Builds the key from the stored digest, so the other side has to hash the "{SHA}" text and not
// the plain password.
int libpwd_user_get_cert_key(libpwd *s, const char *addr, const char *user, char *cert, size_t cert_size, char *key,
                             size_t key_size, char *msg)
{
    libpwd_user *u = nullptr;
    int r = libpwd_user_get_cert_comm(s, addr, user, cert, cert_size, &u, msg);
    if (r == 0) {
        pl_mutex_guard g(s->mutex);
        libpwd_build_key(user, u->digest, cert, key, key_size);
    }
    return r;
}

// Uses the given pwd in place of the stored digest. The user must still be in the store, and the
// key equals that of libpwd_user_get_cert_key only if pwd is the digest text.
int libpwd_get_cert_key_pwd(libpwd *s, const char *addr, const char *user, const char *pwd, char *cert,
                            size_t cert_size, char *key, size_t key_size, char *msg)
{
    int r = libpwd_user_get_cert_comm(s, addr, user, cert, cert_size, nullptr, msg);
    if (r == 0)
        libpwd_build_key(user, pwd, cert, key, key_size);
    return r;
}

// Second half of the key login. It compares the texts and updates the address's failure record;
// the lock itself is applied earlier, when the certificate is requested.
int libpwd_check_key(libpwd *s, const char *addr, const char *user, const char *key, const char *expected, char *msg)
{
    addr = text_or_empty(addr);
    if (ct_equal(text_or_empty(key), text_or_empty(expected))) {
        PWD_DBG("ip=[%s] key=[%s] login_ok\n", addr, "");
        ipcheck_login_ok(s->hipchk, addr, user);
        return 0;
    }
    PWD_WARN("ip=[%s] wrong key [%s]\n", addr, "");
    set_msg(msg, "Wrong user or password");
    ipcheck_login_fail(s->hipchk, addr, user);
    return 1;
}

// ---------------------------------------------------------------------------
// Text transform

int libpwd_str_encode(const char *text, const char *key, char *out, size_t size)
{
    text = text_or_empty(text);
    key = text_or_empty(key);
    size_t n = strlen(text);
    // One byte more than the text, so an empty text still asks for a real block.
    auto *tmp = static_cast<uint8_t *>(os_malloc(n + 1));
    if (!tmp)
        return -1;
    pl_rc4_ctx rc4;
    pl_rc4_set_key(&rc4, key, strlen(key));
    pl_rc4_crypt(&rc4, text, tmp, n);
    // RC4 output can contain zero bytes, so it is carried as base64; 5 characters of text become
    // 8.
    int r = str_base64_encode(tmp, n, out, size) < 0 ? -1 : 0;
    memset(tmp, 0, n + 1);
    memset(&rc4, 0, sizeof(rc4));
    os_free(tmp);
    return r;
}

int libpwd_str_decode(const char *text, const char *key, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    int n = str_base64_decode(text_or_empty(text), out, size);
    // Needs room for the terminator as well: 5 decoded bytes require a size of at least 6. A
    // result of 0 bytes is an error too.
    if (n <= 0 || size_t(n) >= size)
        return -1;
    out[n] = '\0';
    key = text_or_empty(key);
    pl_rc4_ctx rc4;
    pl_rc4_set_key(&rc4, key, strlen(key));
    // RC4 is its own inverse and keeps the length, so it can run in place and the terminator at
    // out[n] is not touched.
    pl_rc4_crypt(&rc4, out, out, size_t(n));
    memset(&rc4, 0, sizeof(rc4));
    return 0;
}

// ---------------------------------------------------------------------------
// Lock-out

ipcheck *ipcheck_init(const libpwd_params *params)
{
    auto *t = static_cast<ipcheck *>(os_malloc0(sizeof(ipcheck)));
    if (!t)
        return nullptr;
    if (params->log_path && params->log_path[0])
        PWD_WARN("login log [%s] is not available in this build: no login lines are written\n", params->log_path);
    t->fail_count = params->fail_count;
    // With a limit of 0 neither map nor mutex is made, and the null map makes the other lock-out
    // calls return at once.
    if (t->fail_count != 0) {
        // The map owns the entries, so deleting an address or freeing the map frees its record
        // too.
        t->fails = str_map_create(STR_MAP_KEY_TEXT | STR_MAP_VAL_OWN);
        t->mutex = mutex_malloc();
        if (!t->fails || !t->mutex) {
            str_map_free(t->fails);
            mutex_free(t->mutex);
            os_free(t);
            return nullptr;
        }
        // Zero in the parameters selects the defaults: 60 minutes and 10000 addresses.
        t->lock_minutes = params->lock_minutes ? params->lock_minutes : 60;
        t->limit = params->ip_limit ? params->ip_limit : 10000;
    } else {
        PWD_WARN("login_fail_count=0 stop ipcheck!\n");
    }
    return t;
}

int ipcheck_exit(ipcheck *t)
{
    if (!t)
        return 0;
    str_map_free(t->fails);
    if (t->mutex)
        mutex_free(t->mutex);
    os_free(t);
    return 0;
}

// Returns 0 when the address may try, 2 while it is locked. It also creates the record in which
// ipcheck_login_fail counts, so it has to run before each login attempt.
int ipcheck_check(ipcheck *t, const char *addr, char *msg)
{
    if (!t || !t->fails)
        return 0;
    addr = text_or_empty(addr);
    pl_mutex_guard g(t->mutex);
    auto *e = static_cast<fail_entry *>(str_map_get(t->fails, addr));
    uint64_t now = now_ms(t);
    if (e) {
        if (e->failures < t->fail_count)
            return 0;
        // With a 60-minute lock set at 1000000 ms, locked_until is 4600000; a check at 4510000
        // reports 1.50 minutes, and one at exactly 4600000 passes.
        if (now < e->locked_until) {
            set_msg(msg, "Login failed %d times, Please try again in %0.2f minutes", e->failures,
                    double(e->locked_until - now) / 60000.0);
            return 2;
        }
        // After the lock has run out the count starts again, so it takes the full number of
        // failures to lock the address once more.
        e->failures = 0;
        return 0;
    }
    // Makes room before a new address is added; those with the oldest failure time go.
    if (t->fails->count >= uint32_t(t->limit))
        prune_locked(t);
    e = static_cast<fail_entry *>(os_malloc0(sizeof(fail_entry)));
    if (!e)
        return 0;
    e->first_seen = now;
    if (str_map_add(t->fails, addr, e) != 0)
        os_free(e);
    return 0;
}

int ipcheck_login_ok(ipcheck *t, const char *addr, const char *user)
{
    (void)user;
    if (!t || !t->fails)
        return 0;
    pl_mutex_guard g(t->mutex);
    // A success drops the whole record, earlier failures included; the next check starts a new
    // one.
    str_map_del(t->fails, text_or_empty(addr));
    return 0;
}

int ipcheck_login_fail(ipcheck *t, const char *addr, const char *user)
{
    (void)user;
    if (!t || !t->fails)
        return 0;
    pl_mutex_guard g(t->mutex);
    auto *e = static_cast<fail_entry *>(str_map_get(t->fails, text_or_empty(addr)));
    // The record may be gone, for instance when another address's check pruned it in the meantime;
    // the failure is then not counted.
    if (!e)
        return 0;
    uint64_t now = now_ms(t);
    e->last_fail = now;
    e->failures++;
    // With a limit of 3 the third failure sets the lock, and any later one that still gets here
    // moves its end further out.
    if (e->failures >= t->fail_count)
        e->locked_until = now + uint64_t(t->lock_minutes) * 60000u;
    return 0;
}

int ipcheck_prune(ipcheck *t)
{
    if (!t || !t->fails)
        return 0;
    // Takes the lock that prune_locked expects; ipcheck_check holds it already and calls
    // prune_locked directly.
    pl_mutex_guard g(t->mutex);
    prune_locked(t);
    return 0;
}

// The result belongs to the store and is freed by libpwd_exit.
ipcheck *libpwd_get_ipcheck(libpwd *s) { return s ? s->hipchk : nullptr; }

// Null brings back os_mono_ms. The field is written without the lock, and times already recorded
// are not converted, so set the clock before logins begin.
void ipcheck_set_clock(ipcheck *t, ipcheck_clock_fn clock)
{
    if (t)
        t->clock = clock;
}
