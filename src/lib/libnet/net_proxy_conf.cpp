// Proxy choice (proxy URL, a section of the proxy file, http_proxy) and the
// proxy file "zv_proxy.ini".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "libzvcli/conf_client.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_base64.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_url.h"
#include "roreri/string/str_vector.h"

namespace {

// Chooses the proxy to use and reads, writes and lists the sections of the proxy file.
// conf_proxy_get takes the first source that is set: a proxy URL, a named section, then
// http_proxy. URL text goes through proxy_from_url and sections through conf_proxy_load, and both
// fill the caller's net_proxy. conf_proxy_save writes what conf_proxy_load reads back, with the
// password as hex digits. URLs are masked before they go into a log line or an error text.
struct masked {
    explicit masked(const char *url) { url_safe_hide_fmt(url ? url : "", buf); }
    // Points into this object. With a temporary, as in masked(url).c_str(), the text dies at the
    // end of the full expression, so use it inside the call and never keep it.
    const char *c_str() const { return buf; }
    char buf[URL_BUF_SIZE];
};

// Heap text buffer, wiped and released on every path (it may hold a
// password).
struct secret_buf {
    // The allocation can fail, so users check p before they touch the buffer.
    explicit secret_buf(size_t n) : p(static_cast<char *>(os_malloc0(n))), size(n) {}
    ~secret_buf()
    {
        if (p)
            memset(p, 0, size);
        os_free(p);
    }
    // A copy would make two owners release the same p.
    secret_buf(const secret_buf &) = delete;
    secret_buf &operator=(const secret_buf &) = delete;
    char *p;
    size_t size;
};

// Copies src when it fits (dst untouched otherwise); never logs.
bool copy_text(char *dst, size_t size, const char *src)
{
    // NULL is stored as empty text and counts as success.
    if (!src)
        src = "";
    size_t n = strlen(src);
    // The terminator needs a byte too: with size 4, "abc" is copied and "abcd" is refused.
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

const char *k_env_proxy_file = "ZV_PROXY_FILE";

// Fills out from a proxy URL text (known to hold "://"): 0 or -1.
int proxy_from_url(const char *text, net_proxy *out, pl_err *errp)
{
    // What is kept from u gets copied into out before this buffer is wiped on return.
    secret_buf sb(URL_BUF_SIZE);
    if (!sb.p) {
        ERRP_SET(errp, -8, nullptr);
        return -1;
    }
    str_url u{};
    url_parse(&u, sb.p, URL_BUF_SIZE, text);
    int id = conf_proxy_2_id(u.protocol, errp);
    if (id < 0)
        return -1;
    // out is filled field by field as the checks pass, so after -1 it may hold part of a record.
    out->proto = id;
    // The result needs no check: conf_proxy_2_id let the name through, so it is one of three names
    // of at most six characters.
    copy_text(out->proto_name, sizeof(out->proto_name), u.protocol);
    if (!u.host || !u.host[0]) {
        ERRP_SET(errp, -2, "proxy ip is empty");
        return -1;
    }
    if (!copy_text(out->host, sizeof(out->host), u.host)) {
        ERRP_SET(errp, -2, "proxy ip is too long");
        return -1;
    }
    out->port = u.port;
    // Port 0 counts as missing; no default for the protocol is filled in here.
    if (out->port == 0) {
        ERRP_SET(errp, -2, "proxy port is empty");
        return -1;
    }
    // A null user or password becomes empty text, so a proxy without a login passes.
    if (!copy_text(out->user, sizeof(out->user), u.user) || !copy_text(out->pwd, sizeof(out->pwd), u.passwd)) {
        ERRP_SET(errp, -2, "proxy user or password is too long");
        return -1;
    }
    return 0;
}

// Reverse of conf_proxy_2_id for the three known ids; conf_proxy_save uses it to write "proto".
const char *proto_text(int id)
{
    switch (id) {
    case NET_PROXY_HTTP:
        return "http";
    case NET_PROXY_SOCKS4:
        return "socks4";
    case NET_PROXY_SOCKS5:
        return "socks5";
    default:
        return "unkown";
    }
}

} // namespace

// Accepts a proxy URL either as plain text or base64 encoded and puts the plain text in out: 0 or
// -1, with out untouched on failure.
int net_proxy_url_get(const char *value, char *out, size_t size, pl_err *errp)
{
    if (!value)
        value = "";
    // A colon is not a base64 character, so text with "://" can only be a plain URL.
    if (strstr(value, "://")) {
        if (copy_text(out, size, value))
            return 0;
        ERRP_SET(errp, -2, "proxy url [%s] invalid", masked(value).c_str());
        return -1;
    }
    secret_buf dec(URL_BUF_SIZE);
    if (!dec.p) {
        ERRP_SET(errp, -8, nullptr);
        return -1;
    }
    // The return value is not used; whether the decoded text contains "://" decides.
    str_base64_decode_buf(value, dec.p, dec.size);
    if (strstr(dec.p, "://") && copy_text(out, size, dec.p))
        return 0;
    ERRP_SET(errp, -2, "proxy url [%s] invalid", masked(dec.p).c_str());
    return -1;
}

// The match is exact, so "HTTP" is refused just like NULL.
int conf_proxy_2_id(const char *text, pl_err *errp)
{
    if (text) {
        if (strcmp(text, "http") == 0)
            return NET_PROXY_HTTP;
        if (strcmp(text, "socks4") == 0)
            return NET_PROXY_SOCKS4;
        if (strcmp(text, "socks5") == 0)
            return NET_PROXY_SOCKS5;
    }
    if (errp)
        ERRP_SET(errp, -2, "proxy protocol [%s] Unsupported\n", text ? text : "");
    return -1;
}

// Returns 0 with out filled, 1 when no proxy is configured, or a negative value on error. The
// first source that is set decides alone: a bad proxy_url is an error and does not fall through to
// proxy_name or http_proxy.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy *out, pl_err *errp)
{
    if (proxy_url && proxy_url[0]) {
        if (!strstr(proxy_url, "://")) {
            ERRP_SET(errp, -2, "proxy url [%s] invalid", masked(proxy_url).c_str());
            return -1;
        }
        return proxy_from_url(proxy_url, out, errp);
    }
    if (proxy_name && proxy_name[0]) {
        const char *file = getenv(k_env_proxy_file);
        if (!file) {
            ERRP_SET(errp, -2, "%%ZV_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        // Serves only the debug line below, which shows it masked.
        secret_buf url(URL_BUF_SIZE);
        if (!url.p) {
            ERRP_SET(errp, -8, nullptr);
            return -1;
        }
        int r = conf_proxy_load(file, proxy_name, out, url.p, errp);
        if (r < 0)
            return r;
        NET_DBG("use proxy=%s [%s]\n", proxy_name, masked(url.p).c_str());
        // conf_proxy_load accepts a section with no ip or port, so both are checked here.
        if (!out->host[0]) {
            ERRP_SET(errp, -2, "proxy ip is empty");
            return -1;
        }
        if (out->port == 0) {
            ERRP_SET(errp, -2, "proxy port is empty");
            return -1;
        }
        return 0;
    }
    // An empty http_proxy means the same as an unset one: no proxy, not an error.
    const char *env = getenv("http_proxy");
    if (!env || !env[0])
        return 1;
    if (!strstr(env, "://")) {
        ERRP_SET(errp, -2, "env url [%s] invalid", masked(env).c_str());
        return -1;
    }
    NET_DBG("use http_proxy=%s\n", masked(env).c_str());
    return proxy_from_url(env, out, errp);
}

// Fills rec from one section: 0 or -1, and rec may be partly filled after -1. url may be NULL;
// otherwise it must have room for URL_BUF_SIZE bytes and receives the password in clear text.
int conf_proxy_load(const char *file, const char *section, net_proxy *rec, char *url, pl_err *errp)
{
    conf_ctx *cf = file ? conf_load(file) : nullptr;
    if (!cf) {
        ERRP_SET(errp, -2, "conf_load [%s] failed", file ? file : "");
        return -1;
    }
    int r = -1;
    if (!section || !conf_has_section(cf, section)) {
        ERRP_SET(errp, -2, "proxy name [%s] does not exist", section ? section : "");
    } else {
        const char *proto = conf_get_str(cf, section, "proto", "");
        copy_text(rec->proto_name, sizeof(rec->proto_name), proto);
        int id = conf_proxy_2_id(proto, errp);
        const char *pwd = conf_get_str(cf, section, "pwd", "");
        // The password is stored as hex, two digits per character, so an odd length is broken. The
        // longest even length under the limit is 254 digits, which gives 127 characters, the same
        // maximum conf_proxy_save accepts.
        size_t plen = strlen(pwd ? pwd : "");
        if (id >= 0) {
            rec->proto = id;
            if (!copy_text(rec->host, sizeof(rec->host), conf_get_str(cf, section, "ip", "")) ||
                !copy_text(rec->user, sizeof(rec->user), conf_get_str(cf, section, "user", ""))) {
                ERRP_SET(errp, -2, "proxy name [%s]: ip or user too long", section);
            } else if (plen > 255 || plen % 2 != 0 || str_hex_decode_bin(pwd, 1, rec->pwd, sizeof(rec->pwd)) < 0) {
                // Clears whatever a failed decode may have left behind.
                rec->pwd[0] = '\0';
                ERRP_SET(errp, -2, "proxy pwd [%s] invalid", section);
            } else {
                rec->port = conf_get_int(cf, section, "port", 0);
                r = 0;
            }
        }
    }
    conf_close(cf);
    if (r == 0 && url) {
        int n;
        // The login goes in only when user and password are both set; a user without a password is
        // left out of the URL.
        if (rec->user[0] && rec->pwd[0])
            n = snprintf(url, URL_BUF_SIZE, "%s://%s:%s@%s:%d", rec->proto_name, rec->user, rec->pwd, rec->host,
                         rec->port);
        else
            n = snprintf(url, URL_BUF_SIZE, "%s://%s:%d", rec->proto_name, rec->host, rec->port);
        // snprintf returns the length it needed, so n >= URL_BUF_SIZE means the text was cut. The
        // buffer is wiped so that no partial URL, possibly with a login, stays behind.
        if (n < 0 || n >= URL_BUF_SIZE) {
            memset(url, 0, URL_BUF_SIZE);
            ERRP_SET(errp, -2, "proxy name [%s]: url too long", section);
            r = -1;
        }
    }
    return r;
}

int conf_proxy_save(const char *file, const char *section, const net_proxy *rec)
{
    conf_ctx *cf = file ? conf_load_create(file) : nullptr;
    if (!cf) {
        NET_ERR("conf_create_load %s failed\n", file ? file : "");
        return -1;
    }
    // Room for 127 characters as 254 digits plus the terminator.
    char hex[256];
    size_t plen = strlen(rec->pwd);
    if (plen > 127 || str_bin_encode_hex(rec->pwd, plen, hex, sizeof(hex)) < 0) {
        NET_ERR("encode data failed\n");
        conf_close(cf);
        return -1;
    }
    char port[16];
    snprintf(port, sizeof(port), "%d", rec->port);
    conf_set_str(cf, section, "proto", proto_text(rec->proto));
    conf_set_str(cf, section, "ip", rec->host);
    conf_set_str(cf, section, "port", port);
    conf_set_str(cf, section, "user", rec->user);
    conf_set_str(cf, section, "pwd", hex);
    // The hex digits turn straight back into the password, so they are wiped as well.
    memset(hex, 0, sizeof(hex));
    int r = conf_client_save_private(cf, file);
    conf_close(cf);
    return r;
}

// Returns NULL when there is no path or the file does not load. The caller releases the list with
// str_vector_free.
str_vector *conf_proxy_list()
{
    const char *path = conf_client_get_proxy_path();
    conf_ctx *cf = path[0] ? conf_load(path) : nullptr;
    if (!cf)
        return nullptr;
    str_vector *v = conf_get_sections(cf);
    conf_close(cf);
    return v;
}

// n counts from 1, so n = 1 gives items[0]. out must have room for 256 bytes and stays empty when
// n is out of range or the name does not fit.
char *conf_proxy_name_at(int n, char *out)
{
    out[0] = '\0';
    if (n < 1)
        return out;
    str_vector *v = conf_proxy_list();
    if (v) {
        if (n <= v->count)
            copy_text(out, 256, v->items[n - 1]);
        str_vector_free(v);
    }
    return out;
}

int conf_proxy_load_url(const char *section, char *url)
{
    net_proxy *rec = static_cast<net_proxy *>(os_malloc0(sizeof(net_proxy)));
    if (!rec)
        return -1;
    int r = conf_proxy_load(conf_client_get_proxy_path(), section, rec, url, nullptr);
    // The record holds the decoded password.
    memset(rec, 0, sizeof(*rec));
    os_free(rec);
    return r;
}

// Returns 0 with an empty name when entry n does not exist. Otherwise it returns the
// conf_proxy_load result, or 1 when rec is null and only the name was wanted.
int conf_proxy_load_at(int n, char *name, net_proxy *rec)
{
    conf_proxy_name_at(n, name);
    if (name[0] && rec) {
        secret_buf url(URL_BUF_SIZE);
        if (!url.p)
            return -1;
        return conf_proxy_load(conf_client_get_proxy_path(), name, rec, url.p, nullptr);
    }
    return name[0] ? 1 : 0;
}

int conf_proxy_update(const char *old_name, const char *new_name, const net_proxy *rec)
{
    const char *path = conf_client_get_proxy_path();
    // Only a changed name needs the rename; with no old name this is a plain save. Without the
    // rename, the save below would leave the old section next to the new one.
    if (old_name && old_name[0] && strcmp(old_name, new_name ? new_name : "") != 0) {
        conf_ctx *cf = conf_load(path);
        if (cf) {
            if (conf_rename_section(cf, old_name, new_name) == 0)
                conf_client_save_private(cf, path);
            conf_close(cf);
        }
    }
    // conf_proxy_save loads the file again by itself, so the rename has to be written out before
    // this call.
    return conf_proxy_save(path, new_name, rec);
}
