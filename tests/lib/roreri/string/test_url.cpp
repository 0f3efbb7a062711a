#include "roreri/string/str_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/roreri/basic/py_oracle.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_map.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"

namespace {

struct parts {
    std::string protocol, user, passwd, host;
    int port;
    std::string path, query, hash;
};

parts parse(const std::string &text)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    EXPECT_EQ(url_parse(&u, buf, sizeof(buf), text.c_str()), 0);
    return {u.protocol, u.user, u.passwd, u.host, u.port, u.path, u.query, u.hash};
}

void expect_parts(const parts &got, const parts &want, const std::string &text)
{
    EXPECT_EQ(got.protocol, want.protocol) << text;
    EXPECT_EQ(got.user, want.user) << text;
    EXPECT_EQ(got.passwd, want.passwd) << text;
    EXPECT_EQ(got.host, want.host) << text;
    EXPECT_EQ(got.port, want.port) << text;
    EXPECT_EQ(got.path, want.path) << text;
    EXPECT_EQ(got.query, want.query) << text;
    EXPECT_EQ(got.hash, want.hash) << text;
}

TEST(url_parse, edge_rows)
{
    const struct {
        const char *text;
        parts want;
    } rows[] = {
        {"D:\\dir\\f.img", {"file", "", "", "", 0, "D:/dir/f.img", "", ""}},
        {"\"D:\\dir\\f.img\"", {"file", "", "", "", 0, "D:/dir/f.img", "", ""}},
        {"  '/a b/c'  ", {"file", "", "", "", 0, "/a b/c", "", ""}},
        {"/p?x=1#y", {"file", "", "", "", 0, "/p", "x=1#y", ""}},
        {"///store/a/b?x=1", {"name", "", "", "store", 0, "/a/b", "x=1", ""}},
        {"zvp://us:pw@h:6688/x", {"zvp", "us", "pw", "h", 6688, "/x", "", ""}},
        {"zvps://h", {"zvps", "", "", "h", 0, "/", "", ""}},
        {"zvp://[::1]:8080/x", {"zvp", "", "", "::1", 8080, "/x", "", ""}},
        {"zvp://[::1", {"zvp", "", "", "::1", 0, "/", "", ""}},
        {"zvp://h:70000/", {"zvp", "", "", "h", 4464, "/", "", ""}},
        {"zvp://h:/p", {"zvp", "", "", "h", 0, "/p", "", ""}},
        {"zvp://h:1234567890123/p", {"zvp", "", "", "h", 0, "3/p", "", ""}},
        // an '@' after the authority never moves the host
        {"zvp://h/p?x=a@b", {"zvp", "", "", "h", 0, "/p", "x=a@b", ""}},
        {"zvp://h/a@b/c", {"zvp", "", "", "h", 0, "/a@b/c", "", ""}},
        {"zvp://h?x=u:p@evil", {"zvp", "", "", "h", 0, "/", "x=u:p@evil", ""}},
        // the last '@' of the authority: a password may hold '@' and ':'
        {"zvp://u:p@s:s@h:1/p", {"zvp", "u", "p@s:s", "h", 1, "/p", "", ""}},
        {"zvp://u@h", {"zvp", "u", "", "h", 0, "/", "", ""}},
        {"zvp://h/p??  x=1#f", {"zvp", "", "", "h", 0, "/p", "x=1", "f"}},
        {"zvp://h/p#f?x", {"zvp", "", "", "h", 0, "/p", "", "f?x"}},
        {"zvp://h#f", {"zvp", "", "", "h#f", 0, "/", "", ""}},
        {"zvp://h\\dir\\f", {"zvp", "", "", "h", 0, "/dir/f", "", ""}},
        {"zvp://h   /p", {"zvp", "", "", "h", 0, "/p", "", ""}},
        {"", {"file", "", "", "", 0, "", "", ""}},
    };
    for (const auto &r : rows)
        expect_parts(parse(r.text), r.want, r.text);

    log_capture cap;
    // 8192 characters or more parse as empty; parts that no longer fit the
    // buffer stay empty
    expect_parts(parse(std::string(8192, 'a')), {"file", "", "", "", 0, "", "", ""}, "8192 a");
    expect_parts(parse(std::string(8184, 'a')), {"file", "", "", "", 0, std::string(8184, 'a'), "", ""}, "8184");
    expect_parts(parse(std::string(8191, 'a')), {"file", "", "", "", 0, "", "", ""}, "8191");
    EXPECT_EQ(cap.take().size(), 2u);  // the overflow report and its stack line
}

