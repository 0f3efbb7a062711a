// Proxies against tests/support/proxy_standin.py, which tunnels to a
// net_peer.py tcp-echo: data through every kind, the recorded request
// bytes, the reply table, refused over-long fields, the proxy choice and
// the proxy file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libnet/libnet.h"
#include "liblog/log2_ctl.h"
#include "net_test_util.h"
#include "roreri/string/str_url.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "support/test_files.h"

namespace {

const char *const k_pwd = "s3cretpw";
// Depends on both the user name "pu" and k_pwd. If either changes, this must be encoded again, or
// the log check below would look for text that cannot occur.
const char *const k_pwd_b64 = "cHU6czNjcmV0cHc=";  // "pu:s3cretpw"

// Two lower-case digits per byte, high half first. The bytes are read as unsigned char because a
// negative char would index before the digit table.
std::string hex_of(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A proxy stand-in of the given mode and options, with an echo peer behind
// it when a tunnel is to carry data (else the upstream is a closed port).
struct proxied {
    explicit proxied(std::vector<std::string> opts, bool with_echo = true)
    {
        dir = test_files::temp_dir::make("zvnet_");
        log = dir + "/bytes.log";
        if (with_echo)
            echo = std::make_unique<net_peer>("tcp-echo", "127.0.0.1");
        std::vector<std::string> args{std::string(ZV_SUPPORT_DIR) + "/proxy_standin.py"};
        args.insert(args.end(), opts.begin(), opts.end());
        int up = echo ? echo->port() : 1;
        args.insert(args.end(), {"--upstream", "127.0.0.1:" + std::to_string(up), "--log", log});
        proxy = std::make_unique<net_peer>(args);
    }
    ~proxied()
    {
        proxy.reset();
        test_files::temp_dir::remove_tree(dir);
    }
    int port() const { return proxy->port(); }
    // The target URL with the proxy in the engine's form (URL-mode base64).
    std::string url(const std::string &target, const std::string &proxy_url) const
    {
        // The buffer has the full URL size because the query parameter is appended in place.
        // Encoding lets a proxy URL with its own "://", ":" and "@" travel as a single query
        // value.
        char buf[URL_BUF_SIZE];
        snprintf(buf, sizeof(buf), "tcp://%s?connect_timeout=1&read_timeout=1", target.c_str());
        url_add_query_base64_url(buf, "proxy_url", proxy_url.c_str());
        return buf;
    }
    // cred must bring its own "@", as in "pu:x@"; when it is empty the URL has no user part.
    std::string proxy_url(const std::string &scheme, const std::string &cred = "") const
    {
        return scheme + "://" + cred + "127.0.0.1:" + std::to_string(port());
    }
    // Null when the object was made without an echo peer.
    std::unique_ptr<net_peer> echo;
    std::unique_ptr<net_peer> proxy;
    std::string dir, log, mode;
};

// Takes the URL as it stands, because url() has already put the time-outs in. A second set from
// open_url would repeat them.
int open_raw(net_ctx *n, const std::string &url, pl_err *err)
{
    *err = pl_err{};
    return net_open3(n, url.c_str(), nullptr, err);
}

} // namespace

TEST(net_proxy, data_echoes_through_every_kind)
{
    // Level 8 lets verbose lines through, where request details would show up. The level goes back
    // to 7 at the end for the tests that follow.
    log2_set_level(nullptr, 8);
    log_capture cap;
    const std::string user = "pu";
    const std::string cred = user + ":" + k_pwd + "@";
    // How the bytes are built: the SOCKS4 request is 04 01, port 0009, address 7f000001, then the
    // user and a NUL; its password is never sent. SOCKS4a puts 00000001 in the address field and
    // adds the host name after the user. SOCKS5 is 05 01 00, an address type (01 IPv4, 03 name
    // with a length byte, 04 IPv6), the address and the port.
    struct row {
        const char *what;
        std::vector<std::string> opts;
        std::string scheme, cred, target;
        std::string host_line;  // "host ..." printed first (SOCKS4a)
        std::string request;    // hex of the recorded request
    } rows[] = {
        {"http", {"--http"}, "http", "", "127.0.0.1:9", "",
         hex_of("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n")},
        {"http basic", {"--http", "--user", user, "--password", k_pwd}, "http", cred, "127.0.0.1:9", "",
         hex_of(std::string("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Authorization: Basic ") +
                k_pwd_b64 + "\r\n\r\n")},
        {"http ipv6 target, 200 with header lines",
         {"--http", "--reply-hex", hex_of("HTTP/1.1 200 OK\r\nX-A: b\r\nVia: x\r\n\r\n")}, "http", "",
         "[::1]:9", "", hex_of("CONNECT [::1]:9 HTTP/1.1\r\nHost: [::1]:9\r\n\r\n")},
        {"socks4", {"--socks4", "--user", user}, "socks4", cred, "127.0.0.1:9", "", "040100097f000001" + hex_of("pu") + "00"},
        {"socks4a", {"--socks4"}, "socks4", "", "255.255.255.255:9", "host 255.255.255.255",
         "0401000900000001" "00" + hex_of("255.255.255.255") + "00"},
        {"socks5 ipv4", {"--socks5"}, "socks5", "", "127.0.0.1:9", "", "050100017f0000010009"},
        {"socks5 auth ipv6", {"--socks5", "--user", user, "--password", k_pwd}, "socks5", cred, "[::1]:9", "",
         "05010004" "00000000000000000000000000000001" "0009"},
        {"socks5 name", {"--socks5"}, "socks5", "", "localhost:9", "", "0501000309" + hex_of("localhost") + "0009"},
        {"socks5 bound name", {"--socks5", "--reply-hex", "050000030a" + hex_of("abcdefghij") + "0050"}, "socks5",
         "", "127.0.0.1:9", "", "050100017f0000010009"},
        {"socks5 bound ipv6", {"--socks5", "--reply-hex", "05000004" + std::string(36, '1')}, "socks5", "",
         "127.0.0.1:9", "", "050100017f0000010009"},
    };
    for (const row &r : rows) {
        proxied p(r.opts);
        ASSERT_GT(p.port(), 0) << r.what;
        net_ctx n{};
        pl_err err{};
        ASSERT_EQ(0, open_raw(&n, p.url(r.target, p.proxy_url(r.scheme, r.cred)), &err)) << r.what << ": "
                                                                                          << errp_str(&err);
        // Also shows that the proxy's reply was read to its end: a leftover header line, bound
        // name or bound address would come back in front of the echoed text. The bound IPv6 reply,
        // for instance, has 36 digits, that is 18 bytes: 16 of address and 2 of port.
        EXPECT_EQ("through the tunnel", echo_through(&n, "through the tunnel")) << r.what;
        net_close(&n);
        if (!r.host_line.empty()) {
            EXPECT_EQ(r.host_line, p.proxy->read_line()) << r.what;
        }
        EXPECT_EQ("request " + r.request, p.proxy->read_line()) << r.what;
    }
    // a plain proxy_url value works as well
    proxied p({"--http"});
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_raw(&n, "tcp://127.0.0.1:9?connect_timeout=1&read_timeout=1&proxy_url=" + p.proxy_url("http"),
                          &err))
        << errp_str(&err);
    EXPECT_EQ("plain", echo_through(&n, "plain"));
    net_close(&n);

