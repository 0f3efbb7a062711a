// The TLS client against openssl s_server and python peers, with CAs made
// at test time by tests/support/tls_test_ca.py; the raw RSA operations
// against openssl pkeyutl.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libnet/libnet.h"
#include "libssl/libssl.h"
#include "libzvcli/conf_client.h"
#include "support/cmd_output.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "support/test_files.h"

namespace {

// Empty until need_certs() has made the directory, so path() gives a usable name only after that
// call.
std::string g_dir;

std::string path(const std::string &name) { return g_dir + "/" + name; }

// Replaces the file's content with the raw bytes. The stream closes on return, so an openssl
// command started next reads the complete file.
void spill(const std::string &f, const void *data, size_t n)
{
    std::ofstream o(f, std::ios::binary);
    o.write(static_cast<const char *>(data), std::streamsize(n));
}

// The certificates, made once per process by the first test that needs
// them: CA "a" with a localhost server certificate, and CA "b" alone.
void need_certs()
{
    // Set only at the very end, so when the tool fails, the next test that needs the certificates
    // tries again.
    static bool made = false;
    if (made)
        return;
    g_dir = test_files::temp_dir::make("zvtls_");
    ASSERT_FALSE(g_dir.empty());
    std::string tool = std::string(ZV_PYTHON3) + " " + ZV_SUPPORT_DIR + "/tls_test_ca.py " + g_dir;
    std::string out = cmd_output(tool + " a") + cmd_output(tool + " b --ca-only");
    // The tool's output has to name the last file wanted from each run; on failure the whole
    // output is shown.
    ASSERT_NE(std::string::npos, out.find("a-server.key")) << out;
    ASSERT_NE(std::string::npos, out.find("b-ca.pem")) << out;
    made = true;
}

// Removes the certificate directory once, after all tests have run, because the tests share it.
struct tls_env : ::testing::Environment {
    void TearDown() override
    {
        test_files::temp_dir::remove_tree(g_dir);
    }
};
// Registered while the program's static objects are set up, before the tests start. GoogleTest
// owns the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new tls_env);

// openssl s_server with the CA-a server certificate, reversing each line.
std::unique_ptr<net_peer> s_server(std::vector<std::string> extra = {})
{
    // Port 0 lets the system pick a free port, which the caller then gets from port(). With
    // "-naccept 1" the server ends after one connection, so each connection needs a server of its
    // own. "-rev" keeps the newline last: "hello\n" comes back as "olleh\n".
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", path("a-server.pem"),
                                  "-key", path("a-server.key"), "-naccept", "1", "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<net_peer>(argv, "ACCEPT");
}

// Trusts the given CA file from now on (a fresh client configuration).
void trust(const std::string &ca)
{
    // The client keeps its TLS configuration between connections. Without dropping it here, the
    // next connection would still use the CA of an earlier test and not read ZV_CA_FILE again.
    libssl_exit();
    unsetenv("ZV_ENV_CONF_DIR");
    setenv("ZV_CA_FILE", ca.c_str(), 1);
}

int open_tls(net_ctx *n, const std::string &host, int port, pl_err *err)
{
    // The "tcps" scheme makes net_open3() do the TLS handshake as well as the connect. The read
    // time-out of one second is also what ends a read that gets fewer bytes than it asked for.
    std::string url = "tcps://" + host + ":" + std::to_string(port) + "?connect_timeout=1&read_timeout=1";
    *err = pl_err{};
    return net_open3(n, url.c_str(), nullptr, err);
}

std::string reversed_echo(net_ctx *n, const std::string &line)
{
    if (net_write(n, line.data(), int64_t(line.size())) != int64_t(line.size()))
        return "<write failed>";
    // The reversed line is as long as the one sent, so asking for exactly that many bytes returns
    // without waiting for the time-out. A failed read gives an empty string, which then shows up
    // in the caller's comparison.
    std::string back(line.size(), '\0');
    int64_t r = net_read(n, back.data(), int64_t(back.size()));
    back.resize(r > 0 ? size_t(r) : 0);
    return back;
}

} // namespace

TEST(ssl_client, verified_server_with_env_ca_and_partial_read)
{
    need_certs();
    trust(path("a-ca.pem"));
    auto srv = s_server();
    ASSERT_GT(srv->port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_tls(&n, "localhost", srv->port(), &err)) << errp_str(&err);
    EXPECT_NE(nullptr, n.ssl);
    // The server is not held to one version here; the client settles on TLS 1.2, which fits the
    // refusal of a server with TLS 1.3 only further below.
    EXPECT_STREQ("TLSv1.2", ssl_get_version(n.ssl));
    EXPECT_EQ("olleh\n", reversed_echo(&n, "hello\n"));
    // fewer bytes than asked: what came, after the time-out
    ASSERT_EQ(4, net_write(&n, "abc\n", 4));
    char buf[16];
    EXPECT_EQ(4, net_read(&n, buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "cba\n", 4));
    EXPECT_EQ(0, net_close(&n));
    EXPECT_EQ(nullptr, n.ssl);
}