TEST(url_parse, agrees_with_urlsplit)
{
    const std::string out = py_run(R"(
import random, urllib.parse as up
r = random.Random(11)
al = 'abcdefghijklmnopqrstuvwxyz0123456789'
def w(chars, lo, hi):
    return ''.join(r.choice(chars) for _ in range(r.randint(lo, hi)))
for i in range(600):
    scheme = r.choice(['zvp', 'zvps', 'http', 'https', 'ftp', 'tcp'])
    user = w(al + '-._~', 1, 8) if r.random() < .6 else ''
    pw = w(al + "-._~!$*+,;=:@", 1, 10) if user and r.random() < .7 else ''
    auth = (user + (':' + pw if pw else '') + '@') if user else ''
    host = w(al, 1, 8) + r.choice(['', '.example', '.a-b.org'])
    if r.random() < .1:
        host = '[' + r.choice(['::1', 'fe80::1', '2001:db8::7']) + ']'
    port = ':%d' % r.randint(1, 65535) if r.random() < .6 else ''
    path = ''.join('/' + w(al + "-._~!$*+,;=:@", 0, 6) for _ in range(r.randint(1, 3)))
    query = '&'.join(w(al, 1, 5) + '=' + w(al + '-._~%+:@/', 0, 8) for _ in range(r.randint(0, 3)))
    frag = w(al + '-._~/?:@', 1, 6) if r.random() < .3 else ''
    url = scheme + '://' + auth + host + port + path + ('?' + query if query else '') + ('#' + frag if frag else '')
    s = up.urlsplit(url)
    f = [url, s.scheme, s.username or '', s.password or '', s.hostname or '', str(s.port or 0), s.path, s.query, s.fragment]
    print('\x1f'.join(f))
)");
    std::istringstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t p; (p = line.find('\x1f', start)) != std::string::npos; start = p + 1)
            f.push_back(line.substr(start, p - start));
        f.push_back(line.substr(start));
        ASSERT_EQ(f.size(), 9u) << line;
        expect_parts(parse(f[0]), {f[1], f[2], f[3], f[4], std::stoi(f[5]), f[6], f[7], f[8]}, f[0]);
        n++;
    }
    EXPECT_EQ(n, 600);
}

TEST(url_parse, stays_within_a_small_buffer)
{
    const std::string text = "zvp://user:password@host.example:6688/a/long/path?key=value&x=1#fragment";
    for (size_t size : {1u, 5u, 9u, 20u, 40u, 64u, 100u}) {
        std::vector<char> exact(size);  // ASan sees any byte past the end
        str_url u;
        ASSERT_EQ(url_parse(&u, exact.data(), size, text.c_str()), 0);
        EXPECT_EQ(u.buf_size, static_cast<int32_t>(size));
        for (const char *part : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash})
            EXPECT_LT(strlen(part), size);
        EXPECT_EQ(u.port, 6688);
    }
    std::vector<char> fits(100);
    str_url u;
    url_parse(&u, fits.data(), fits.size(), text.c_str());
    EXPECT_STREQ(u.host, "host.example");
    EXPECT_STREQ(u.query, "key=value&x=1");
}

