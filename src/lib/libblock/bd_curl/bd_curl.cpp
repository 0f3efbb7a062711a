// The "curl" driver: a resource named by an http, https, ftp, ftps, scp or
// sftp URL as a read-only block device.  The open finds the length with an
// un-ranged probe; every read is one ranged transfer on a reused handle.
//
// Over http(s) the transfers run on a multi handle, so that one can be
// under way while the caller is busy: after two reads in a row of the same
// length, the request for the next block of that length is sent at once and
// its answer is left in the connection (the transfer pauses at its first
// body bytes, nothing is kept in memory).  A read that asks exactly that
// range takes it over; any other read drops it.  So at most one block is
// asked ahead, only bytes the caller asked for are ever delivered, and a
// read-ahead that failed in any way is simply asked again.
//
// An http(s) answer is taken only when its header fields fit the request:
// the status, the range it names (first byte, last byte, total) against the
// range asked and the size found at open, its length against that range,
// and no multipart body.  Anything else fails the read, read-ahead or not,
// before a byte of the body lands in the caller's buffer: a server that
// names another range than the one asked is not retried into agreement.
// Redirects stay within http(s) and never go from https to http.
#include "libblock/bd_curl/bd_curl.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/bd_mem/bd_mem.h"
#include "libblock/block/bd_log.h"
#include "libblock/block/bd_keys.h"
#include "libblock/block/block.h"
#include "libnet/libnet.h"
#include "libzvcli/conf_client.h"
#include "roreri/os/os_dlopen.h"
#include "roreri/os/os_thread.h"
#include "roreri/string/str_escape_uri.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_curl";
constexpr int k_default_connect_timeout = 6;
constexpr int k_default_read_timeout = 15;
constexpr long k_probe_timeout_ms = 300;
constexpr int k_probe_tries = 5;
constexpr long k_recv_buffer = 512L * 1024;  // fewer, larger body pieces for large blocks
constexpr const char *k_protocols = "http,https,ftp,ftps,scp,sftp";
// CURLE_TOO_LARGE of later library versions (earlier ones say
// CURLE_OUT_OF_MEMORY for a header they will not hold)
constexpr CURLcode k_curle_too_large = static_cast<CURLcode>(100);
constexpr int PROTO_WEB = 1 | 2;  // http, https

enum : int {
    PROTO_HTTP = 1,
    PROTO_HTTPS = 2,
    PROTO_FTP = 4,
    PROTO_FTPS = 8,
    PROTO_SCP = 16,
    PROTO_SFTP = 32,
};

struct curl_state {
    CURL *curl = nullptr;
    net_proxy proxy{};
    int connect_timeout = k_default_connect_timeout;
    int read_timeout = k_default_read_timeout;
    std::string cookie, username, password, ftpport;
    bool has_cookie = false, has_username = false, has_password = false, has_ftpport = false;
    curl_slist *headers = nullptr;  // http(s): the cookie as a header line
    int debug = 0;
    // the pending read
    uint8_t *buf = nullptr;
    size_t buf_size = 0;
    size_t got = 0;
    bool pending = false;
    bool probe_known = false;  // the length probe ended its transfer once the length was known
    uint64_t skip = 0;       // scp: stream bytes still to drop before the range
    bool code_checked = false;
    long bad_code = 0;       // http(s): the answer that ignored the range
    bool whole_ok = false;   // http(s): a 200 is right for this read
    uint64_t req_first = 0, req_last = 0;  // the range asked
    curl_answer_head head{};  // http(s): the header of the answer under way
    std::string location;     // its Location field
    std::string etag, modified;  // its ETag and Last-Modified fields
    std::string refused;      // why its body is not taken; empty when it is
    bool changed = false;     // it is of another version of the resource
    std::string tag;          // http(s): the version the first answer named (version_of), "" for none
    std::string given_tag;    // the version an earlier open found ("url_tag"), "" for none
    int proto = 0;
    uint8_t tls = 0;
    uint64_t size = 0;
    std::string url;         // what the server receives
    std::string known_hosts;
    bool scp_warned = false;
    // http(s): transfers on a multi handle, and the one under way
    CURLM *multi = nullptr;
    bool in_flight = false;
    uint64_t flight_off = 0, flight_n = 0;
    uint64_t last_off = 0, last_n = 0;  // the last read that succeeded
};

// libcurl is loaded at the first open of a URL, not with the program: with
// the thirty-odd libraries it needs (TLS, SSH, LDAP, Kerberos ...) it would
// cost every run its loading time and memory, and most runs read no URL.
constexpr const char *k_curl_soname = "libcurl.so.4";
#define ZV_CURL_FUNCS(X)                                                                                    \
    X(global_init) X(global_cleanup) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_perform)            \
    X(easy_cleanup) X(easy_strerror) X(easy_pause) X(slist_append) X(slist_free_all) X(multi_init)          \
    X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)              \
    X(multi_info_read)

// The library's functions in use, all looked up before any is called.
struct curl_lib {
#define ZV_CURL_SLOT(f) decltype(&::curl_##f) f;
    ZV_CURL_FUNCS(ZV_CURL_SLOT)
#undef ZV_CURL_SLOT
};

curl_lib g_lib;
std::once_flag g_global_once;
bool g_started = false;        // the library is loaded and its global start ran
char g_load_why[512] = "";     // why it could not be loaded

// Loads the library into g_lib: true, or false with the reason in g_load_why.
bool curl_lib_load()
{
    static const char *const names[] = {
#define ZV_CURL_NAME(f) "curl_" #f,
        ZV_CURL_FUNCS(ZV_CURL_NAME)
#undef ZV_CURL_NAME
    };
    void *addrs[sizeof(names) / sizeof(names[0])];
    if (!os_dlopen_lib(k_curl_soname, names, addrs, sizeof(names) / sizeof(names[0]), g_load_why,
                       sizeof(g_load_why)))
        return false;
    size_t i = 0;
#define ZV_CURL_SET(f) g_lib.f = reinterpret_cast<decltype(g_lib.f)>(addrs[i++]);
    ZV_CURL_FUNCS(ZV_CURL_SET)
#undef ZV_CURL_SET
    return true;
}

