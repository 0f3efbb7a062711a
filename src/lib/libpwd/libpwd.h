// Accounts of the remote file service and the pieces of its login: the
// password digest, the login key over a random challenge, a user store, the
// password check with a per-address lock-out, and a reversible text
// transform.  The digest and the key are what peers speak: an unsalted
// SHA-1 digest and a SHA-1 key; nothing of a password, digest or key is
// ever logged.
#pragma once

#include <cstddef>
#include <cstdint>

// The login key's tag when none is set (5 bytes, shared by client and
// server).
#define LIBPWD_KEY_TAG_DEFAULT "zvlk1"
#define LIBPWD_KEY_TAG_LEN 5
// Size of the message buffers.
#define LIBPWD_MSG_SIZE 4096
// Size of a challenge text with its terminator (256 hex digits).
#define LIBPWD_CERT_SIZE 257
// Size of a key text with its terminator (40 hex digits).
#define LIBPWD_KEY_SIZE 41
// The ten characters names and passwords may not hold.
#define LIBPWD_FORBIDDEN_CHARS ";/\\\"'?:@# "

typedef void (*libpwd_release_fn)(void *value);

struct libpwd_params {
    const char *user;          // first user
    const char *pwd;           // its password
    const char *log_path;      // login log ("" or NULL: none)
    int64_t log_max_size;      // login log size limit
    int fail_count;            // failures before a lock-out; 0: no lock-out
    int lock_minutes;          // 0: 60
    int ip_limit;              // tracked addresses; 0: 10000
    libpwd_release_fn release; // NULL: os_free
};

struct ipcheck;
struct libpwd;

// A user record: the password digest and the caller's value.
struct libpwd_user {
    char *digest;
    void *value;
};

// The login key's tag: replaces the process-wide tag (exactly
// LIBPWD_KEY_TAG_LEN bytes): 0, or -1 (unchanged).  Never logged.
int libpwd_set_key_tag(const char *tag);

// "{SHA}" + base64 of SHA-1 of the password (33 characters); empty for an
// empty or NULL password.  Returns out.
char *libpwd_pwd_digest(const char *pwd, char *out, size_t size);
char *libpwd_pwd_digest_dup(const char *pwd);
// Lower-case hex SHA-1 of tag, user, password and challenge; 0.  size
// below 41 is a hard assertion.
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size);

libpwd *libpwd_init(const libpwd_params *params);
int libpwd_exit(libpwd *store);
// mode 1 adds, 0 modifies: 0, or -1 with msg.
int libpwd_user_set(libpwd *store, int mode, const char *user, const char *pwd, void *value, char *msg);
int libpwd_user_add(libpwd *store, const char *user, const char *pwd, void *value, char *msg);
int libpwd_user_modify(libpwd *store, const char *user, const char *pwd, char *msg);
int libpwd_user_set_value(libpwd *store, const char *user, void *value);
void *libpwd_user_get_value(libpwd *store, const char *user);
int libpwd_user_del(libpwd *store, const char *user);
int libpwd_user_exists(libpwd *store, const char *user);
typedef void (*libpwd_walk_fn)(void *arg, const char *user, void *value);
int libpwd_user_walk(libpwd *store, libpwd_walk_fn fn, void *arg);
// 0 accepted, 1 refused, 2 address locked (msg says for how long).
int libpwd_check_user_pwd(libpwd *store, const char *addr, const char *user, const char *pwd, char *msg);
// A new challenge for a known user (0, its record in *rec), 1 for an
// unknown user, 2 for a locked address (no challenge).  cert_size below
// 257 is a hard assertion.
int libpwd_user_get_cert_comm(libpwd *store, const char *addr, const char *user, char *cert, size_t cert_size,
                              libpwd_user **rec, char *msg);
int libpwd_user_get_cert_key(libpwd *store, const char *addr, const char *user, char *cert, size_t cert_size,
                             char *key, size_t key_size, char *msg);
int libpwd_get_cert_key_pwd(libpwd *store, const char *addr, const char *user, const char *pwd, char *cert,
                            size_t cert_size, char *key, size_t key_size, char *msg);
// 0 accepted, 1 refused.
int libpwd_check_key(libpwd *store, const char *addr, const char *user, const char *key, const char *expected,
                     char *msg);
// RC4 keyed with the key text, then standard base64: 0 or -1.
int libpwd_str_encode(const char *text, const char *key, char *out, size_t size);
int libpwd_str_decode(const char *text, const char *key, char *out, size_t size);

// The login-failure tracker.
ipcheck *ipcheck_init(const libpwd_params *params);
int ipcheck_exit(ipcheck *t);
int ipcheck_check(ipcheck *t, const char *addr, char *msg);
int ipcheck_login_ok(ipcheck *t, const char *addr, const char *user);
int ipcheck_login_fail(ipcheck *t, const char *addr, const char *user);
int ipcheck_prune(ipcheck *t);
// The tracker of a store, and its clock (monotonic milliseconds; NULL
// restores os_mono_ms).
ipcheck *libpwd_get_ipcheck(libpwd *store);
typedef uint64_t (*ipcheck_clock_fn)();
void ipcheck_set_clock(ipcheck *t, ipcheck_clock_fn clock);