    // Taken after the last connection, so the password checks cover every kind of proxy above.
    auto lines = cap.take();
    log2_set_level(nullptr, 7);
    bool saw_verb = false;
    for (const auto &l : lines) {
        // Guards the two checks below: without a verbose line among those captured, finding no
        // password would prove nothing.
        saw_verb |= l.level == 8;
        EXPECT_EQ(std::string::npos, l.text.find(k_pwd)) << l.text;
        EXPECT_EQ(std::string::npos, l.text.find(k_pwd_b64)) << l.text;
    }
    EXPECT_TRUE(saw_verb);
}

TEST(net_proxy, reply_table)
{
    // One stand-in per kind; the n-th connection gets the n-th injected
    // reply of each list ("" keeps the stand-in's normal answer).
    struct row {
        // method is used for SOCKS5 alone. An empty cred means the client has no user to offer.
        const char *what;
        std::string method, reply, cred;
        const char *text;
    };
    struct group {
        std::vector<std::string> opts;
        std::string scheme;
        std::vector<row> rows;
    } groups[] = {
        {{"--http", "--user", "pu", "--password", "other"},
         "http",
         {{"407", "", hex_of("HTTP/1.1 407 Auth\r\n\r\n"), "", "proxy user or pwd error"},
          {"502", "", hex_of("HTTP/1.1 502 Bad\r\n\r\n"), "", "proxy read return error"},
          {"short", "", hex_of("HTTP/1.1"), "", "proxy recv len error"},
          {"wrong basic", "", "", "pu:bad@", "proxy user or pwd error"}}},
        {{"--socks4"},
         "socks4",
         {{"91", "", "005b000000000000", "", "proxy read return error"},
          {"short", "", "005a0000", "", "proxy read return error"}}},
        {{"--socks5", "--user", "pu", "--password", "right"},
         "socks5",
         {{"method 2 without user", "0502", "", "", "Proxy read return error"},
          {"no method", "05ff", "", "pu:x@", "Proxy read return error"},
          {"failed auth", "", "", "pu:wrong@", "Proxy password or user name error"},
          {"rep 1", "0500", "05010001000000000000", "", "General SOCKS server failure!"},
          {"rep 2", "0500", "05020001000000000000", "", "Connection not allowed by ruleset!"},
          {"rep 3", "0500", "05030001000000000000", "", "Network unreachable!"},
          {"rep 4", "0500", "05040001000000000000", "", "Host unreachable!"},
          {"rep 5", "0500", "05050001000000000000", "", "Connection refused!"},
          {"rep 6", "0500", "05060001000000000000", "", "TTL (packet time to live) expired!"},
          {"rep 7", "0500", "05070001000000000000", "", "SOCKS Command not supported!"},
          {"rep 8", "0500", "05080001000000000000", "", "Address type not supported!"},
          {"rep 9", "0500", "05090001000000000000", "", "proxy unkown error: 9"},
          {"rep 0x85", "0500", "05850001000000000000", "", "proxy unkown error: -123"}}},
    };
    for (const group &g : groups) {
        // Builds one comma-separated list per option, in row order. An empty entry keeps its
        // place: the HTTP list ends in a comma because the fourth row injects nothing.
        std::string methods, replies;
        for (const row &r : g.rows) {
            // The address comparison finds the first row, which gets no comma; it works because r
            // is a reference into g.rows.
            methods += (&r == &g.rows[0] ? "" : ",") + r.method;
            replies += (&r == &g.rows[0] ? "" : ",") + r.reply;
        }
        std::vector<std::string> opts = g.opts;
        opts.insert(opts.end(), {"--reply-hex", replies});
        if (g.scheme == "socks5")
            opts.insert(opts.end(), {"--method-hex", methods});
        // No echo peer, since none of these opens gets as far as carrying data.
        proxied p(opts, false);
        ASSERT_GT(p.port(), 0) << g.scheme;
        // One connection per row and in the same order as above, otherwise a row would receive the
        // reply meant for another.
        for (const row &r : g.rows) {
            net_ctx n{};
            pl_err err{};
            EXPECT_EQ(-1, open_raw(&n, p.url("127.0.0.1:9", p.proxy_url(g.scheme, r.cred)), &err)) << r.what;
            // Reply codes above 8 have no text of their own and print as a signed byte: 09 gives
            // 9, while 0x85 gives 133 - 256 = -123.
            EXPECT_STREQ(r.text, errp_str(&err)) << g.scheme << " " << r.what;
        }
    }
    // a short bound address fails the connect without a text
    proxied p({"--socks5", "--reply-hex", "05000004" "0000"}, false);
    // Calls the connect directly instead of opening a URL, so that args.proxy can be inspected
    // afterwards.
    net_conn_args args{};
    args.connect_timeout_ms = 1000;
    args.proxy.proto = NET_PROXY_SOCKS5;
    snprintf(args.proxy.host, sizeof(args.proxy.host), "127.0.0.1");
    args.proxy.port = p.port();
    pl_err err{};
    EXPECT_EQ(nullptr, sock_tcp_connect("127.0.0.1", 9, &args, &err));
    // The connect has failed although the code is 0, so callers must test the returned socket and
    // not only the error.
    EXPECT_EQ(0, err.code);
    EXPECT_EQ(NET_PROXY_SOCKS5, args.proxy.proto);  // restored
}