TEST(url, classes_ports_and_getters)
{
    const struct {
        const char *text;
        int type, port, net, ssl;
    } rows[] = {
        {"/a/b", URL_PROTO_FILE, 0, 0, 0},          {"HTTP://h/", URL_PROTO_HTTP, 80, 0, 0},
        {"https://h/", URL_PROTO_HTTP, 443, 1, 1},  {"https://h:8443/", URL_PROTO_HTTP, 8443, 1, 1},
        {"zvps://h", URL_PROTO_ZVP, 0, 1, 1},       {"zvp://h", URL_PROTO_ZVP, 0, 1, 0},
        {"FTPS://h", URL_PROTO_FTP, 0, 0, 0},       {"dev://x", URL_PROTO_DEV, 0, 0, 0},
        {"net://x", URL_PROTO_NET, 0, 0, 0},        {"///n/x", URL_PROTO_NAME, 0, 0, 0},
        {"tcps://h:9", URL_PROTO_UNKNOWN, 9, 1, 1}, {"ZVPS://h", URL_PROTO_ZVP, 0, 0, 0},
    };
    for (const auto &r : rows) {
        char buf[URL_BUF_SIZE];
        str_url u;
        url_parse(&u, buf, sizeof(buf), r.text);
        EXPECT_EQ(url_get_proto_type(r.text), r.type) << r.text;
        EXPECT_EQ(url_get_port(&u), r.port) << r.text;
        EXPECT_EQ(url_is_net(&u), r.net) << r.text;
        EXPECT_EQ(url_is_ssl(&u), r.ssl) << r.text;
    }
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_proto("zvp://h/x", out), 0);
    EXPECT_STREQ(out, "zvp");
    EXPECT_STREQ(url_get_proto_prefix("zvp://u:p@h/x", out), "zvp://...");
    EXPECT_EQ(url_get_host("zvp://u:p@h:1/x", out), 0);
    EXPECT_STREQ(out, "h");
    EXPECT_EQ(url_get_host("/plain", out), -1);
    EXPECT_EQ(url_get_path("zvp://h/d/f.img?x=1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/d/f.img");
    EXPECT_STREQ(url_get_file_name("zvp://h/d/f.img?x=1", out, sizeof(out)), "f.img");
    EXPECT_STREQ(url_get_file_name("?x=1", out, sizeof(out)), "");
    EXPECT_EQ(url_is_plain_path(" \"c:\\x\" "), 1);
    EXPECT_EQ(url_is_plain_path("zvp://h"), 0);
    EXPECT_EQ(url_is_absolute("zvp://h"), 1);
    EXPECT_EQ(url_is_absolute("/x"), 1);
    EXPECT_EQ(url_is_absolute("c:x"), 1);
    EXPECT_EQ(url_is_absolute("x/y"), 0);
    EXPECT_EQ(str_is_digit_colon("1:x"), 1);
    EXPECT_EQ(str_is_digit_colon("a:x"), 0);

    char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
    const struct {
        const char *text;
        int keep;
        const char *name, *rest;
    } split[] = {
        {"///store/a/b?x=1", 1, "store", "/a/b?x=1"}, {"///store/a/b?x=1", 0, "store", "a/b?x=1"},
        {"///store", 1, "store", ""},                 {"///store", 0, "store", "/"},
        {" '/x/y' ", 1, "", "/x/y"},
    };
    for (const auto &s : split) {
        EXPECT_EQ(url_split_name(s.text, name, rest, s.keep), 0);
        EXPECT_STREQ(name, s.name) << s.text;
        EXPECT_STREQ(rest, s.rest) << s.text;
    }

    char mem[URL_BUF_SIZE];
    int x;
    url_mem_name(mem, &x, 4096);
    void *p = nullptr;
    size_t size = 0;
    EXPECT_EQ(url_mem_parse(mem, &p, &size), 0);
    EXPECT_EQ(p, &x);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(url_mem_parse("mem://zz", &p, &size), -1);
}

TEST(url, to_str_prints_parts_back)
{
    const struct {
        const char *in, *out;
    } rows[] = {
        {"zvp://u:p@h:6688/x?a=1#f", "zvp://u:p@h:6688/x?a=1#f"},
        {"zvp://u@h/x", "zvp://u@h/x"},
        {"zvps://h", "zvps://h/"},
        {"/a/b?x=1", "file:///a/b"},
    };
    for (const auto &r : rows) {
        char buf[URL_BUF_SIZE], out[URL_BUF_SIZE];
        str_url u;
        url_parse(&u, buf, sizeof(buf), r.in);
        EXPECT_STREQ(url_to_str(&u, out), r.out);
    }
}

// --- query readers -------------------------------------------------------