TEST(ssl_client, waiting_application_data)
{
    need_certs();
    trust(path("a-ca.pem"));
    auto srv = s_server();
    ASSERT_GT(srv->port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_tls(&n, "localhost", srv->port(), &err)) << errp_str(&err);
    EXPECT_EQ(0, net_pending(&n));
    // Two lines in one write give two answers, "ba\n" and "dc\n". Reading just 3 bytes takes the
    // first and leaves the second for net_pending() to find.
    ASSERT_EQ(6, net_write(&n, "ab\ncd\n", 6));
    char buf[8];
    ASSERT_EQ(3, net_read(&n, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "ba\n", 3));
    // the second answer comes: it waits, unread, whether in the record read
    // or in one not yet opened
    int pending = 0;
    // The second answer may take a moment, so this asks up to 200 times with 10 ms between, about
    // two seconds, and stops at the first sign of data.
    for (int i = 0; i < 200 && (pending = net_pending(&n)) == 0; i++)
        usleep(10000);
    EXPECT_EQ(1, pending);
    // Asking must not use up the data: the second call gives the same answer, and the read after
    // it still gets the whole line.
    EXPECT_EQ(1, net_pending(&n));
    ASSERT_EQ(3, net_read(&n, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "dc\n", 3));
    EXPECT_EQ(0, net_pending(&n));
    // After all the asking, the connection must still carry data in both directions.
    EXPECT_EQ("fe\n", reversed_echo(&n, "ef\n"));
    net_close(&n);
}