TEST(net_proxy, over_long_fields_are_refused_before_sending)
{
    // SOCKS5 stores each length in one byte, so 256 is the first that does not fit. The SOCKS4
    // request would take 8 + 4088 + 1 = 4097 bytes, and the SOCKS4a one 8 + 4080 + 1 + 15 + 1 =
    // 4105. The HTTP credentials are 4001 bytes, which base64 turns into 5336.
    struct row {
        const char *what;
        const char *mode;
        int proto;
        std::string user, pwd, host;
    } rows[] = {
        {"socks5 user", "--socks5", NET_PROXY_SOCKS5, std::string(256, 'u'), "p", "127.0.0.1"},
        {"socks5 password", "--socks5", NET_PROXY_SOCKS5, "u", std::string(256, 'p'), "127.0.0.1"},
        {"socks5 host", "--socks5", NET_PROXY_SOCKS5, "", "", std::string(256, 'h')},
        {"http credentials", "--http", NET_PROXY_HTTP, std::string(2000, 'u'), std::string(2000, 'p'), "127.0.0.1"},
        {"socks4 user", "--socks4", NET_PROXY_SOCKS4, std::string(4088, 'u'), "", "127.0.0.1"},
        {"socks4a user and host", "--socks4", NET_PROXY_SOCKS4, std::string(4080, 'u'), "", "255.255.255.255"},
    };
    std::unique_ptr<proxied> p;  // one stand-in per kind (rows are grouped by kind)
    for (const row &r : rows) {
        if (!p || p->mode != r.mode) {
            p = std::make_unique<proxied>(std::vector<std::string>{r.mode}, false);
            p->mode = r.mode;
        }
        net_conn_args args{};
        args.connect_timeout_ms = 1000;
        args.proxy.proto = r.proto;
        // The proxy itself is a valid, running one, so the refusal can only come from the long
        // field.
        snprintf(args.proxy.host, sizeof(args.proxy.host), "127.0.0.1");
        args.proxy.port = p->port();
        snprintf(args.proxy.user, sizeof(args.proxy.user), "%s", r.user.c_str());
        snprintf(args.proxy.pwd, sizeof(args.proxy.pwd), "%s", r.pwd.c_str());
        pl_err err{};
        // The long host is the connect target, not the proxy's address.
        EXPECT_EQ(nullptr, sock_tcp_connect(r.host.c_str(), 9, &args, &err)) << r.what;
        EXPECT_EQ(-2, err.code) << r.what;
        std::string text = errp_str(&err);
        // Runs of four letters are enough to notice a field copied into the error text, even if it
        // was cut short.
        EXPECT_EQ(std::string::npos, text.find("uuuu")) << text;
        EXPECT_EQ(std::string::npos, text.find("pppp")) << text;
        EXPECT_EQ(std::string::npos, text.find("hhhh")) << text;
        usleep(100000);
        EXPECT_EQ("", test_files::read_file(p->log)) << r.what;
    }
}