// Masking of one verbose line; see the header.
const char *const k_masked_headers[] = {"authorization:", "proxy-authorization:", "cookie:"};

int curl_mask_one(const char *line, size_t len, char *out, size_t size)
{
    for (const char *h : k_masked_headers) {
        size_t hl = strlen(h);
        if (len >= hl && strncasecmp(line, h, hl) == 0)
            return snprintf(out, size, "%.*s _", (int)hl, line);
    }
    if (len >= 5 && strncasecmp(line, "PASS ", 5) == 0)
        return snprintf(out, size, "PASS _");
    return snprintf(out, size, "%.*s", (int)len, line);
}

// The URL without its user part.
std::string strip_user(const std::string &url, std::string *user, std::string *pwd, bool *has_user, bool *has_pwd)
{
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start || end == start) return url;
    std::string info = url.substr(start, at - start);
    size_t colon = info.find(':');
    std::string u = info.substr(0, colon);
    std::vector<char> dec_v(URL_BUF_SIZE);
    char *dec = dec_v.data();
    if (str_unescape_uri(u.c_str(), dec, URL_BUF_SIZE) == 0) {
        *user = dec;
        *has_user = true;
    }
    if (colon != std::string::npos) {
        std::string p = info.substr(colon + 1);
        if (str_unescape_uri(p.c_str(), dec, URL_BUF_SIZE) == 0) {
            *pwd = dec;
            *has_pwd = true;
        }
        memset(dec, 0, URL_BUF_SIZE);
    }
    return url.substr(0, start) + url.substr(at + 1);
}

// One header field: blanks around the value, and the line end, go.
void trim_field(std::string_view &v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
}

bool same_name(std::string_view a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A header line "name: value" split into trimmed parts: false for no field.
bool split_field(const char *line, size_t len, std::string_view *name, std::string_view *value)
{
    std::string_view l(line, len);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    *name = l.substr(0, colon);
    *value = l.substr(colon + 1);
    trim_field(*name);
    trim_field(*value);
    return true;
}

void set_err(bd_dev *dev, int line, const char *func, int32_t code, const char *text)
{
    errp_set(&dev->err, k_src, line, func, code, "%s", text);
}

// The version of the resource the answer under way names, as
// "ETag <value>" (etag) or "Last-Modified <value>"; "" when it has not that
// field.
std::string version_of(const curl_state *st, bool etag)
{
    const std::string &v = etag ? st->etag : st->modified;
    if (v.empty()) return "";
    return (etag ? "ETag " : "Last-Modified ") + v;
}

// Whether the answer under way is of the version the first answer named:
// the same field with the same value.  Without one named, every answer is.
bool same_version(const curl_state *st)
{
    if (st->tag.empty()) return true;
    return version_of(st, st->tag.compare(0, 5, "ETag ") == 0) == st->tag;
}

// Whether the header of the answer under way lets its body into the
// pending read; the reason in st->refused (or st->changed) when not.
// Decided once per answer, at its first body bytes or at its end when it
// has none.
bool answer_taken(curl_state *st)
{
    st->code_checked = true;
    long code = 0;
    g_lib.easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 206 && !(code == 200 && st->whole_ok)) {
        st->bad_code = code;
        return false;
    }
    char why[256];
    if (curl_check_range(&st->head, st->req_first, st->req_last, st->size, st->whole_ok, why, sizeof(why)) != 0) {
        st->refused = why;
        return false;
    }
    // the blocks of one copy come from one version of the resource: a file
    // replaced on the server, or a redirect to another one, is not mixed in
    if (!same_version(st)) {
        st->changed = true;
        return false;
    }
    return true;
}

extern "C" {

static size_t curl_write_cb(char *data, size_t size, size_t nmemb, void *user)
{
    auto *st = static_cast<curl_state *>(user);
    size_t total = size * nmemb;
    if (!st->pending) {
        // The length probe: the body is not wanted.  Once the length is
        // known the transfer ends at its first body bytes, rather than
        // running on until the probe's time-out; over http(s) the whole
        // header is there by then, and it is what tells the length.
        if (st->proto & PROTO_WEB) {
            st->probe_known = true;
            return 0;
        }
        curl_off_t len = -1;
        if (g_lib.easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) {
            st->probe_known = true;
            return 0;
        }
        return total;
    }
    // a read-ahead waits for its reader: the bytes stay with the library
    if (st->buf == nullptr) return CURL_WRITEFUNC_PAUSE;
    // ends the transfer before a byte lands at a wrong offset
    if ((st->proto & PROTO_WEB) && !st->code_checked && !answer_taken(st)) return 0;
    if (st->skip > 0) {
        size_t drop = st->skip < total ? (size_t)st->skip : total;
        st->skip -= drop;
        data += drop;
        total -= drop;
        if (total == 0) return size * nmemb;
    }
    size_t room = st->buf_size - st->got;
    if ((st->proto & PROTO_WEB) && total > room) {
        // a body longer than the range it names (chunked or unbounded)
        st->refused = "a body longer than its range";
        return 0;
    }
    size_t n = total < room ? total : room;
    if (n > 0) {
        memcpy(st->buf + st->got, data, n);
        st->got += n;
    }
    // scp sends the whole file: stop once the range is complete
    if ((st->proto & PROTO_SCP) && st->got == st->buf_size) return 0;
    return size * nmemb;
}

static size_t curl_header_cb(char *data, size_t size, size_t nmemb, void *user)
{
    auto *st = static_cast<curl_state *>(user);
    size_t len = size * nmemb;
    if (!(st->proto & PROTO_WEB)) return len;
    if (curl_head_line(&st->head, data, len) == 1) {
        // a new answer
        st->location.clear();
        st->etag.clear();
        st->modified.clear();
        return len;
    }
    std::string_view name, value;
    if (st->head.ended || !split_field(data, len, &name, &value)) return len;
    // the target of a redirect, for the message when it is refused
    if (same_name(name, "location")) st->location.assign(value.data(), value.size());
    // the version of the resource
    if (same_name(name, "etag")) st->etag.assign(value.data(), value.size());
    if (same_name(name, "last-modified")) st->modified.assign(value.data(), value.size());
    return len;
}

static int curl_debug_cb(CURL *handle, curl_infotype type, char *data, size_t size, void *user)
{
    (void)handle;
    (void)user;
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    const char *tag = type == CURLINFO_TEXT ? "*" : type == CURLINFO_HEADER_IN ? "<" : ">";
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && data[end] != '\n') end++;
        size_t len = end - pos;
        if (len > 0 && data[pos + len - 1] == '\r') len--;
        if (len > 0) {
            char line[1024];
            curl_mask_line(data + pos, len, line, sizeof(line));
            BD_DBG("%s %s\n", tag, line);
        }
        pos = end + 1;
    }
    return 0;
}