TEST(url_query, readers)
{
    char out[64];
    const struct {
        const char *text, *key, *want;
    } rows[] = {
        {"a=1&b=%41", "b", "A"},         {"a=1&b=%41", "c", "dflt"},  {"f?a=1& b = 2 ", "b", "2"},
        {"f?a=1#frag", "a", "1#frag"},   {"f?a=x+y", "a", "x+y"},     {"f?a=1&flag&b=2", "b", "2"},
        {"f?A=1&a=2", "a", "2"},         {"f?a==x", "a", "=x"},       {"/plain/path", "a", "dflt"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(url_get_query(r.text, r.key, "dflt", out, sizeof(out)), r.want) << r.text;
    EXPECT_STREQ(url_get_query(nullptr, "a", "dflt", out, sizeof(out)), "dflt");
    char *dup = url_get_query_dup("f?k=v%2Fw", "k", nullptr);
    EXPECT_STREQ(dup, "v/w");
    os_free(dup);

    log_capture cap;
    EXPECT_EQ(url_get_query_int("f?n=abc", "n", 7), 0);
    EXPECT_EQ(url_get_query_int("f?n=", "n", 7), 7);
    EXPECT_EQ(url_get_query_int("f?m=1", "n", 7), 7);
    EXPECT_EQ(url_get_query_int("f?n=-12", "n", 7), -12);
    EXPECT_EQ(url_get_query_int64("f?n=-5000000000", "n", 1), -5000000000LL);
    EXPECT_EQ(url_get_query_size("f?s=1k", "s", 1), 1024u);
    EXPECT_EQ(url_get_query_size("f?s=", "s", 9), 9u);
    EXPECT_EQ(url_get_query_int(("f?n=" + std::string(64, '1')).c_str(), "n", 7), 7);
    cap.take();

    EXPECT_EQ(url_has_query("a=1", "a"), 1);
    EXPECT_EQ(url_query_exists("a=1", "a"), 0);
    EXPECT_EQ(url_query_exists("f?a=1", "a"), 1);
    EXPECT_EQ(url_has_query("f?a=1", "b"), 0);
}

TEST(url_query, decoding_agrees_with_unquote)
{
    const std::string out = py_run(R"(
import random, urllib.parse as up
r = random.Random(5)
plain = 'abcdefXYZ0189-._~+:/@!*'
for i in range(300):
    v = ''
    for _ in range(r.randint(1, 12)):
        k = r.random()
        if k < .5:
            v += r.choice(plain)
        elif k < .85:
            v += '%%%02X' % r.randint(0x20, 0x7e)
        else:
            v += '%%%02x' % r.randint(0x20, 0x7e)
    print(v + '\x1f' + up.unquote(v))
)");
    std::istringstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        size_t p = line.find('\x1f');
        ASSERT_NE(p, std::string::npos);
        std::string raw = line.substr(0, p), want = line.substr(p + 1);
        char got[URL_BUF_SIZE];
        std::string url = "zvp://h/p?x=1&v=" + raw + "&y=2";
        EXPECT_EQ(std::string(url_get_query(url.c_str(), "v", "", got, sizeof(got))), want) << raw;
        ASSERT_EQ(str_get_url_args_val(("a=b&v=" + raw).c_str(), "v", got, sizeof(got)), 0);
        EXPECT_EQ(std::string(got), want) << raw;
        n++;
    }
    EXPECT_EQ(n, 300);
}

TEST(url_query, map_of_the_query)
{
    str_map *m = url_get_query_map("zvp://h/p?a=1&b=%41&a=1&c=");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 3u);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m, "a")), "1");
    EXPECT_STREQ(static_cast<char *>(str_map_get(m, "b")), "A");
    EXPECT_STREQ(static_cast<char *>(str_map_get(m, "c")), "");
    str_map_free(m);
    EXPECT_EQ(url_get_query_map("zvp://h/p"), nullptr);

    log_capture cap;
    m = url_get_query_map("/f?a=1&flag&b=2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    str_map_free(m);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "str_get_key_and_val [flag] failed\n");
}

// --- query changes -------------------------------------------------------

// A URL in its own 8192-byte buffer.
struct url_buf {
    std::vector<char> b = std::vector<char>(URL_BUF_SIZE);
    explicit url_buf(const std::string &s) { memcpy(b.data(), s.c_str(), s.size() + 1); }
    char *p() { return b.data(); }
};