namespace {

// The proxy file of the choice tests.
std::string write_proxy_file(const std::string &dir)
{
    std::string f = dir + "/zv_proxy.ini";
    std::ofstream o(f);
    // Passwords are stored as hex, so "zz12" cannot be decoded. The last section names a protocol
    // that is not a supported proxy kind.
    o << "[office]\nproto=socks5\nip=127.0.0.2\nport=1080\nuser=alice\npwd=" << hex_of(k_pwd) << "\n"
      << "[badpwd]\nproto=http\nip=127.0.0.3\nport=3128\nuser=bob\npwd=zz12\n"
      << "[odd]\nproto=ftp\nip=127.0.0.3\nport=21\n";
    return f;
}

// Runs conf_proxy_get in a child; exit 0 when the expectation held.
struct choice {
    const char *what;
    // env_file_marker is only tested for null: any text points ZV_PROXY_FILE at the test's file,
    // and null unsets the variable. A null http_proxy unsets that one as well.
    const char *url, *name, *env_file_marker, *http_proxy;
    // ret is 0 when a proxy was chosen, 1 for a direct connection and -1 for an error; proto and
    // host are not compared when it is negative.
    int ret, proto;
    // An empty text means that the error text is not checked.
    const char *host, *text;
};

} // namespace

TEST(net_proxy_death, choice_order)
{
    const std::string dir = test_files::temp_dir::make("zvnet_");
    std::string file = write_proxy_file(dir);
    // The first four rows drop one source at a time: the URL wins over the named section, that
    // over http_proxy, and with none of them the connection is direct. The other rows show that a
    // source which is given but unusable is an error, and the next one is not tried. A successful
    // SOCKS5 row is also checked against the [office] user, password and port, so a new one must
    // use that section.
    const choice rows[] = {
        {"url first", "http://127.0.0.9:8080", "office", "set", "socks4://127.0.0.8:1", 0, NET_PROXY_HTTP,
         "127.0.0.9", ""},
        {"then the file", "", "office", "set", "socks4://127.0.0.8:1", 0, NET_PROXY_SOCKS5, "127.0.0.2", ""},
        {"then http_proxy", "", "", "set", "socks4://127.0.0.8:1", 0, NET_PROXY_SOCKS4, "127.0.0.8", ""},
        {"then direct", "", "", "set", nullptr, 1, 0, "", ""},
        {"file unset", "", "office", nullptr, nullptr, -1, 0, "", "%ZV_ENV_PROXY_FILE% Is NULL"},
        {"no section", "", "nope", "set", nullptr, -1, 0, "", "proxy name [nope] does not exist"},
        {"bad hex", "", "badpwd", "set", nullptr, -1, 0, "", "proxy pwd [badpwd] invalid"},
        {"bad proto", "", "odd", "set", nullptr, -1, 0, "", "proxy protocol [ftp] Unsupported\n"},
        {"no port", "socks5://127.0.0.1", "", nullptr, nullptr, -1, 0, "", "proxy port is empty"},
        {"no host", "socks5://:1080", "", nullptr, nullptr, -1, 0, "", "proxy ip is empty"},
        {"not a url", "127.0.0.1:1080", "", nullptr, nullptr, -1, 0, "", "proxy url [127.0.0.1:1080] invalid"},
        {"bad env", "", "", nullptr, "127.0.0.1:3128", -1, 0, "", "env url [127.0.0.1:3128] invalid"},
    };
    for (const choice &c : rows) {
        // Each row runs in a child process, so its environment changes cannot reach later rows or
        // other tests. The child compares the results itself and reports through its exit code; on
        // a mismatch it prints what it got to stderr.
        EXPECT_EXIT(
            {
                if (c.env_file_marker)
                    setenv("ZV_PROXY_FILE", file.c_str(), 1);
                else
                    unsetenv("ZV_PROXY_FILE");
                if (c.http_proxy)
                    setenv("http_proxy", c.http_proxy, 1);
                else
                    unsetenv("http_proxy");
                net_proxy px{};
                pl_err err{};
                int r = conf_proxy_get(c.url, c.name, &px, &err);
                // a failed choice may leave the record partly filled
                bool ok = r == c.ret && (r < 0 || (px.proto == c.proto && std::string(px.host) == c.host)) &&
                          (c.text[0] == '\0' || std::string(errp_str(&err)) == c.text);
                if (ok && c.proto == NET_PROXY_SOCKS5)
                    ok = std::string(px.pwd) == k_pwd && std::string(px.user) == "alice" && px.port == 1080;
                if (!ok)
                    fprintf(stderr, "r=%d proto=%d host=%s err=%s\n", r, px.proto, px.host, errp_str(&err));
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.what;
    }
    EXPECT_TRUE(test_files::temp_dir::remove_tree(dir));
}

TEST(net_proxy, proxy_url_values)
{
    // A value may be the proxy URL itself or base64 of one, in URL mode or standard form. Decoding
    // is not enough: the decoded text must be a URL too, so the fourth value fails.
    struct row {
        const char *value;
        int ret;
        const char *out;
    } rows[] = {
        {"socks5://127.0.0.1:1080", 0, "socks5://127.0.0.1:1080"},
        {"aHR0cDovLzEyNy4wLjAuMTozMTI4AA,,", 0, "http://127.0.0.1:3128"},  // URL mode, text with its NUL
        {"aHR0cDovLzEyNy4wLjAuMTozMTI4", 0, "http://127.0.0.1:3128"},      // standard, no padding
        {"bm90IGEgdXJs", -1, ""},                                           // "not a url"
        {"", -1, ""},
    };
    for (const row &r : rows) {
        char out[URL_BUF_SIZE] = "";
        pl_err err{};
        EXPECT_EQ(r.ret, net_proxy_url_get(r.value, out, sizeof(out), &err)) << r.value;
        if (r.ret == 0) {
            EXPECT_STREQ(r.out, out);
        } else {
            EXPECT_EQ(-2, err.code);
            // Only the end of the text is compared, because the value shown inside the brackets
            // differs from row to row.
            EXPECT_NE(nullptr, strstr(errp_str(&err), "] invalid")) << errp_str(&err);
        }
    }
    // through the open: an undecodable value fails, and never falls back to a direct connection
    net_ctx n{};
    pl_err err{};
    // The message shows the decoded value, which tells that decoding worked and the URL check
    // refused it.
    EXPECT_EQ(-1, open_url(&n, "tcp://127.0.0.1:9?proxy_url=bm90IGEgdXJs", &err));
    EXPECT_STREQ("proxy url [not a url] invalid", errp_str(&err));
    // A value of 256 characters is refused with -2 under either parameter name. open_url clears
    // err each time, so every code comes from its own call.
    std::string long_value(256, 'a');
    EXPECT_EQ(-1, open_url(&n, "tcp://127.0.0.1:9?proxy_url=" + long_value, &err));
    EXPECT_EQ(-2, err.code);
    EXPECT_EQ(-1, open_url(&n, "tcp://127.0.0.1:9?proxy=" + long_value, &err));
    EXPECT_EQ(-2, err.code);
}

TEST(net_proxy, proxy_file_round_trip_and_mode)
{
    const std::string dir = test_files::temp_dir::make("zvnet_");
    std::string f = dir + "/zv_proxy.ini";
    net_proxy rec{};
    // All fields are set, so the reload below can show that each one survives saving and loading.
    rec.proto = NET_PROXY_SOCKS5;
    snprintf(rec.host, sizeof(rec.host), "127.0.0.5");
    rec.port = 1080;
    snprintf(rec.user, sizeof(rec.user), "carol");
    snprintf(rec.pwd, sizeof(rec.pwd), "%s", k_pwd);
    ASSERT_EQ(0, conf_proxy_save(f.c_str(), "home", &rec));
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    // The file holds a password, so only its owner may read or write it. The mask 07777 includes
    // the set-id and sticky bits, which must be off too.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, test_files::read_file(f).find("pwd=" + hex_of(k_pwd)));
    net_proxy back{};
    // The load fills this with the URL form of the record, with the password decoded from the
    // file's hex.
    char url[URL_BUF_SIZE];
    pl_err err{};
    ASSERT_EQ(0, conf_proxy_load(f.c_str(), "home", &back, url, &err)) << errp_str(&err);
    EXPECT_EQ(NET_PROXY_SOCKS5, back.proto);
    EXPECT_STREQ("socks5", back.proto_name);
    EXPECT_STREQ("127.0.0.5", back.host);
    EXPECT_EQ(1080, back.port);
    EXPECT_STREQ("carol", back.user);
    EXPECT_STREQ(k_pwd, back.pwd);
    EXPECT_EQ(std::string("socks5://carol:") + k_pwd + "@127.0.0.5:1080", url);

    // upper-case hex reads too; an existing 0644 file is private after a save
    std::ofstream(f) << "[up]\nproto=http\nip=127.0.0.6\nport=3128\nuser=\npwd=" << "414243" << "\n";
    // Needed because the earlier save left the file at 0600 and rewriting its contents keeps the
    // mode.
    ASSERT_EQ(0, chmod(f.c_str(), 0644));
    ASSERT_EQ(0, conf_proxy_load(f.c_str(), "up", &back, url, &err));
    // Two digits per character: 41, 42 and 43 are A, B and C.
    EXPECT_STREQ("ABC", back.pwd);
    EXPECT_STREQ("http://127.0.0.6:3128", url);  // no user: no credentials in the URL form
    // 7 is no known protocol number. The save still succeeds and writes a placeholder name in its
    // place.
    rec.proto = 7;
    ASSERT_EQ(0, conf_proxy_save(f.c_str(), "other", &rec));
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, test_files::read_file(f).find("proto=unkown"));
    // a password that does not fit 255 hex digits is refused
    snprintf(rec.pwd, sizeof(rec.pwd), "%s", std::string(128, 'x').c_str());
    // 128 characters become 256 hex digits, one too many; 127 characters, or 254 digits, are the
    // most that fit.
    EXPECT_EQ(-1, conf_proxy_save(f.c_str(), "long", &rec));
    EXPECT_TRUE(test_files::temp_dir::remove_tree(dir));
}