static int curl_sshkey_cb(CURL *easy, const struct curl_khkey *knownkey, const struct curl_khkey *foundkey,
                          enum curl_khmatch match, void *user)
{
    (void)easy;
    (void)knownkey;
    (void)foundkey;
    (void)user;
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    BD_ERR("ssh host key %s\n", match == CURLKHMATCH_MISMATCH ? "does not match the known-hosts file"
                                                             : "is not in the known-hosts file");
    return CURLKHSTAT_REJECT;
}

}  // extern "C"

// A configured CA bundle (the environment or the client settings), or "".
std::string configured_ca_path()
{
    const char *env = getenv("ZV_CA_FILE");
    char conf[4096] = "";
    if (!(env && env[0])) {
        conf_client_get_str("ca_file", conf, sizeof(conf));
        if (!conf[0]) return "";
    }
    char path[4096];
    if (conf_client_get_ca_path(path, sizeof(path)) != 0) return "";
    return path;
}

int curl_init_state(curl_state *st, CURL *c)
{
    g_lib.easy_setopt(c, CURLOPT_URL, st->url.c_str());
    // an http URL may be redirected to https: its peer is checked the same way
    if (st->tls || (st->proto & PROTO_HTTP)) {
        g_lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        g_lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        struct curl_tlssessioninfo *info = nullptr;
        g_lib.easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &info);
        if (!info || info->backend != CURLSSLBACKEND_SCHANNEL) {
            std::string ca = configured_ca_path();
            if (!ca.empty()) {
                struct stat sb {};
                bool dir = stat(ca.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
                CURLcode r = g_lib.easy_setopt(c, dir ? CURLOPT_CAPATH : CURLOPT_CAINFO, ca.c_str());
                BD_DBG("CURLOPT_CAINFO ret=%d\n", (int)r);
            }
        }
    }
    if (st->has_cookie && (st->proto & PROTO_WEB)) {
        // As a header line of our own: the library sends such a Cookie line
        // only to the host it was given for, never to the host a redirect
        // leads to (the cookie option would go along).
        if (!st->headers) {
            std::string line = "Cookie: " + st->cookie;
            st->headers = g_lib.slist_append(nullptr, line.c_str());
            std::fill(line.begin(), line.end(), '\0');
        }
        g_lib.easy_setopt(c, CURLOPT_HTTPHEADER, st->headers);
    }
    g_lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, (long)st->connect_timeout);
    g_lib.easy_setopt(c, CURLOPT_TIMEOUT, (long)st->read_timeout);
    g_lib.easy_setopt(c, CURLOPT_AUTOREFERER, 1L);
    // A server may move an http(s) resource, but not to another kind of
    // transfer (an ftp login in the clear, an SSH login the user never
    // named) nor from https down to http.  The other schemes have no
    // redirects of their own.
    g_lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, (st->proto & PROTO_WEB) ? 1L : 0L);
    if (st->proto & PROTO_WEB)
        g_lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, (st->proto & PROTO_HTTPS) ? "https" : "http,https");
    g_lib.easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
    g_lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    g_lib.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    g_lib.easy_setopt(c, CURLOPT_BUFFERSIZE, k_recv_buffer);
    g_lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write_cb);
    g_lib.easy_setopt(c, CURLOPT_WRITEDATA, st);
    g_lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, curl_header_cb);
    g_lib.easy_setopt(c, CURLOPT_HEADERDATA, st);
    g_lib.easy_setopt(c, CURLOPT_PRIVATE, st);
    if (st->proto & (PROTO_FTP | PROTO_FTPS)) {
        if (st->has_username && st->has_password) {
            std::string up = st->username + ":" + st->password;
            g_lib.easy_setopt(c, CURLOPT_USERPWD, up.c_str());
            std::fill(up.begin(), up.end(), '\0');
        }
        if (st->has_ftpport) g_lib.easy_setopt(c, CURLOPT_FTPPORT, st->ftpport.c_str());
    } else {
        if (st->has_username) g_lib.easy_setopt(c, CURLOPT_USERNAME, st->username.c_str());
        if (st->has_password) g_lib.easy_setopt(c, CURLOPT_PASSWORD, st->password.c_str());
    }
    if (st->proto & (PROTO_SCP | PROTO_SFTP)) {
        g_lib.easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, st->known_hosts.c_str());
        g_lib.easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, curl_sshkey_cb);
        g_lib.easy_setopt(c, CURLOPT_SSH_KEYDATA, st);
    }
    if (st->proxy.host[0]) {
        char proxy[1200];
        snprintf(proxy, sizeof(proxy), "%s:%d", st->proxy.host, st->proxy.port);
        g_lib.easy_setopt(c, CURLOPT_PROXY, proxy);
        long type = st->proxy.proto == NET_PROXY_SOCKS4   ? (long)CURLPROXY_SOCKS4
                    : st->proxy.proto == NET_PROXY_SOCKS5 ? (long)CURLPROXY_SOCKS5
                                                          : (long)CURLPROXY_HTTP;
        g_lib.easy_setopt(c, CURLOPT_PROXYTYPE, type);
        if (st->proxy.user[0]) g_lib.easy_setopt(c, CURLOPT_PROXYUSERNAME, st->proxy.user);
        if (st->proxy.pwd[0]) g_lib.easy_setopt(c, CURLOPT_PROXYPASSWORD, st->proxy.pwd);
        if (st->tls) g_lib.easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        // only the program's own proxy choice applies, never the library's
        // reading of the environment
        g_lib.easy_setopt(c, CURLOPT_PROXY, "");
    }
    g_lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, k_protocols);
    if (st->debug) {
        g_lib.easy_setopt(c, CURLOPT_DEBUGFUNCTION, curl_debug_cb);
        g_lib.easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
    return 0;
}