TEST(url_set_query, mode_table)
{
    const struct {
        const char *url, *key, *val;
        int escape, mode;
        const char *want;
    } rows[] = {
        {"f?a=1&b=2", "a", "9", 1, 1, "f?a=9&b=2"},
        {"f?a=1&b=2", "a", "", 1, 4, "f?b=2"},
        {"f?a=1", "a", "", 1, 4, "f"},
        {"f", "a", "9", 1, 3, "f"},
        {"f", "a", "", 1, 4, "f"},
        {"f?", "a", "9", 1, 1, "f?a=9"},
        {"f?", "a", "9", 1, 3, "f"},
        {"f?a=1&b=2&a=1", "c", "3", 1, 1, "f?a=1&b=2&c=3"},
        {"f?a=1&b=2&a=1", "a", "9", 1, 2, "f?a=1&b=2"},
        {"f?a=1&a=2", "a", "3", 1, 1, "f?a=3&a=3"},
        {"f?ab=1&a=2", "a", "3", 1, 3, "f?ab=1&a=3"},
        {"f? a=1", "a", "3", 1, 3, "f? a=1"},
        {"f?b=1", "a", "2", 1, 2, "f?b=1&a=2"},
        {"f?b=1", "a", "2", 1, 3, "f?b=1"},
        {"f", "a", "2", 1, 2, "f?a=2"},
        {"f?a=1&&b=2&&c", "b", "5", 1, 3, "f?a=1&&b=5&c"},
        {"f?a=1", "a", "x y", 1, 1, "f?a=x%20y"},
        {"f?a=1", "a", "x&y=z", 1, 1, "f?a=x%26y%3Dz"},
        {"f", "a", "x%20y", 0, 1, "f?a=x%20y"},
    };
    for (const auto &r : rows) {
        url_buf u(r.url);
        EXPECT_EQ(url_set_query(u.p(), r.key, r.val, r.escape, r.mode), 0) << r.url << " " << r.key;
        EXPECT_STREQ(u.p(), r.want) << r.url << " " << r.key << " mode " << r.mode;
    }
    // the other entry points
    url_buf u("zvp://h/p");
    EXPECT_EQ(url_add_query(u.p(), "a", "1 2"), 0);
    EXPECT_EQ(url_add_query_raw(u.p(), "b", "%41"), 0);
    EXPECT_EQ(url_add_query_int(u.p(), "c", -3), 0);
    EXPECT_EQ(url_add_query_int64(u.p(), "d", 5000000000LL), 0);
    EXPECT_EQ(url_add_query_kv(u.p(), "e=x y"), 0);
    EXPECT_EQ(url_add_query_kv_raw(u.p(), "f=%42"), 0);
    EXPECT_EQ(url_add_query_kv(u.p(), "novalue"), -1);
    EXPECT_EQ(url_set_query_int(u.p(), "c", 4, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_add_query_base64(u.p(), "g", "a?"), 0);
    EXPECT_EQ(url_add_query_base64_url(u.p(), "h", "a?"), 0);
    EXPECT_STREQ(u.p(), "zvp://h/p?a=1%202&b=%41&c=-3&d=5000000000&e=x%20y&f=%42&g=YT8A&h=YT8A");
    EXPECT_EQ(url_del_query(u.p(), "a"), 0);
    EXPECT_EQ(url_set_query_esc(u.p(), "b", "z", URL_QUERY_SET_EXIST), 0);
    char v[64];
    EXPECT_STREQ(url_get_query(u.p(), "b", "", v, sizeof(v)), "z");
    EXPECT_STREQ(url_get_query(u.p(), "a", "gone", v, sizeof(v)), "gone");
}

TEST(url_set_query, base64_forms_differ_in_alphabet)
{
    // bytes 0xfb 0xff give '+' and '/' in the standard alphabet
    url_buf a("f"), b("f");
    ASSERT_EQ(url_add_query_base64(a.p(), "k", "\xfb\xff"), 0);
    ASSERT_EQ(url_add_query_base64_url(b.p(), "k", "\xfb\xff"), 0);
    EXPECT_STREQ(a.p(), "f?k=%2B/8A");
    EXPECT_STREQ(b.p(), "f?k=-_8A");
}

TEST(url_set_query, refusals_leave_the_url_and_log_once_masked)
{
    const std::string url = "zvp://usr:S3CRETpw@h:1/p?key=K3YSECRET&password=PWSECRET&x=1";
    const std::string long_val(URL_BUF_SIZE, 'v');
    const struct {
        const char *key;
        const char *val;
        int escape, mode;
        const char *err;
    } rows[] = {
        {nullptr, "1", 1, 1, "key or val cannot be null"},
        {"a", nullptr, 1, 1, "key or val cannot be null"},
        {"", "1", 1, 1, "key cannot be empty"},
        {"a b", "1", 1, 1, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a=", "1", 1, 1, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a", "x&y", 0, 1, "escape_val cannot contain [&]"},
        {"key", "V4L&SECRET", 0, 1, "escape_val cannot contain [&]"},
        {"a", "", 1, 1, "val cannot be empty"},
        {"a", "", 1, 9, "val cannot be empty"},
        {"a", long_val.c_str(), 1, 2, "val cannot be empty"},
        {"a", long_val.c_str(), 0, 3, "val cannot be empty"},
    };
    for (const auto &r : rows) {
        url_buf u(url);
        log_capture cap;
        EXPECT_EQ(url_set_query(u.p(), r.key, r.val, r.escape, r.mode), -1) << r.err;
        EXPECT_EQ(memcmp(u.p(), url.c_str(), url.size() + 1), 0) << r.err;
        auto lines = cap.take();
        int err_lines = 0;
        for (const auto &l : lines) {
            for (const char *secret : {"S3CRETpw", "K3YSECRET", "PWSECRET", "V4L", "usr"})
                EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
            if (l.text.rfind("url=[", 0) == 0) {
                err_lines++;
                // a long value fills the log line; the error text is cut off
                if (l.text.size() < 8000) {
                    EXPECT_NE(l.text.find(std::string("error: ") + r.err + "\n"), std::string::npos) << l.text;
                }
                EXPECT_EQ(l.text.find("url=[zvp://user:pwd@host:port/p?key=_&password=_&x=1]"), 0u) << l.text;
            }
        }
        EXPECT_EQ(err_lines, 1) << r.err << log_capture::join(lines);
    }
    url_buf u("f");
    log_capture cap;
    EXPECT_EQ(url_set_query(u.p(), "a", "", 1, 7), -1);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "url=[f] key=[a] val=[] escape=[1] mode=[unkown(7)] error: val cannot be empty\n");
    EXPECT_EQ(url_set_query(u.p(), "a", "", 1, 4), 0);
}