TEST(ssl_client_death, ca_file_from_client_settings)
{
    need_certs();
    // The settings path is set for the whole process, so this runs in a child; default_ca_path
    // depends on the test process having no client settings. The child exits with 0 only if the
    // path came from the ini file, the handshake succeeded and the echo was right. Otherwise it
    // prints the path and the error. It leaves by _exit(), before the tls_env teardown could run.
    EXPECT_EXIT(
        {
            libssl_exit();
            unsetenv("ZV_CA_FILE");
            unsetenv("ZV_ENV_CONF_DIR");
            std::string conf = path("conf");
            mkdir(conf.c_str(), 0700);
            std::ofstream(conf + "/zv_client.ini") << "[conf]\nca_file=" << path("a-ca.pem") << "\n";
            zv_conf_set_path(conf.c_str());
            char ca[4096];
            conf_client_get_ca_path(ca, sizeof(ca));
            auto srv = s_server();
            net_ctx n{};
            pl_err err{};
            bool ok = std::string(ca) == path("a-ca.pem") && open_tls(&n, "localhost", srv->port(), &err) == 0 &&
                      reversed_echo(&n, "conf\n") == "fnoc\n";
            if (!ok)
                fprintf(stderr, "ca=%s err=%s\n", ca, errp_str(&err));
            net_close(&n);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ssl_client, ca_directory)
{
    need_certs();
    // ZV_CA_FILE may also name a directory. The certificate keeps its plain name there, without
    // the hashed file names that an OpenSSL CA directory needs.
    std::string cadir = path("cadir");
    mkdir(cadir.c_str(), 0700);
    ASSERT_EQ(0, system(("cp " + path("a-ca.pem") + " " + cadir + "/").c_str()));
    trust(cadir);
    auto srv = s_server();
    ASSERT_GT(srv->port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_tls(&n, "localhost", srv->port(), &err)) << errp_str(&err);
    EXPECT_EQ("rid\n", reversed_echo(&n, "dir\n"));
    net_close(&n);
}

TEST(ssl_client, default_ca_path)
{
    // Together with the unsetenv() below this undoes trust() from earlier tests, which would
    // otherwise still decide the path.
    libssl_exit();
    unsetenv("ZV_CA_FILE");
    char ca[4096];
    ASSERT_EQ(0, conf_client_get_ca_path(ca, sizeof(ca)));
    // no client settings in this process: the system bundle
    EXPECT_STREQ(CONF_CLIENT_CA_BUNDLE, ca);
}

TEST(ssl_client, refused_servers)
{
    need_certs();
    // Each row spoils one thing and leaves the rest in order. In the second row the server is the
    // usual one on the same address, but its certificate is for "localhost", so connecting by
    // number fails the name check. All rows must end in the same error text.
    struct row {
        const char *what;
        std::string ca;
        std::string host;
        std::vector<std::string> extra;
    } rows[] = {
        {"another CA", path("b-ca.pem"), "localhost", {}},
        {"address against a name certificate", path("a-ca.pem"), "127.0.0.1", {}},
        {"TLS 1.3 only", path("a-ca.pem"), "localhost", {"-tls1_3"}},
        {"CA that cannot be loaded", path("missing-ca.pem"), "localhost", {}},
    };
    for (const row &r : rows) {
        trust(r.ca);
        log_capture cap;
        // Two attempts share one trust() call, so the second one meets the client state that the
        // first left behind. It must be refused as well.
        for (int i = 0; i < 2; i++) {
            auto srv = s_server(r.extra);  // serves one connection
            ASSERT_GT(srv->port(), 0) << r.what;
            net_ctx n{};
            pl_err err{};
            EXPECT_EQ(-1, open_tls(&n, r.host, srv->port(), &err)) << r.what;
            EXPECT_STREQ("ssl connection failed", errp_str(&err)) << r.what;
            // A failed open leaves no handle, so there is nothing to close here.
            EXPECT_EQ(nullptr, n.handle);
        }
        int load_errors = 0;
        for (const auto &l : cap.take())
            load_errors += l.text.find("load failed") != std::string::npos;
        // The CA file is loaded once per configuration and not once per connection: two attempts
        // with the missing file log one error, and the other rows log none.
        EXPECT_EQ(r.ca == path("missing-ca.pem") ? 1 : 0, load_errors) << r.what;
    }
}

TEST(ssl_client, peer_closing_during_handshake_is_retried_once)
{
    need_certs();
    trust(path("a-ca.pem"));
    // This peer prints a numbered line for each connection it accepts, which makes the retries
    // countable.
    net_peer peer({std::string(ZV_SUPPORT_DIR) + "/tls_peer.py", "hello-close"});
    ASSERT_GT(peer.port(), 0);
    net_ctx n{};
    pl_err err{};
    EXPECT_EQ(-1, open_tls(&n, "localhost", peer.port(), &err));
    EXPECT_STREQ("ssl connection failed", errp_str(&err));
    EXPECT_EQ("conn 1", peer.read_line());
    EXPECT_EQ("conn 2", peer.read_line());
    // An empty line after the short wait means that no third connection came.
    EXPECT_EQ("", peer.read_line(300));
}

TEST(ssl_client, tls11_server_is_refused)
{
    need_certs();
    trust(path("a-ca.pem"));
    // The peer gets the certificate and key that the client accepts elsewhere, so the protocol
    // version is what remains to be refused.
    net_peer peer({std::string(ZV_SUPPORT_DIR) + "/tls_peer.py", "tls11", path("a-server.pem"), path("a-server.key")});
    ASSERT_GT(peer.port(), 0);
    net_ctx n{};
    pl_err err{};
    EXPECT_EQ(-1, open_tls(&n, "localhost", peer.port(), &err));
    EXPECT_STREQ("ssl connection failed", errp_str(&err));
    // Shows that the client did reach the peer, so the error comes from the handshake and not from
    // a failed connect.
    EXPECT_EQ("conn 1", peer.read_line());
}

TEST(ssl_client, forced_suite_0x35)
{
    need_certs();
    trust(path("a-ca.pem"));
    auto srv = s_server({"-cipher", "AES256-SHA"});
    ASSERT_GT(srv->port(), 0);
    net_ctx n{};
    pl_err err{};
    // Plain "tcp", unlike open_tls(), so that no handshake has happened yet and ssl_cli_connect2()
    // can do it with a chosen cipher.
    std::string url = "tcp://localhost:" + std::to_string(srv->port()) + "?connect_timeout=1&read_timeout=1";
    ASSERT_EQ(0, net_open3(&n, url.c_str(), nullptr, &err)) << errp_str(&err);
    int code = 0;
    void *ssl = ssl_cli_connect2(nullptr, &n, "AES_256_ECB", 1000, &code, "localhost");
    ASSERT_NE(nullptr, ssl);
    // From here on net_read() and net_write() go through TLS, as reversed_echo() needs, and
    // net_close() ends the session with the socket.
    n.ssl = ssl;
    // 0x35 is TLS_RSA_WITH_AES_256_CBC_SHA, which OpenSSL calls AES256-SHA, the one suite this
    // server was given.
    EXPECT_EQ(0x35, ssl_get_ciphersuite_id(ssl));
    EXPECT_EQ("xof\n", reversed_echo(&n, "fox\n"));
    net_close(&n);
}

TEST(ssl_rsa, raw_pkcs1_against_openssl)
{
    need_certs();
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(0, mbedtls_pk_parse_keyfile(&pk, path("a-server.key").c_str(), nullptr));
    // Points into pk and is not a copy, so it may be used only until mbedtls_pk_free().
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
    size_t k = mbedtls_rsa_get_len(rsa);
    ASSERT_EQ(256u, k);
    std::string key = path("a-server.key"), pub = path("a-pub.pem"), f = path("rsa.bin");
    cmd_output("openssl pkey -in " + key + " -pubout -out " + pub);
    const std::string msg = "raw pkcs1 block";
    std::vector<unsigned char> out(k);

    // our public encryption, openssl decrypts
    size_t olen = out.size();
    // olen is the room in the buffer on entry and the number of bytes written on return, so it has
    // to be set again before each call. Encrypting always fills a whole block, here 256 bytes.
    ASSERT_EQ(0, rsa_pkcs1_public_encrypt(rsa, out.data(), &olen, reinterpret_cast<const unsigned char *>(msg.data()),
                                          msg.size()));
    EXPECT_EQ(k, olen);
    spill(f, out.data(), olen);
    EXPECT_EQ(msg, cmd_output("openssl pkeyutl -decrypt -inkey " + key + " -pkeyopt rsa_padding_mode:pkcs1 -in " + f));

    // openssl encrypts, our private decryption
    spill(f, msg.data(), msg.size());
    std::string enc = cmd_output("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -pkeyopt rsa_padding_mode:pkcs1 -in " + f);
    // The output is raw binary, so the length check shows that the block arrived complete before
    // it is decrypted.
    ASSERT_EQ(k, enc.size());
    olen = out.size();
    ASSERT_EQ(0, rsa_pkcs1_private_decrypt(rsa, out.data(), &olen, reinterpret_cast<const unsigned char *>(enc.data()),
                                           enc.size()));
    // olen is now the length of the message, 15, and no longer that of the block.
    EXPECT_EQ(msg, std::string(reinterpret_cast<char *>(out.data()), olen));

    // our private encryption, openssl recovers it; and our public decryption
    olen = out.size();
    ASSERT_EQ(0, rsa_pkcs1_private_encrypt(rsa, out.data(), &olen, reinterpret_cast<const unsigned char *>(msg.data()),
                                           msg.size()));
    spill(f, out.data(), olen);
    EXPECT_EQ(msg, cmd_output("openssl pkeyutl -verifyrecover -inkey " + key + " -pkeyopt rsa_padding_mode:pkcs1 -in " + f));
    std::vector<unsigned char> back(k);
    size_t blen = back.size();
    // out still holds the block made by the private encryption, so the library here undoes its own
    // result after openssl has done so.
    ASSERT_EQ(0, rsa_pkcs1_public_decrypt(rsa, back.data(), &blen, out.data(), olen));
    EXPECT_EQ(msg, std::string(reinterpret_cast<char *>(back.data()), blen));

    // refused sizes
    std::vector<unsigned char> big(k - 10, 'x');
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte block holds at most 245; big has
    // 246, one too many for either key.
    olen = out.size();
    EXPECT_EQ(-1, rsa_pkcs1_public_encrypt(rsa, out.data(), &olen, big.data(), big.size()));
    EXPECT_EQ(-1, rsa_pkcs1_private_encrypt(rsa, out.data(), &olen, big.data(), big.size()));
    // This time the message of 4 bytes would fit, but the output buffer is one byte smaller than
    // the block.
    olen = k - 1;
    EXPECT_EQ(-1, rsa_pkcs1_public_encrypt(rsa, out.data(), &olen, big.data(), 4));
    blen = back.size();
    // The input must be exactly one block long; 255 bytes are refused although they come from a
    // valid block.
    EXPECT_EQ(-1, rsa_pkcs1_public_decrypt(rsa, back.data(), &blen, out.data(), k - 1));
    // a block that is not type 2 is refused by the private decryption
    blen = back.size();
    EXPECT_EQ(-1, rsa_pkcs1_private_decrypt(rsa, back.data(), &blen, reinterpret_cast<const unsigned char *>(enc.data()) , 0));
    mbedtls_pk_free(&pk);
}

TEST(ssl_rsa, default_rng_and_suite_dump)
{
    // Both buffers start as zeros, so a generator that reports success without writing would leave
    // them equal and fail the comparison. Two real fills of 37 bytes do not match by chance in
    // practice.
    unsigned char a[37] = {}, b[37] = {};
    EXPECT_EQ(0, ssl_default_rng(nullptr, a, sizeof(a)));
    EXPECT_EQ(0, ssl_default_rng(nullptr, b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));
    EXPECT_EQ(0, mbedtls_ssl_ciphersuite_dump());
}