void curl_free_state(curl_state *st)
{
    if (!st) return;
    if (st->multi && st->curl && st->in_flight) g_lib.multi_remove_handle(st->multi, st->curl);
    if (st->curl) g_lib.easy_cleanup(st->curl);
    if (st->multi) g_lib.multi_cleanup(st->multi);
    std::fill(st->password.begin(), st->password.end(), '\0');
    std::fill(st->cookie.begin(), st->cookie.end(), '\0');
    for (curl_slist *h = st->headers; h; h = h->next) explicit_bzero(h->data, strlen(h->data));
    g_lib.slist_free_all(st->headers);
    memset(st->proxy.pwd, 0, sizeof(st->proxy.pwd));
    delete st;
}

// A failed transfer or a refused answer into dev->err.
void xfer_failed(curl_state *st, bd_dev *dev, CURLcode r, int line, const char *func)
{
    std::vector<char> shown(URL_BUF_SIZE), target(URL_BUF_SIZE);
    url_safe_hide_fmt(st->url.c_str(), shown.data());
    if (st->changed) {
        errp_set(&dev->err, k_src, line, func, BD_E_FAIL, "url [%s] changed during the copy", shown.data());
    } else if (st->bad_code != 0) {
        errp_set(&dev->err, k_src, line, func, BD_E_FAIL, "server ignored the range request (HTTP %ld)",
                 st->bad_code);
    } else if (!st->refused.empty()) {
        errp_set(&dev->err, k_src, line, func, BD_E_FAIL, "url [%s] answer refused: %s", shown.data(),
                 st->refused.c_str());
    } else if ((r == CURLE_OUT_OF_MEMORY || r == k_curle_too_large) && (st->proto & PROTO_WEB) && !st->head.ended) {
        // what the library says of a header it will not hold
        errp_set(&dev->err, k_src, line, func, BD_E_FAIL,
                 "url [%s] answer refused: a header larger than the transfer library takes", shown.data());
    } else if (r == CURLE_UNSUPPORTED_PROTOCOL && !st->location.empty()) {
        // the library refused the scheme the server sent us to
        url_safe_hide_fmt(st->location.c_str(), target.data());
        errp_set(&dev->err, k_src, line, func, BD_E_FAIL, "redirect of [%s] to [%s] refused: another scheme",
                 shown.data(), target.data());
    } else {
        set_err(dev, line, func, BD_E_FAIL, g_lib.easy_strerror(r));
    }
}

// Back to "no answer yet" before a transfer.
void answer_reset(curl_state *st)
{
    curl_head_reset(&st->head);
    st->location.clear();
    st->refused.clear();
    st->code_checked = false;
    st->bad_code = 0;
    st->etag.clear();
    st->modified.clear();
    st->changed = false;
}

// Whether the transfer of the length probe got as far as an answer: over
// http(s) a header that is not a redirect, otherwise the start of the
// transfer proper.  A probe that ran out of time before that spent it
// reaching the server (a slow TLS handshake, a redirect to another host).
bool probe_answered(const curl_state *st, CURL *c)
{
    if (st->proto & PROTO_WEB) return st->head.ended && (st->head.code < 300 || st->head.code >= 400);
    curl_off_t t = 0;
    return g_lib.easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &t) == CURLE_OK && t > 0;
}

// The length by un-ranged transfers: the first known length, or -1.  -2
// after an error that fails the open (dev->err filled).  The version the
// answer names (ETag, else Last-Modified) becomes the one every later
// answer must name.
int64_t curl_get_len(curl_state *st, bd_dev *dev)
{
    CURL *c = g_lib.easy_init();
    if (!c) {
        set_err(dev, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -2;
    }
    CURL *saved = st->curl;
    st->curl = c;
    curl_init_state(st, c);
    // The probe's short time limit is for an answer that never tells the
    // length; reaching the server has the connect time-out, as every
    // transfer has: a try that got no answer in the short limit is made
    // again with that one, and a server that gives none in it either is
    // not asked further.
    const long long_limit = st->connect_timeout * 1000L + k_probe_timeout_ms;
    long limit = k_probe_timeout_ms;
    bool answered = false;
    CURLcode last = CURLE_OK;
    int64_t len = -1;
    for (int i = 0; i < k_probe_tries; i++) {
        g_lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
        st->probe_known = false;
        answer_reset(st);
        CURLcode r = g_lib.easy_perform(c);
        if (r == CURLE_WRITE_ERROR && st->probe_known) r = CURLE_OK;
        last = r;
        if (r != CURLE_OK && r != CURLE_OPERATION_TIMEDOUT) {
            BD_DBG("error: %s\n", g_lib.easy_strerror(r));
            xfer_failed(st, dev, r, __LINE__, __func__);
            g_lib.easy_cleanup(c);
            st->curl = saved;
            return -2;
        }
        if (r == CURLE_OPERATION_TIMEDOUT && !probe_answered(st, c)) {
            BD_DBG("no answer within %ld ms\n", limit);
            if (limit == long_limit) break;
            limit = long_limit;
            continue;
        }
        answered = true;
        curl_off_t d = -1;
        CURLcode q = g_lib.easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &d);
        BD_DBG("CONTENT_LENGTH_DOWNLOAD ret=%d d=%lld\n", (int)q, (long long)d);
        if (st->proto & PROTO_WEB) {
            // the header tells the length, and must agree with itself
            char why[256];
            d = curl_check_probe(&st->head, why, sizeof(why));
            if (d == -2) {
                st->refused = why;
                xfer_failed(st, dev, r, __LINE__, __func__);
                g_lib.easy_cleanup(c);
                st->curl = saved;
                return -2;
            }
        }
        if (q == CURLE_OK && d != -1) {
            len = (int64_t)d;
            st->tag = version_of(st, !st->etag.empty());
            break;
        }
    }
    g_lib.easy_cleanup(c);
    st->curl = saved;
    if (len == -1 && !answered) {
        std::vector<char> shown(URL_BUF_SIZE);
        url_safe_hide_fmt(st->url.c_str(), shown.data());
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "url [%s] did not answer: %s", shown.data(),
                 g_lib.easy_strerror(last));
        return -2;
    }
    return len;
}