TEST(url_set_query, a_full_buffer_is_never_overrun)
{
    const std::string with_query = "f?" + std::string(8189, 'a');
    const std::string plain(8191, 'p');
    for (const std::string &s : {with_query, plain}) {
        // the exact 8192 bytes: ASan sees a write past them
        url_buf u(s);
        log_capture cap;
        EXPECT_EQ(url_add_query(u.p(), "k", "v"), -1);
        EXPECT_EQ(url_add_query_str(u.p(), "k=v"), -1);
        EXPECT_EQ(url_add_path(u.p(), "x"), -1);
        EXPECT_EQ(std::string(u.p()), s);
        EXPECT_EQ(cap.take().size(), 3u);
    }
    // 8188 + "?k=v" needs 8193 bytes; 8187 fills the buffer exactly
    url_buf u(std::string(8188, 'p'));
    EXPECT_EQ(url_add_query(u.p(), "k", "v"), -1);
    url_buf w(std::string(8187, 'p'));
    EXPECT_EQ(url_add_query(w.p(), "k", "v"), 0);
    EXPECT_EQ(strlen(w.p()), 8191u);
}

TEST(url, add_path_and_query_text)
{
    const struct {
        const char *url, *path, *want;
    } rows[] = {
        {"zvp://h/d", "f", "zvp://h/df"},
        {"zvp://h/d?x=1", "f", "zvp://h/d/f?x=1"},
        {"zvp://h/d?x=1", "/f", "zvp://h/d/f?x=1"},
        {"zvp://h/d?x=1", "\\f", "zvp://h/d\\f?x=1"},
    };
    for (const auto &r : rows) {
        url_buf u(r.url);
        EXPECT_EQ(url_add_path(u.p(), r.path), 0);
        EXPECT_STREQ(u.p(), r.want);
    }
    url_buf u("///n/a");
    EXPECT_EQ(url_add_query_str(u.p(), "x=1 2"), 0);
    EXPECT_EQ(url_add_query_str(u.p(), "y"), 0);
    EXPECT_STREQ(u.p(), "///n/a?x=1 2&y");

    url_buf q("/a b");
    EXPECT_STREQ(url_dquote(q.p()), "\"/a b\"");
    url_buf s("/ab");
    EXPECT_STREQ(url_squote(s.p()), "/ab");
}

// --- masking -------------------------------------------------------------

