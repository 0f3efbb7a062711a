// Client settings: configuration directory, [conf] values and time-outs,
// session URLs, path resolving and session editing.
#include "libzvcli/conf_client.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "libconf/conf.h"
#include "libzvcli/zvcli_log.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/string/str_vector.h"

namespace {

// Written by the directory set-up, read by every other function.
char g_ini_path[CONF_CLIENT_PATH_SIZE];
char g_proxy_path[CONF_CLIENT_PATH_SIZE];

constexpr const char *k_conf_sec = "conf";
// This name is read here but not set; the set-up functions publish the next two in the
// environment, and conf_client_get_str reads k_env_cache back.
constexpr const char *k_env_conf_dir = "ZV_ENV_CONF_DIR";
constexpr const char *k_env_proxy = "ZV_PROXY_FILE";
constexpr const char *k_env_cache = "ZV_CACHE";
// Passed as the default to conf_get_str, so an absent key can be told from one stored with an
// empty value; it must stay a text no session would store as its prot or ip.
constexpr const char *k_missing = "error_val!!!";
constexpr const char *k_bad_cred = "user or password holds a character that cannot be used in a URL";

struct timeout_def {
    int def;
    const char *name;
};
// One table serves conf_client_get_int and conf_client_set_url_timeouts. Each name is both the
// [conf] key and the URL query key, so an entry added here takes effect in both places.
constexpr timeout_def k_timeouts[] = {{6, "connect_timeout"}, {15, "read_timeout"}, {8, "write_timeout"}};

// The display form of a path for logs and error texts.
struct masked {
    explicit masked(const char *path) { os_path_log(path, buf); }
    // The pointer lives as long as the object. A temporary such as masked(path).c_str() lasts
    // until the end of the full logging call, but its pointer must not be kept after that
    // statement.
    const char *c_str() const { return buf; }
    char buf[URL_BUF_SIZE];
};

// The client file, or NULL when no directory is settled or it cannot be
// opened (created when create is set).
conf_ctx *open_ini(bool create)
{
    // An empty path means the set-up has not settled a directory yet. A non-null result belongs to
    // the caller, who must pass it to conf_close.
    if (g_ini_path[0] == '\0')
        return nullptr;
    return create ? conf_load_create(g_ini_path) : conf_load(g_ini_path);
}

// Saves the client file and keeps it private: it holds passwords in clear.
int save_ini(conf_ctx *cf) { return conf_client_save_private(cf, g_ini_path); }

// "session/<name>" into sec (size bytes): false when it does not fit.
bool session_section(const char *name, char *sec, size_t size)
{
    int n = str_sprintf_s(sec, size, "session/%s", name != nullptr ? name : "");
    // Both a negative result and a length of size or more count as not fitting, so a shortened
    // name cannot address some other session's section.
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int conf_client_save_private(conf_ctx *cf, const char *path)
{
    if (conf_save(cf) != 0) {
        ZVCLI_ERR("conf_save [%s] failed\n", masked(path).c_str());
        return -1;
    }
    struct stat st;
    // The mode is looked at after the save, when the file exists. The mask 07777 drops the file
    // type but keeps the setuid, setgid and sticky bits: a regular file at 0644 is changed to
    // 0600, one already at 0600 is left alone, and anything that is not a regular file is not
    // touched.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        os_chmod(path, 0600);
    return 0;
}

int conf_client_get_ca_path(char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    const char *env = os_getenv("ZV_CA_FILE");
    // A set ZV_CA_FILE is final: when it does not fit, the call fails instead of quietly going on
    // to another set of certificates.
    if (env != nullptr && env[0] != '\0')
        return str_safecopy(out, size, env) == 0 ? 0 : -1;
    conf_client_get_str("ca_file", out, size);
    if (out[0] != '\0')
        return 0;
    return str_safecopy(out, size, CONF_CLIENT_CA_BUNDLE) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Configuration directory

const char *conf_client_get_ini_path() { return g_ini_path; }
const char *conf_client_get_proxy_path() { return g_proxy_path; }

int conf_client_try_dir(const char *dir)
{
    if (dir == nullptr || dir[0] == '\0')
        return -1;
    char ini[CONF_CLIENT_PATH_SIZE];
    ini[0] = '\0';
    path_join(ini, sizeof(ini), dir, CONF_CLIENT_INI_NAME);
    // ini was emptied before the join, so a join that leaves no text is caught here together with
    // a missing file, before any process-wide path has changed.
    if (ini[0] == '\0' || os_is_file(ini) != 1)
        return -1;
    // Settle only a directory that holds the file, so that a failed try
    // never leaves a path behind that later reads would take as found.
    str_safecopy(g_ini_path, sizeof(g_ini_path), ini);
    g_proxy_path[0] = '\0';
    path_join(g_proxy_path, sizeof(g_proxy_path), dir, CONF_CLIENT_PROXY_NAME);
    os_setenv(k_env_proxy, g_proxy_path, 1);
    char cache[CONF_CLIENT_PATH_SIZE];
    // This must come after g_ini_path is set, because conf_client_get_str opens the file through
    // that path.
    conf_client_get_str("cache_dir", cache, sizeof(cache));
    if (cache[0] != '\0')
        os_setenv(k_env_cache, cache, 1);
    return 0;
}

int conf_client_find_path()
{
    // A settled path ends the search at once, so repeated calls are cheap and a directory given to
    // zv_conf_set_path is kept.
    if (g_ini_path[0] != '\0')
        return 0;
    const char *env = os_getenv(k_env_conf_dir);
    // A directory named in the environment but lacking the client file does not end the search;
    // the working directory and then the program's directory are still tried. zv_conf_set_path
    // differs: it takes the environment's directory without that test.
    if (env != nullptr && env[0] != '\0' && conf_client_try_dir(env) == 0)
        return 0;
    char dir[CONF_CLIENT_PATH_SIZE];
    if (os_getcwd(dir, sizeof(dir)) != nullptr && conf_client_try_dir(dir) == 0)
        return 0;
    if (os_exe_get_dir(dir, sizeof(dir)) == 0 && conf_client_try_dir(dir) == 0)
        return 0;
    g_ini_path[0] = '\0';
    return -1;
}

namespace {

// dir, a backslash and name in unix form into out (CONF_CLIENT_PATH_SIZE).
void dir_file(char *out, const char *dir, const char *name)
{
    str_sprintf_s(out, CONF_CLIENT_PATH_SIZE, "%s\\%s", dir, name);
    path_to_unix(out);
}

}  // namespace

int zv_conf_set_path(const char *path)
{
    const char *dir = path != nullptr ? path : "";
    const char *env = os_getenv(k_env_conf_dir);
    if (env != nullptr && env[0] != '\0') {
        dir = env;
        ZVCLI_DBG("use env_conf_dir=[%s]\n", masked(env).c_str());
    }
    ZVCLI_VERB("path=[%s] epath=[%s]\n", masked(path).c_str(), masked(dir).c_str());
    char ini[CONF_CLIENT_PATH_SIZE];
    dir_file(ini, dir, "zvdk-gui-user.ini");
    // The first file name wins only when that file exists. Otherwise the usual name is taken
    // whether or not it exists, which lets a later open_ini(true) create it in this directory.
    if (os_is_file(ini) != 1)
        dir_file(ini, dir, CONF_CLIENT_INI_NAME);
    str_safecopy(g_ini_path, sizeof(g_ini_path), ini);
    dir_file(g_proxy_path, dir, CONF_CLIENT_PROXY_NAME);
    os_setenv(k_env_proxy, g_proxy_path, 1);
    char cache[CONF_CLIENT_PATH_SIZE];
    // The lookup goes through g_ini_path, so the path has to be stored before this call.
    conf_client_get_str("cache_dir", cache, sizeof(cache));
    os_setenv(k_env_cache, cache, 1);
    ZVCLI_VERB("conf_client=[%s] conf_proxy=[%s]\n", masked(g_ini_path).c_str(), masked(g_proxy_path).c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// Section [conf]

int conf_client_get_str(const char *name, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    if (name == nullptr)
        return 0;
    // ZV_CACHE wins as soon as it is set, even to an empty text; the file is asked only while the
    // variable is unset. This branch returns before path_to_unix, so the variable's text is copied
    // as it stands.
    if (strcmp(name, "cache_dir") == 0) {
        const char *cache = os_getenv(k_env_cache);
        if (cache != nullptr) {
            str_safecopy(out, size, cache);
            return 0;
        }
    }
    conf_ctx *cf = open_ini(false);
    if (cf != nullptr) {
        const char *v = conf_get_str(cf, k_conf_sec, name, "");
        // Copied before conf_close, so nothing depends on v outliving cf. With no file or no such
        // key, out keeps the empty text set above.
        if (v != nullptr)
            str_safecopy(out, size, v);
        conf_close(cf);
    }
    // Applied to whatever was read, not just to keys that hold paths.
    path_to_unix(out);
    return 0;
}

// The name is matched against k_timeouts before the file is opened, so an unknown name costs no
// file access. A missing file or key gives the table's default, for example 15 for read_timeout.
int conf_client_get_int(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const timeout_def &t : k_timeouts) {
        if (strcmp(t.name, name) != 0)
            continue;
        conf_ctx *cf = open_ini(false);
        if (cf == nullptr)
            return t.def;
        int v = conf_get_int(cf, k_conf_sec, name, t.def);
        conf_close(cf);
        return v;
    }
    return 0;
}

namespace {

// Opens or creates the client file, lets set write one [conf] value, saves.
template <class F> int conf_set_one(F set)
{
    conf_ctx *cf = open_ini(true);
    if (cf == nullptr) {
        ZVCLI_ERR("conf_create_load [%s] fail\n", masked(g_ini_path).c_str());
        return -1;
    }
    // When set fails the file is not saved and keeps its old content; the context is closed on
    // either path.
    int r = set(cf) == 0 ? save_ini(cf) : -1;
    conf_close(cf);
    return r;
}

}  // namespace

int zv_conf_set_int(const char *name, int value)
{
    if (name == nullptr)
        return -1;
    return conf_set_one([&](conf_ctx *cf) { return conf_set_int(cf, k_conf_sec, name, value); });
}

int zv_conf_set_str(const char *name, const char *text)
{
    if (name == nullptr || text == nullptr)
        return -1;
    // conf_client_get_str prefers the variable to the file, so without this step an old ZV_CACHE
    // would hide the new value. The variable stays changed even if the save below fails.
    if (strcmp(name, "cache_dir") == 0)
        os_setenv(k_env_cache, text, 1);
    return conf_set_one([&](conf_ctx *cf) { return conf_set_str(cf, k_conf_sec, name, text); });
}

int conf_client_set_url_timeouts(char *url)
{
    if (url == nullptr)
        return 0;
    // A file that cannot be opened is no error here: the defaults are used. It is opened once for
    // the whole table instead of once per key.
    conf_ctx *cf = open_ini(false);
    for (const timeout_def &t : k_timeouts) {
        int v = cf != nullptr ? conf_get_int(cf, k_conf_sec, t.name, t.def) : t.def;
        // A value already in the URL is kept. With no file, a URL holding read_timeout=60 keeps 60
        // and gains connect_timeout=6 and write_timeout=8.
        url_set_query_int(url, t.name, v, URL_QUERY_SET_NOT_EXIST);
    }
    if (cf != nullptr)
        conf_close(cf);
    return 0;
}

// ---------------------------------------------------------------------------
// Sessions and their URLs

int conf_client_get_info(const char *name, conf_client_info *rec, pl_err *errp)
{
    if (rec == nullptr)
        return -1;
    // Cleared before anything can fail, so after an error the caller finds zeros and empty texts,
    // not leftovers, in the fields that were not reached.
    memset(rec, 0, sizeof(*rec));
    if (name == nullptr)
        name = "";
    conf_ctx *cf = open_ini(false);
    if (cf == nullptr) {
        ERRP_SET(errp, -1, "conf_load [%s] failed", masked(g_ini_path).c_str());
        return -1;
    }
    str_safecopy(rec->name, sizeof(rec->name), name);
    char sec[URL_BUF_SIZE];
    const char *prot = k_missing;
    // A name too long for sec leaves prot at the marker and is reported below as a session that
    // does not exist.
    if (session_section(name, sec, sizeof(sec)))
        prot = conf_get_str(cf, sec, "prot", k_missing);
    int r = 0;
    if (prot == nullptr || strcmp(prot, k_missing) == 0) {
        ERRP_SET(errp, -1, "'%s' does not exist", name);
        r = -1;
    } else if (strcmp(prot, "zvp") == 0) {
        rec->prot = CONF_CLIENT_PROT_ZVP;
        const char *ip = conf_get_str(cf, sec, "ip", k_missing);
        // Only an absent ip is refused; an ip stored as an empty text passes.
        if (ip == nullptr || strcmp(ip, k_missing) == 0) {
            ERRP_SET(errp, -1, "Failed to get ip");
            r = -1;
        } else {
            // Copies one text field with its default. The field sizes matter: fmod has 4 bytes,
            // which hold "644" and its terminator, while "0644" needs 5 and leaves the field
            // empty.
            auto text = [&](char *field, size_t size, const char *key, const char *def) {
                const char *v = conf_get_str(cf, sec, key, def);
                str_safecopy(field, size, v != nullptr ? v : def);
            };
            str_safecopy(rec->ip, sizeof(rec->ip), ip);
            rec->use_ssl = static_cast<uint8_t>(conf_get_int(cf, sec, "use_ssl", 0));
            text(rec->port, sizeof(rec->port), "port", "");
            text(rec->user, sizeof(rec->user), "user", "");
            text(rec->pwd, sizeof(rec->pwd), "pwd", "");
            text(rec->bs, sizeof(rec->bs), "bs", "2M");
            text(rec->fmod, sizeof(rec->fmod), "fmod", "644");
            text(rec->dmod, sizeof(rec->dmod), "dmod", "755");
            text(rec->proxy, sizeof(rec->proxy), "proxy", "");
        }
    } else if (strcmp(prot, "net") == 0) {
        rec->prot = CONF_CLIENT_PROT_NET;
    } else if (strcmp(prot, "loc") == 0) {
        rec->prot = CONF_CLIENT_PROT_LOC;
    } else {
        ERRP_SET(errp, -1, "Unsupported protocol [%s]", prot);
        r = -1;
    }
    // The single close for all branches, placed after the last use of prot and ip, which came from
    // cf.
    conf_close(cf);
    return r;
}

int conf_client_cred_is_bad(const char *user, const char *pwd)
{
    // The URL parser ends the authority at the first '/', '?' or '#' (a
    // backslash becomes '/'), takes the last '@' and splits the user at the
    // first ':'.  A password may therefore hold '@' and ':', a user neither.
    if (user != nullptr && strpbrk(user, ":@/\\?#") != nullptr)
        return 1;
    // '@' and ':' are missing from this set on purpose of the rule above: user "bob" with password
    // "p@s:1" gives "bob:p@s:1@host", where the last '@' and the first ':' still split it
    // correctly. A user "a@b" is refused.
    if (pwd != nullptr && strpbrk(pwd, "/\\?#") != nullptr)
        return 1;
    return 0;
}

int conf_client_info_to_url(const conf_client_info *rec, char *out, size_t size)
{
    if (rec == nullptr || out == nullptr || size == 0)
        return -1;
    // The URL is built here and copied to out as the last step, so every failure leaves out
    // unchanged.
    char url[URL_BUF_SIZE];
    url[0] = '\0';
    if (rec->prot == CONF_CLIENT_PROT_ZVP) {
        if (conf_client_cred_is_bad(rec->user, rec->pwd))
            return -1;
        // ok latches: after one append fails, cat skips the rest, and a single test at the end of
        // the branch catches a URL that did not fit.
        bool ok = str_safecopy(url, sizeof(url), rec->use_ssl != 0 ? "zvps://" : "zvp://") == 0;
        auto cat = [&](const char *text) { ok = ok && str_safecat(url, sizeof(url), text) == 0; };
        if (rec->user[0] != '\0') {
            cat(rec->user);
            // The password is added only inside the user's branch, so a record with a password but
            // no user gives a URL without credentials.
            if (rec->pwd[0] != '\0') {
                cat(":");
                cat(rec->pwd);
            }
            cat("@");
        }
        char host[URL_PART_SIZE];
        str_safecopy(host, sizeof(host), rec->ip);
        for (char *p = host; *p; p++) {
            // Undoes the stored form of an IPv6 address: "fe80__1" becomes "fe80::1".
            if (*p == '_')
                *p = ':';
        }
        // The brackets keep the address's colons apart from the one before the port, as in
        // "[fe80::1]:8000".
        if (strchr(host, ':') != nullptr) {
            cat("[");
            cat(host);
            cat("]");
        } else {
            cat(host);
        }
        // A symbolic default port that matches the scheme is left out of the URL, which then names
        // no port. Any other non-empty text is appended as it is, so "8000" gives ":8000".
        bool def_port = (strcmp(rec->port, "ZVPS_DEF_PORT") == 0 && rec->use_ssl == 1) ||
                        (strcmp(rec->port, "ZVP_DEF_PORT") == 0 && rec->use_ssl == 0);
        if (rec->port[0] != '\0' && !def_port) {
            cat(":");
            cat(rec->port);
        }
        if (ok && rec->proxy[0] != '\0')
            ok = url_add_query(url, "proxy", rec->proxy) == 0;
        if (!ok)
            return -1;
    } else if (rec->prot == CONF_CLIENT_PROT_NET) {
        int n = str_sprintf_s(url, sizeof(url), "net://%s", rec->name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(url))
            return -1;
    } else if (rec->prot == CONF_CLIENT_PROT_LOC) {
        str_safecopy(url, sizeof(url), "loc://");
    } else {
        return -1;
    }
    // The terminator needs a byte too: a size of 10 takes at most 9 characters.
    if (strlen(url) >= size)
        return -1;
    str_safecopy(out, size, url);
    return 0;
}

int conf_client_session_url(const char *name, char *out, pl_err *errp)
{
    if (out == nullptr)
        return -1;
    conf_client_info rec;
    int r = conf_client_get_info(name, &rec, errp);
    // conf_client_info_to_url refuses these credentials as well, but with the same -1 as for a URL
    // that is too long. Testing first gives the caller the right error text.
    if (r == 0 && rec.prot == CONF_CLIENT_PROT_ZVP && conf_client_cred_is_bad(rec.user, rec.pwd)) {
        ERRP_SET(errp, -1, "%s", k_bad_cred);
        r = -1;
    }
    if (r == 0 && conf_client_info_to_url(&rec, out, URL_BUF_SIZE) != 0) {
        ERRP_SET(errp, -1, "'%s' does not fit in a URL", name);
        r = -1;
    }
    // rec holds the password in clear. A plain memset just before the return could be dropped by
    // the compiler as a dead store. This is reached on success and on failure, so keep early
    // returns out of the code above.
    explicit_bzero(&rec, sizeof(rec));
    return r;
}

int conf_client_name_to_url(const char *name, char *out, pl_err *errp)
{
    if (out == nullptr)
        return -1;
    if (name == nullptr || name[0] == '\0') {
        out[0] = '\0';
        return 0;
    }
    return conf_client_session_url(name, out, errp);
}

// ---------------------------------------------------------------------------
// Resolving

int conf_client_resolve_path(const char *path, char *out, pl_err *errp)
{
    if (out == nullptr)
        return -1;
    // Every open resolves its path, also the nested ones on worker threads
    // with small stacks: the texts live on the heap.
    struct texts {
        char work[URL_BUF_SIZE];
        char name[URL_BUF_SIZE];
        char rest[URL_BUF_SIZE];
    };
    os_heap_rec<texts> t;
    if (!t.p) {
        ERRP_SET(errp, -8, "Memory allocation failed.");
        return -1;
    }
    char *work = t->work;
    // A path cut short would name another file: refuse it.
    if (path != nullptr && strlen(path) >= sizeof(t->work)) {
        ERRP_SET(errp, -1, "path too long");
        return -1;
    }
    if (path != nullptr)
        str_safecopy(work, sizeof(t->work), path);
    url_normalize(work);
    // A failed session lookup leaves its out argument untouched, so emptying it here keeps the
    // caller from seeing old text after such a failure.
    out[0] = '\0';
    if (strncmp(work, "///", 3) != 0) {
        str_safecopy(out, URL_BUF_SIZE, work);
        url_normalize(out);
        return 0;
    }
    char *name = t->name;
    char *rest = t->rest;
    url_split_name(work, name, rest, 1);
    if (conf_client_name_to_url(name, out, errp) != 0)
        return -1;
    // A local session has no host to address: with the base emptied, the path and query of the
    // rest make up the whole result.
    if (strncasecmp(out, "loc://", 6) == 0)
        out[0] = '\0';
    bool ok = true;
    // The query is cut off rest first, since the session's URL may already carry one, such as its
    // proxy key. For "///s1/dir/f?bs=1M" the text "bs=1M" is merged into that query, and rest goes
    // to url_add_path without it.
    char *q = strchr(rest, '?');
    if (q != nullptr) {
        *q = '\0';
        ok = url_add_query_str(out, q + 1) == 0;
    }
    // Without its path the URL would name the session's root: fail instead.
    if (!ok || url_add_path(out, rest) != 0) {
        out[0] = '\0';
        ERRP_SET(errp, -1, "path too long");
        return -1;
    }
    url_normalize(out);
    return 0;
}

int conf_client_resolve_inplace(char *buf, pl_err *errp)
{
    if (buf == nullptr)
        return -1;
    // conf_client_resolve_path empties its output before it can still fail, so it must not write
    // to buf directly; buf is replaced only after success.
    char out[URL_BUF_SIZE];
    int r = conf_client_resolve_path(buf, out, errp);
    if (r == 0)
        str_safecopy(buf, URL_BUF_SIZE, out);
    return r;
}

// ---------------------------------------------------------------------------
// Session editing

int conf_client_set_info(const conf_client_info *rec)
{
    if (rec == nullptr)
        return -1;
    conf_ctx *cf = open_ini(true);
    if (cf == nullptr) {
        ZVCLI_ERR("conf_load %s failed\n", masked(g_ini_path).c_str());
        return -1;
    }
    char sec[URL_BUF_SIZE];
    int r = session_section(rec->name, sec, sizeof(sec)) ? 0 : -1;
    if (r == 0 && rec->prot == CONF_CLIENT_PROT_ZVP) {
        // The keys must match those conf_client_get_info reads; a new field has to be added in
        // both places. The entries point into rec and are used before it goes away.
        const char *const texts[][2] = {{"ip", rec->ip},     {"port", rec->port}, {"user", rec->user},
                                        {"pwd", rec->pwd},   {"bs", rec->bs},     {"fmod", rec->fmod},
                                        {"dmod", rec->dmod}, {"proxy", rec->proxy}};
        // The results are gathered with |=, so one failing write makes r non-zero while the
        // remaining keys are still written.
        r |= conf_set_str(cf, sec, "prot", "zvp");
        r |= conf_set_int(cf, sec, "use_ssl", rec->use_ssl);
        for (const auto &kv : texts)
            r |= conf_set_str(cf, sec, kv[0], kv[1]);
    } else if (r == 0 && rec->prot == CONF_CLIENT_PROT_NET) {
        r = conf_set_str(cf, sec, "prot", "net");
    } else if (r == 0) {
        ZVCLI_ERR("cc->prot=%d error\n", rec->prot);
    }
    if (save_ini(cf) != 0 || r != 0)
        r = -1;
    conf_close(cf);
    return r;
}

int conf_client_is_exist(const char *name)
{
    // Opening with create set means that asking about a session may create the client file; the
    // answer is then 0, not -1.
    conf_ctx *cf = open_ini(true);
    if (cf == nullptr) {
        ZVCLI_ERR("conf_load [%s] failed\n", masked(g_ini_path).c_str());
        return -1;
    }
    char sec[URL_BUF_SIZE];
    // A name too long for a section counts as not existing.
    int r = session_section(name, sec, sizeof(sec)) && conf_has_section(cf, sec) == 1 ? 1 : 0;
    conf_close(cf);
    return r;
}

int conf_client_del(const char *name)
{
    // Opened without create: with no client file there is nothing to delete, and none is made.
    conf_ctx *cf = open_ini(false);
    if (cf == nullptr)
        return -1;
    char sec[URL_BUF_SIZE];
    if (session_section(name, sec, sizeof(sec)))
        conf_del_section(cf, sec);
    int r = save_ini(cf);
    conf_close(cf);
    return r;
}

int conf_client_copy_move(const char *old_name, const char *new_name)
{
    conf_ctx *cf = open_ini(true);
    if (cf == nullptr) {
        ZVCLI_ERR("conf_load %s failed\n", masked(g_ini_path).c_str());
        return -1;
    }
    char old_sec[URL_BUF_SIZE];
    char new_sec[URL_BUF_SIZE];
    // Both names must fit before the rename is tried, so a cut name cannot rename or hit another
    // session.
    if (session_section(old_name, old_sec, sizeof(old_sec)) && session_section(new_name, new_sec, sizeof(new_sec)))
        conf_rename_section(cf, old_sec, new_sec);  // an existing target stays as it is
    int r = save_ini(cf);
    conf_close(cf);
    return r;
}

int conf_walk_item(conf_client_walk_fn fn, void *arg)
{
    conf_ctx *cf = open_ini(true);
    if (cf == nullptr) {
        ZVCLI_ERR("conf_load %s failed\n", masked(g_ini_path).c_str());
        return -1;
    }
    // Written on each walk, so a "localhost" or "network" session stored with another prot is set
    // back to the one given here.
    conf_set_str(cf, "session/localhost", "prot", "loc");
    conf_set_str(cf, "session/network", "prot", "net");
    save_ini(cf);  // logged when it fails; the walk reads what the file holds
    // The list is used after cf is closed, and the file is then free to be opened again by
    // conf_client_get_info for each name. Should the save have failed, a name that is in the list
    // but not in the file is skipped there.
    str_vector *secs = conf_get_sections_match(cf, "session/*");
    conf_close(cf);
    if (secs == nullptr)
        return 0;
    const size_t prefix = strlen("session/");
    for (int i = 0; i < secs->count; i++) {
        // The pattern guarantees the 8 characters of "session/", so "session/office" + 8 is
        // "office".
        const char *name = secs->items[i] + prefix;
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0)
            continue;
        conf_client_info rec;
        // The null errp drops the error text, so an unreadable session is passed over and the walk
        // goes on. name points into secs, which is freed after the loop; a callback that needs it
        // later must copy it.
        if (conf_client_get_info(name, &rec, nullptr) == 0 && fn != nullptr)
            fn(arg, name, rec.prot);
        // Done in each round, for failed reads too, because rec may hold a password.
        explicit_bzero(&rec, sizeof(rec));
    }
    str_vector_free(secs);
    return 0;
}
