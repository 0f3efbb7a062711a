// URLs and plain paths: parsing into parts, scheme classes, reading and
// writing the key=value items of the query, and printing back, also in forms
// for log lines that hide credentials and secret query values.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_map;

// Size of the text buffers of the URL functions.
#define URL_BUF_SIZE 8192
// Size of the small output buffers (scheme, host).
#define URL_PART_SIZE 4096

// Query keys whose values never show in a display form (any letter case).
inline constexpr const char *k_url_secret_keys[] = {"key",    "password",  "passwd", "pass",
                                                    "token",  "secret",    "proxy_url", "cookie"};

// Scheme classes of url_get_proto_type.
enum url_proto_type {
    URL_PROTO_UNKNOWN = 0,
    URL_PROTO_FILE = 1,
    URL_PROTO_HTTP = 3,  // http, https
    URL_PROTO_ZVP = 4,   // zvp, zvps
    URL_PROTO_FTP = 5,   // ftp, ftps
    URL_PROTO_DEV = 8,
    URL_PROTO_NET = 9,
    URL_PROTO_NAME = 16,  // a "///name/rest" text
};

// Modes of url_set_query.
enum url_set_query_mode {
    URL_QUERY_SET_ALWAYS = 1,     // replace matching items, or append
    URL_QUERY_SET_NOT_EXIST = 2,  // keep matching items, or append
    URL_QUERY_SET_EXIST = 3,      // replace matching items, never append
    URL_QUERY_DEL_EXIST = 4,      // remove matching items
};

// A parsed URL.  Every text points into buf (the caller's buffer).
// A URL text of full size as a record, for a buffer on the heap
// (os_heap_rec<url_text>): the URL functions and the drivers' probes run
// inside nested opens on the small stacks of worker threads.
struct url_text {
    char t[URL_BUF_SIZE];
};

struct str_url {
    const char *protocol;  // scheme; "name" for "///", "file" for a plain path
    const char *user;
    const char *passwd;
    const char *host;      // without the brackets of "[v6]"
    uint16_t port;         // 0 when none
    const char *path;      // "/" when a URL has none
    const char *query;     // without the '?'
    const char *hash;      // fragment without the '#'
    char *buf;
    int32_t buf_size;
};

// Parsing and classifying.
// Fills url from text; the texts are laid out in buf within the smaller of
// size and URL_BUF_SIZE bytes, never past it.  Every text parses: 0.
int url_parse(str_url *url, char *buf, size_t size, const char *text);
// In place: blanks and enclosing quotes removed repeatedly, '\\' to '/'.
char *url_normalize(char *text);
int url_get_proto(const char *text, char *out);  // out: URL_PART_SIZE bytes
int url_get_proto_type(const char *text);
char *url_get_proto_prefix(const char *text, char *out);  // "<scheme>://..."
int url_get_host(const char *text, char *out);            // -1 for an empty host
int url_get_path(const char *text, char *out, size_t size);  // -1 for an empty path
// The name part of the path (read into (out, size)); out when there is none.
char *url_get_file_name(const char *text, char *out, size_t size);
// port, or 80 / 443 for "http" / "https" without one, else 0.
int url_get_port(const str_url *url);
int url_is_net(const str_url *url);  // tcp tcps http https zvp zvps
int url_is_ssl(const str_url *url);  // tcps https zvps
int url_is_plain_path(const char *text);
int url_is_absolute(const char *text);
int str_is_digit_colon(const char *text);
// Splits "///name/rest"; name and rest are URL_BUF_SIZE bytes.  0.
int url_split_name(const char *text, char *name, char *rest, int keep_slash);

// Query values; text is a URL or a bare "k1=v1&k2=v2" list.
char *url_get_query(const char *text, const char *key, const char *def, char *out, size_t size);
char *url_get_query_dup(const char *text, const char *key, const char *def);
int32_t url_get_query_int(const char *text, const char *key, int32_t def);
int64_t url_get_query_int64(const char *text, const char *key, int64_t def);
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def);
int url_has_query(const char *text, const char *key);
int url_query_exists(const char *text, const char *key);  // 0 without '?'
// A new map (flags 0x101) of keys and decoded values; NULL for no query.
str_map *url_get_query_map(const char *text);

// Query changes on a text in a URL_BUF_SIZE buffer, in place: 0, or -1 with
// the URL unchanged (the refusal is logged, masked).
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);
int url_set_query_esc(char *url, const char *key, const char *val, int mode);
int url_set_query_int(char *url, const char *key, int val, int mode);
int url_set_query_int64(char *url, const char *key, int64_t val, int mode);
int url_add_query(char *url, const char *key, const char *val);
int url_add_query_raw(char *url, const char *key, const char *val);
int url_add_query_int(char *url, const char *key, int val);
int url_add_query_int64(char *url, const char *key, int64_t val);
int url_add_query2(char *url, const char *key, const char *val);
int url_add_query_int2(char *url, const char *key, int val);
int url_add_query_int64_2(char *url, const char *key, int64_t val);
int url_add_query_kv(char *url, const char *item);
int url_add_query_kv_raw(char *url, const char *item);
// The value is standard / URL-mode ("-_", pad ',') base64 of the text with
// its NUL.
int url_add_query_base64(char *url, const char *key, const char *text);
int url_add_query_base64_url(char *url, const char *key, const char *text);
int url_del_query(char *url, const char *key);
// Appends "?item" or "&item" as it stands.
int url_add_query_str(char *url, const char *item);
// Appends a path (before the query when there is one).
int url_add_path(char *url, const char *path);

// Printing (out: URL_BUF_SIZE bytes).
char *url_to_str(const str_url *url, char *out);
// The display form for logs: credentials, host and port as words, secret
// query values as "_".  The one masking function of the program.
char *url_safe_hide_fmt(const char *text, char *out);
// Shows the user and host but no password, and hides the values of alg and
// of the secret query keys.
char *url_hide_key_fmt(const char *text, char *out);
// In place, for texts that must keep their length (the process's own
// argument strings): every character of the password of a URL's user part
// (also in the scp form "user:pw@host:/path", the form "//user:pw@host/p"
// and URLs inside query values) and of the values of the secret query keys
// that the display forms hide becomes '*'; every other character stays.
// The number of characters changed.
size_t url_mask_in_place(char *text);
// Prints the parts on standard output (secret query values hidden).
void url_dump(const str_url *url);
// In place (URL_BUF_SIZE bytes): quotes when the text holds a blank, tab or
// ';'.
char *url_dquote(char *text);
char *url_squote(char *text);
char *url_mem_name(char *out, const void *ptr, size_t size);
int url_mem_parse(const char *text, void **ptr, size_t *size);