TEST(url_hide, display_forms)
{
    const struct {
        const char *in, *safe, *key;
    } rows[] = {
        {"zvp://u:pw@h:6688/p?a=1&key=abc#f", "zvp://user:pwd@host:port/p?a=1&key=_#hash",
         "zvp://u@h:6688/p?a=1&key=_#f"},
        {"zvp://u@h/p", "zvp://user@host/p", "zvp://u@h/p"},
        {"zvps://h", "zvps://host/", "zvps://h/"},
        {"/tmp/x?key=abc", "/tmp/x?key=_", "/tmp/x?key=_"},
        {"/tmp/x", "/tmp/x", "/tmp/x"},
        {"///store/a?x=1", "///host/a?x=1", "///store/a?x=1"},
        {"http://h/?proxy=socks5://u:p@px:1080&proxy_url=abc", "http://host/?proxy=_&proxy_url=_",
         "http://h/?proxy=_&proxy_url=_"},
        {"http://h/?proxy=socks5%3A%2F%2Fu%3Ap%40px", "http://host/?proxy=_", "http://h/?proxy=_"},
        {"http://h/?proxy=px:1080", "http://host/?proxy=px:1080", "http://h/?proxy=px:1080"},
        {"f?password=a&passwd=b&alg=aes", "f?password=_&passwd=_&alg=aes", "f?password=_&passwd=_&alg=_"},
        {"f?key =abc&k=1", "f?key =_&k=1", "f?key =_&k=1"},
        {"f?key=", "f?key=_", "f?key=_"},
        {"f?key=a&key=b&key=a", "f?key=_&key=_", "f?key=_&key=_"},
        // a "://" inside the query makes everything before it the scheme
        {"/i?key=abc&proxy=s://u:p@h", "/i?key=_&proxy=s://user:pwd@host/",
         "/i?key=_&proxy=s://user:pwd@host/"},
    };
    for (const auto &r : rows) {
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_safe_hide_fmt(r.in, out), r.safe) << r.in;
        EXPECT_STREQ(url_hide_key_fmt(r.in, out), r.key) << r.in;
    }
    char out[URL_BUF_SIZE] = "x";
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
    EXPECT_HARD_STOP(url_safe_hide_fmt("zvp://h", nullptr), "out!=NULL");
}

TEST(url_hide, generated_secrets_never_show)
{
    std::mt19937 rng(3);
    const std::string al = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    auto secret = [&](size_t n) {
        std::string s = "Q";
        while (s.size() < n)
            s += al[rng() % al.size()];
        return s;
    };
    for (int i = 0; i < 200; i++) {
        std::vector<std::string> secrets;
        auto sec = [&](size_t n) {
            secrets.push_back(secret(n));
            return secrets.back();
        };
        std::string pw = sec(6 + rng() % 20);
        std::string query = "a=1&key=" + sec(8 + rng() % 60) + "&password=" + sec(8) + "&passwd=" + sec(8) +
                            "&proxy_url=" + sec(12) + "&proxy=socks5://" + sec(5) + ":" + sec(7) + "@p:1";
        std::string texts[] = {
            "zvp://usr:" + pw + "@h" + std::to_string(i) + ":6688/d/f?" + query + "#frag",
            "/tmp/img" + std::to_string(i) + "?" + query,
            "zvps://u:" + sec(9) + "@[::1]/p?" + query,
            "///store/a?" + query,
        };
        for (const std::string &t : texts) {
            char out[URL_BUF_SIZE];
            log_capture cap;
            std::string shown = url_safe_hide_fmt(t.c_str(), out);
            shown += url_hide_key_fmt(t.c_str(), out);
            char buf[URL_BUF_SIZE];
            str_url u;
            url_parse(&u, buf, sizeof(buf), t.c_str());
            testing::internal::CaptureStdout();
            url_dump(&u);
            shown += testing::internal::GetCapturedStdout();
            // the setter's error line on this URL
            url_buf ub(t);
            url_set_query(ub.p(), "key", "", 1, 1);
            url_set_query(ub.p(), "proxy", "s://u:Qx@p&", 0, 1);
            for (const auto &l : cap.take())
                shown += l.text;
            for (const auto &s : secrets)
                ASSERT_EQ(shown.find(s), std::string::npos) << s << " in " << shown;
            ASSERT_EQ(shown.find("Qx"), std::string::npos) << shown;
        }
    }
}

TEST(url_hide, dump_prints_parts_without_password)
{
    char buf[URL_BUF_SIZE];
    str_url u;
    url_parse(&u, buf, sizeof(buf), "zvp://u:pw@h:6688/p?a=1&key=abc#f");
    testing::internal::CaptureStdout();
    url_dump(&u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "protocol=zvp\nuser=u\nhost=h\nport=6688\npath=/p\nquery=a=1&key=_\nhash=f\n");
}