int bdrv_curl_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    return curl_url_proto(path) != -1 ? 0 : 1;
}

int bdrv_curl_close(void *handle)
{
    curl_free_state(static_cast<curl_state *>(handle));
    return 0;
}

struct proxy_job {
    const char *url;
    const char *name;
    net_proxy *out;
    pl_err *err;
};

int proxy_job_run(void *arg)
{
    auto *j = static_cast<proxy_job *>(arg);
    return conf_proxy_get(j->url, j->name, j->out, j->err);
}

// The proxy choice runs on a thread of its own with a roomy stack: the
// opening thread may be a small-stacked worker already deep in its calls,
// and reading the proxy file takes a lot of stack.
int curl_proxy_choice(const char *url, const char *name, net_proxy *out, pl_err *err)
{
    proxy_job job{url, name, out, err};
    os_thread *t = os_thread_init("curl_proxy", proxy_job_run, &job, 2u << 20);
    if (!t) return proxy_job_run(&job);
    int r = -1;
    if (os_thread_wait_kill_exit(t, -1, &r) != 0) return -1;
    return r;
}

// Reads the query of the URL into the state: 0, or -1 with dev->err.
int curl_read_query(curl_state *st, const char *query, bd_dev *dev)
{
    // the worker threads have small stacks: the URL-sized texts live on the heap
    std::vector<char> val_buf(URL_BUF_SIZE), proxy_url_buf(URL_BUF_SIZE), proxy_name_buf(URL_BUF_SIZE);
    char *val = val_buf.data(), *proxy_url = proxy_url_buf.data(), *proxy_name = proxy_name_buf.data();
    url_get_query(query, "proxy_url", "", val, URL_BUF_SIZE);
    if (strlen(val) >= URL_BUF_SIZE - 1) {
        set_err(dev, __LINE__, __func__, BD_E_INVALID, "proxy_url is too long");
        return -1;
    }
    if (val[0] && net_proxy_url_get(val, proxy_url, URL_BUF_SIZE, &dev->err) != 0) return -1;
    memset(val, 0, URL_BUF_SIZE);
    url_get_query(query, "proxy", "", proxy_name, URL_BUF_SIZE);
    if (strlen(proxy_name) > NET_PROXY_VALUE_MAX) {
        set_err(dev, __LINE__, __func__, BD_E_INVALID, "proxy name is too long");
        return -1;
    }
    int pr = curl_proxy_choice(proxy_url, proxy_name, &st->proxy, &dev->err);
    memset(proxy_url, 0, URL_BUF_SIZE);
    if (pr < 0) return -1;
    if (url_query_exists(query, "connect_timeout")) {
        int v = url_get_query_int(query, "connect_timeout", 0);
        st->connect_timeout = v > 0 ? v : k_default_connect_timeout;
    }
    if (url_query_exists(query, "read_timeout")) {
        int v = url_get_query_int(query, "read_timeout", 0);
        st->read_timeout = v > 0 ? v : k_default_read_timeout;
    }
    struct {
        const char *key;
        std::string *out;
        bool *has;
    } texts[] = {
        {"username", &st->username, &st->has_username},
        {"password", &st->password, &st->has_password},
        {"cookie", &st->cookie, &st->has_cookie},
        {"ftpport", &st->ftpport, &st->has_ftpport},
    };
    for (auto &t : texts) {
        if (!url_query_exists(query, t.key)) continue;
        url_get_query(query, t.key, "", val, URL_BUF_SIZE);
        *t.out = val;
        *t.has = true;
    }
    memset(val, 0, URL_BUF_SIZE);
    st->debug = url_get_query_int(query, "debug", 0);
    url_get_query(query, "url_tag", "", val, URL_BUF_SIZE);
    st->given_tag = val;
    return 0;
}

void *bdrv_curl_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if ((args->oflag & 7) != BD_O_RDONLY) {
        set_err(dev, __LINE__, __func__, BD_E_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    std::call_once(g_global_once, [] {
        if (!curl_lib_load()) return;
        g_lib.global_init(CURL_GLOBAL_ALL);
        g_started = true;
    });
    if (!g_started) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "cannot load %s: %s", k_curl_soname,
                 g_load_why);
        return nullptr;
    }
    auto *st = new (std::nothrow) curl_state;
    if (!st) {
        set_err(dev, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    if (strlen(path) >= URL_BUF_SIZE) {
        set_err(dev, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        curl_free_state(st);
        return nullptr;
    }
    st->proto = curl_url_proto(path);
    st->tls = (st->proto & (PROTO_HTTPS | PROTO_FTPS | PROTO_SCP | PROTO_SFTP)) ? 1 : 0;
    std::string url = strip_user(path, &st->username, &st->password, &st->has_username, &st->has_password);
    size_t q = url.find('?');
    if (q != std::string::npos) {
        std::string query = url.substr(q);  // with its '?': the query readers need it
        if (curl_read_query(st, query.c_str(), dev) != 0) {
            curl_free_state(st);
            return nullptr;
        }
        if (st->proto & (PROTO_HTTP | PROTO_HTTPS)) {
            // the resource's own keys go to the server, ours never do
            std::vector<char> buf_v(URL_BUF_SIZE);
            char *buf = buf_v.data();
            str_safecopy(buf, URL_BUF_SIZE, url.c_str());
            // the program's own keys belong to it, never to the resource
            bd_keys_strip(buf, BD_KEY_URL);
            url = buf;
            size_t end = url.find('?');
            if (end != std::string::npos && end + 1 == url.size()) url.resize(end);
        } else {
            url.resize(q);
        }
    }
    st->url = url;
    if (st->proto & (PROTO_SCP | PROTO_SFTP)) {
        char kh[4096] = "";
        conf_client_get_str("ssh_known_hosts", kh, sizeof(kh));
        if (kh[0]) {
            st->known_hosts = kh;
        } else {
            const char *home = getenv("HOME");
            st->known_hosts = std::string(home ? home : "") + "/.ssh/known_hosts";
        }
    }
    std::vector<char> shown(URL_BUF_SIZE);
    BD_DBG("url=[%s]\n", url_safe_hide_fmt(st->url.c_str(), shown.data()));
    int64_t len = curl_get_len(st, dev);
    if (len == -2) {
        curl_free_state(st);
        return nullptr;
    }
    if (len <= 0) {
        set_err(dev, __LINE__, __func__, BD_E_FAIL, "Unknown file size or zero-length file");
        curl_free_state(st);
        return nullptr;
    }
    // a reopen in the same copy finds the version the first open found
    if (!st->given_tag.empty() && st->tag != st->given_tag) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "url [%s] changed during the copy",
                 shown.data());
        curl_free_state(st);
        return nullptr;
    }
    st->size = (uint64_t)len;
    dev->fsize = st->size;
    st->curl = g_lib.easy_init();
    if (!st->curl) {
        set_err(dev, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        curl_free_state(st);
        return nullptr;
    }
    curl_init_state(st, st->curl);
    if ((st->proto & (PROTO_HTTP | PROTO_HTTPS)) && !(st->multi = g_lib.multi_init())) {
        set_err(dev, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        curl_free_state(st);
        return nullptr;
    }
    if (st->proto & PROTO_SCP)
        BD_WARN("scp cannot read from an offset: every read transfers the file again from its start; "
                "use sftp:// for large files\n");
    return st;
}

// Makes the handle ready for a transfer of n bytes at offset into buf
// (nullptr: a read-ahead, whose reader comes later).
void xfer_setup(curl_state *st, uint64_t offset, uint64_t n, void *buf)
{
    st->buf = static_cast<uint8_t *>(buf);
    st->buf_size = (size_t)n;
    st->got = 0;
    answer_reset(st);
    st->req_first = offset;
    st->req_last = offset + n - 1;
    st->whole_ok = offset == 0 && n == st->size;
    st->skip = 0;
    if (st->proto & PROTO_SCP) {
        st->skip = offset;
        g_lib.easy_setopt(st->curl, CURLOPT_RANGE, nullptr);
    } else {
        char range[64];
        snprintf(range, sizeof(range), "%llu-%llu", (unsigned long long)offset,
                 (unsigned long long)(offset + n - 1));
        g_lib.easy_setopt(st->curl, CURLOPT_RANGE, range);
    }
    st->pending = true;
}

// Puts a set-up transfer on the multi handle and sends its request.
CURLcode xfer_begin(curl_state *st, uint64_t offset, uint64_t n)
{
    if (g_lib.multi_add_handle(st->multi, st->curl) != CURLM_OK) {
        st->pending = false;
        return CURLE_OUT_OF_MEMORY;
    }
    st->in_flight = true;
    st->flight_off = offset;
    st->flight_n = n;
    int running = 0;
    g_lib.multi_perform(st->multi, &running);
    return CURLE_OK;
}

// Runs the transfer under way to its end: its result.
CURLcode xfer_end(curl_state *st)
{
    CURLcode r = CURLE_OK;
    int running = 1;
    while (running) {
        if (g_lib.multi_perform(st->multi, &running) != CURLM_OK) {
            r = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running && g_lib.multi_poll(st->multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            r = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    int left = 0;
    while (CURLMsg *m = g_lib.multi_info_read(st->multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == st->curl && r == CURLE_OK) r = m->data.result;
    g_lib.multi_remove_handle(st->multi, st->curl);  // an unfinished transfer ends here
    st->in_flight = false;
    st->pending = false;
    st->buf = nullptr;
    return r;
}

// Drops the transfer under way, if any.
void xfer_drop(curl_state *st)
{
    if (!st->in_flight) return;
    g_lib.multi_remove_handle(st->multi, st->curl);
    st->in_flight = false;
    st->pending = false;
    st->buf = nullptr;
}

// One whole transfer of n bytes at offset into buf.
CURLcode xfer_run(curl_state *st, uint64_t offset, uint64_t n, void *buf)
{
    xfer_setup(st, offset, n, buf);
    if (!st->multi) {
        CURLcode r = g_lib.easy_perform(st->curl);
        st->pending = false;
        st->buf = nullptr;
        return r;
    }
    CURLcode r = xfer_begin(st, offset, n);
    return r != CURLE_OK ? r : xfer_end(st);
}

// An http(s) answer without a body is judged at its end.
CURLcode xfer_judged(curl_state *st, CURLcode r)
{
    if (r == CURLE_OK && (st->proto & PROTO_WEB) && !st->code_checked && !answer_taken(st))
        return CURLE_WRITE_ERROR;
    return r;
}

// The read-ahead under way is taken over by a read of exactly its range:
// 1 when it brought all its bytes into buf, 0 when the range is to be read
// again, -1 when its answer was refused (the refusal is final: a server
// that named another range is not asked until it agrees).
int xfer_take_ahead(curl_state *st, uint64_t offset, uint64_t n, void *buf)
{
    if (!st->in_flight) return 0;
    if (st->flight_off != offset || st->flight_n != n) {
        xfer_drop(st);
        return 0;
    }
    st->buf = static_cast<uint8_t *>(buf);
    g_lib.easy_pause(st->curl, CURLPAUSE_CONT);
    CURLcode r = xfer_judged(st, xfer_end(st));
    if (st->bad_code != 0 || !st->refused.empty() || st->changed) return -1;
    if (r == CURLE_OK && st->got == n) return 1;
    BD_DBG("read-ahead at %llu ended with %s (%zu of %llu bytes): read again\n", (unsigned long long)offset,
           g_lib.easy_strerror(r), st->got, (unsigned long long)n);
    return 0;
}

int32_t url_read_file(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    auto *st = static_cast<curl_state *>(handle);
    uint64_t n = offset < st->size ? st->size - offset : 0;
    if (n > len) n = len;
    if (n == 0) return 0;
    int ahead = xfer_take_ahead(st, offset, n, buf);
    CURLcode r = CURLE_WRITE_ERROR;
    if (ahead == 0) {
        r = xfer_judged(st, xfer_run(st, offset, n, buf));
        if (r == CURLE_WRITE_ERROR && (st->proto & PROTO_SCP) && st->got == n) r = CURLE_OK;
    }
    if (ahead < 0 || (ahead == 0 && (r != CURLE_OK || st->bad_code != 0))) {
        xfer_failed(st, dev, r, __LINE__, __func__);
        BD_ERR("error=%s\n", errp_str(&dev->err));
        return -1;
    }
    int32_t got = (int32_t)st->got;
    // a second whole read of the same length in a row: ask for the next
    // block now, the caller is likely to want it
    bool in_row = st->last_n == n && offset == st->last_off + st->last_n;
    st->last_off = offset;
    st->last_n = st->got == n ? n : 0;
    if (st->multi && in_row && st->got == n && offset + n < st->size) {
        uint64_t next = offset + n;
        uint64_t next_n = st->size - next < n ? st->size - next : n;
        xfer_setup(st, next, next_n, nullptr);
        if (xfer_begin(st, next, next_n) != CURLE_OK) xfer_drop(st);
    }
    return got;
}

int32_t bdrv_curl_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len)
{
    (void)handle;
    (void)offset;
    (void)buf;
    (void)len;
    set_err(dev, __LINE__, __func__, BD_E_NOT_SUPPORTED, "Not supported.");
    return -1;
}

int64_t bdrv_curl_size(bd_dev *dev, void *handle)
{
    (void)dev;
    return (int64_t) static_cast<curl_state *>(handle)->size;
}

// The commands of a virtual disk, and the version of the resource.
int32_t bdrv_curl_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len)
{
    if (cmd != BLOCK_GET_URL_TAG) return bdrv_memory_disk_ioctl(dev, handle, cmd, arg, arg_len);
    auto *st = static_cast<curl_state *>(handle);
    if (!arg || arg_len <= 0) {
        set_err(dev, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        return -1;
    }
    // a version that does not fit is not given: a cut one would never match
    const size_t n = st->tag.size() < (size_t)arg_len ? st->tag.size() : 0;
    memcpy(arg, st->tag.data(), n);
    static_cast<char *>(arg)[n] = '\0';
    return (int32_t)n;
}

}  // namespace

void curl_mask_line(const char *line, size_t len, char *out, size_t size)
{
    if (size == 0) return;
    curl_mask_one(line, len, out, size);
}

int curl_url_proto(const char *url)
{
    static const struct {
        const char *prefix;
        int bit;
    } k_protos[] = {
        {"http://", PROTO_HTTP}, {"https://", PROTO_HTTPS}, {"ftp://", PROTO_FTP},
        {"ftps://", PROTO_FTPS}, {"scp://", PROTO_SCP},     {"sftp://", PROTO_SFTP},
    };
    if (!url) return -1;
    for (const auto &p : k_protos)
        if (strncasecmp(url, p.prefix, strlen(p.prefix)) == 0) return p.bit;
    return -1;
}

const bd_drv bdrv_curl_drv = {
    .type = BD_TYPE_CURL,
    .name = "curl",
    .probe = bdrv_curl_probe,
    .open = bdrv_curl_open,
    .close = bdrv_curl_close,
    .read = url_read_file,
    .write = bdrv_curl_write,
    .size = bdrv_curl_size,
    .ioctl = bdrv_curl_ioctl,
    .raw_model = "bd_type=curl",
    .err_src = k_src,
    .query_foreign = 1,  // what the driver does not take is the server's
};

int bdrv_curl_exit()
{
    // the library counts its starts; a clean-up past the last one does nothing
    if (g_started) g_lib.global_cleanup();
    return 0;
}

// --- the header of an http(s) answer ----------------------------------------

namespace {

// Decimal digits at the front of v, at most 2^63-1; they are taken off v.
bool take_number(std::string_view &v, uint64_t *out)
{
    size_t i = 0;
    uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        unsigned d = (unsigned)(v[i] - '0');
        if (n > ((uint64_t)INT64_MAX - d) / 10) return false;
        n = n * 10 + d;
        i++;
    }
    if (i == 0) return false;
    v.remove_prefix(i);
    *out = n;
    return true;
}

bool take_char(std::string_view &v, char c)
{
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
}

int refuse(char *why, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int refuse(char *why, size_t size, const char *fmt, ...)
{
    if (why && size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// "bytes A-B/T" of an answer, for the reasons.
std::string range_text(const curl_answer_head *h)
{
    char t[96];
    if (h->range_total < 0)
        snprintf(t, sizeof(t), "bytes %llu-%llu/*", (unsigned long long)h->range_first,
                 (unsigned long long)h->range_last);
    else
        snprintf(t, sizeof(t), "bytes %llu-%llu/%lld", (unsigned long long)h->range_first,
                 (unsigned long long)h->range_last, (long long)h->range_total);
    return t;
}

// The refusals every answer shares: 0 when none applies.
int refuse_common(const curl_answer_head *h, char *why, size_t size)
{
    if (!h->ended) return refuse(why, size, "an incomplete header");
    if (h->multipart) return refuse(why, size, "a multipart answer");
    if (h->conflict) return refuse(why, size, "Content-Length or Content-Range unreadable or given twice");
    if (h->encoding[0]) return refuse(why, size, "Content-Encoding %s", h->encoding);
    return 0;
}

// The Content-Range of a 206 and its Content-Length: 0 when they agree.
int refuse_partial(const curl_answer_head *h, char *why, size_t size)
{
    if (h->range == 2)
        return refuse(why, size, "Content-Range bytes */%lld with a 206", (long long)h->range_total);
    if (h->range != 1) return refuse(why, size, "a 206 without a readable Content-Range");
    uint64_t n = h->range_last - h->range_first + 1;
    if (h->length >= 0 && (uint64_t)h->length != n)
        return refuse(why, size, "Content-Length %lld for Content-Range %s", (long long)h->length,
                      range_text(h).c_str());
    return 0;
}

}  // namespace

void curl_head_reset(curl_answer_head *h)
{
    *h = curl_answer_head{};
    h->length = -1;
    h->range_total = -1;
}

int curl_parse_content_range(const char *value, size_t len, uint64_t *first, uint64_t *last, int64_t *total)
{
    std::string_view v(value, len);
    trim_field(v);
    if (v.size() < 6 || strncasecmp(v.data(), "bytes", 5) != 0 || (v[5] != ' ' && v[5] != '\t')) return -1;
    v.remove_prefix(5);
    trim_field(v);
    uint64_t a = 0, b = 0, t = 0;
    if (take_char(v, '*')) {
        if (!take_char(v, '/') || !take_number(v, &t) || !v.empty()) return -1;
        *first = *last = 0;
        *total = (int64_t)t;
        return 2;
    }
    if (!take_number(v, &a) || !take_char(v, '-') || !take_number(v, &b) || !take_char(v, '/') || a > b) return -1;
    if (take_char(v, '*')) {
        if (!v.empty()) return -1;
        *total = -1;
    } else {
        if (!take_number(v, &t) || !v.empty() || b >= t) return -1;
        *total = (int64_t)t;
    }
    *first = a;
    *last = b;
    return 1;
}

int curl_head_line(curl_answer_head *h, const char *line, size_t len)
{
    std::string_view l(line, len);
    if (l.size() >= 5 && strncasecmp(l.data(), "HTTP/", 5) == 0) {
        curl_head_reset(h);
        size_t sp = l.find(' ');
        uint64_t code = 0;
        if (sp != std::string_view::npos) {
            std::string_view c = l.substr(sp + 1);
            if (take_number(c, &code) && code < 1000) h->code = (long)code;
        }
        return 1;
    }
    if (h->ended) return 0;  // trailers
    std::string_view v = l, name, value;
    trim_field(v);
    if (v.empty()) {
        h->ended = 1;
        return 0;
    }
    if (!split_field(line, len, &name, &value)) return 0;
    if (same_name(name, "content-length")) {
        uint64_t n = 0;
        std::string_view d = value;
        if (!take_number(d, &n) || !d.empty() || (h->length >= 0 && (uint64_t)h->length != n))
            h->conflict = 1;
        else
            h->length = (int64_t)n;
    } else if (same_name(name, "content-range")) {
        uint64_t a = 0, b = 0;
        int64_t t = -1;
        int kind = curl_parse_content_range(value.data(), value.size(), &a, &b, &t);
        if (h->range != 0 && (kind != h->range || a != h->range_first || b != h->range_last || t != h->range_total))
            h->conflict = 1;
        h->range = kind;
        h->range_first = a;
        h->range_last = b;
        h->range_total = t;
    } else if (same_name(name, "content-type")) {
        if (value.size() >= 10 && strncasecmp(value.data(), "multipart/", 10) == 0) h->multipart = 1;
    } else if (same_name(name, "content-encoding")) {
        // nothing asks for an encoding: a body in one is not the resource's bytes
        if (!value.empty() && !same_name(value, "identity") && h->encoding[0] == '\0') {
            size_t n = 0;
            for (char c : value) {
                if (n + 1 >= sizeof(h->encoding)) break;
                h->encoding[n++] = c >= ' ' && c < 0x7f ? c : '?';
            }
            h->encoding[n] = '\0';
        }
    }
    return 0;
}

int curl_check_range(const curl_answer_head *h, uint64_t first, uint64_t last, uint64_t size, int whole_ok,
                     char *why, size_t why_size)
{
    if (refuse_common(h, why, why_size) != 0) return -1;
    if (h->code == 200 && whole_ok) {
        if (h->length >= 0 && (uint64_t)h->length != size)
            return refuse(why, why_size, "Content-Length %lld for a size of %llu", (long long)h->length,
                          (unsigned long long)size);
        return 0;
    }
    if (h->code != 206) return refuse(why, why_size, "HTTP %ld for a range request", h->code);
    if (refuse_partial(h, why, why_size) != 0) return -1;
    // the range asked, or the same clipped at the end of the resource
    bool total_ok = h->range_total < 0 || (uint64_t)h->range_total == size;
    bool last_ok = h->range_last == last ||
                   (h->range_total >= 0 && h->range_last < last && h->range_last + 1 == (uint64_t)h->range_total);
    if (h->range_first != first || !total_ok || !last_ok)
        return refuse(why, why_size, "asked bytes %llu-%llu of %llu, answered %s", (unsigned long long)first,
                      (unsigned long long)last, (unsigned long long)size, range_text(h).c_str());
    return 0;
}

int64_t curl_check_probe(const curl_answer_head *h, char *why, size_t why_size)
{
    if (!h->ended) return -1;  // cut short: try again
    if (refuse_common(h, why, why_size) != 0) return -2;
    if (h->code != 206) return h->length;
    if (refuse_partial(h, why, why_size) != 0) return -2;
    return h->range_total;
}