TEST(url_hide, long_texts_overflow_without_heads)
{
    const std::string secret = "KQZSECRETKQZ";
    const std::string t = "zvp://u:" + secret + "@h/p?key=" + secret + std::string(8300, 'x');
    log_capture cap;
    char buf[URL_BUF_SIZE];
    str_url u;
    url_parse(&u, buf, sizeof(buf), t.c_str());
    char out[URL_BUF_SIZE];
    url_safe_hide_fmt(("f?key=" + secret + std::string(8180, 'y')).c_str(), out);
    EXPECT_EQ(std::string(out).find(secret), std::string::npos);
    char small[8];
    url_get_query(("f?key=" + secret).c_str(), "key", "", small, sizeof(small));
    EXPECT_STREQ(small, "");
    str_url big;
    char bigbuf[URL_BUF_SIZE];
    url_parse(&big, bigbuf, sizeof(bigbuf), ("zvp://u:" + secret + "@h/" + std::string(4000, 'p')).c_str());
    char tiny[8];
    str_get_kv_val(("key=" + secret).c_str(), "&", "key", tiny, sizeof(tiny));
    // "://" inside the query: the scheme holds the secret
    const std::string odd = "/f?key=" + secret + std::string(4100, 'z') + "&p=s://h";
    char part[URL_PART_SIZE];
    EXPECT_EQ(url_get_proto(odd.c_str(), part), -1);
    EXPECT_STREQ(url_get_proto_prefix(odd.c_str(), part), "");
    auto lines = cap.take();
    EXPECT_FALSE(lines.empty());
    for (const auto &l : lines)
        EXPECT_EQ(l.text.find("KQZ"), std::string::npos) << l.text;
}

}  // namespace

// Secret query keys in any letter case, and the password of the scp and
// scheme-relative forms of a plain path.
TEST(UrlHide, MoreSecretForms)
{
    const struct {
        const char *in;
        const char *safe;
    } rows[] = {
        {"/x?pass=a&Token=b&SECRET=c&PassWd=d&x=1", "/x?pass=_&Token=_&SECRET=_&PassWd=_&x=1"},
        {"/x?KEY=00&passphrase=p", "/x?KEY=_&passphrase=p"},
        {"user:pw@host:/path", "user:pwd@host:/path"},
        {"user@host:/path", "user@host:/path"},
        {"//user:pw@host/path", "//user:pwd@host/path"},
        {"//host/a:b@c", "//host/a:b@c"},
        {"/local/a:b@c", "/local/a:b@c"},
        {"u:p:q@h@g:/x?token=t", "u:pwd@g:/x?token=_"},
        // a URL inside the query of the scp form
        {"user:pw@host:/x?proxy=s://h", "user:pwd@host:/x?proxy=s://host/"},
        {"user:pw@host:/a://h", "user:pwd@host:/a://host/"},
    };
    char out[URL_BUF_SIZE];
    for (const auto &r : rows)
        EXPECT_STREQ(url_safe_hide_fmt(r.in, out), r.safe) << r.in;
}

// The in-place form keeps the length and every character but the secrets.
TEST(UrlHide, MaskInPlaceKeepsAllButTheSecrets)
{
    const struct {
        const char *in;
        const char *want;
    } rows[] = {
        {"http://user:PW@h:80/d.img?v=1", "http://user:**@h:80/d.img?v=1"},
        {"zvp://u:p:w@x@h/a", "zvp://u:*****@h/a"},
        {"sftp://u:S3c@h/x", "sftp://u:***@h/x"},
        {"ftp://u@h/x?k=1", "ftp://u@h/x?k=1"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"/o.img?alg=aes&key=00ff11&pass=a&PassWord=bc&passwd=d&Token=ef&SECRET=g&cookie=hij&x=1",
         "/o.img?alg=aes&key=******&pass=*&PassWord=**&passwd=*&Token=**&SECRET=*&cookie=***&x=1"},
        {"/o?key =ab&keyx=cd&key=", "/o?key =**&keyx=cd&key="},
        {"/o?key=a#b&c=d", "/o?key=***&c=d"},  // the value the query readers take
        {"http://h/?proxy=socks5://u:p@px:1&proxy=px:1080&proxy_url=aHR0cA",
         "http://h/?proxy=*****************&proxy=px:1080&proxy_url=******"},
        {"http://h/?next=ftp://u:pw@g/x", "http://h/?next=ftp://u:**@g/x"},
        {"user:pw@host:/path", "user:**@host:/path"},
        {"//user:pw@host/path", "//user:**@host/path"},
        {"user:pw@host:/x?proxy=s://h", "user:**@host:/x?proxy=s://h"},
        {"/local/a:b@c", "/local/a:b@c"},
        {"http://u:pw@127.0.0.1:1", "http://u:**@127.0.0.1:1"},
        {"", ""},
    };
    for (const auto &r : rows) {
        std::string t = r.in;
        size_t n = url_mask_in_place(t.data());
        EXPECT_EQ(t, r.want) << r.in;
        EXPECT_EQ(n, (size_t)std::count(t.begin(), t.end(), '*') - std::count(r.in, r.in + strlen(r.in), '*'))
            << r.in;
    }
    EXPECT_EQ(url_mask_in_place(nullptr), 0u);
}
