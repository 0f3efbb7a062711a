// TLS client wrapper over mbed TLS; the library is loaded at the first
// client configuration (ssl_lib.cpp), the server side and the additions are
// in ssl_srv.cpp.
#include "libssl/libssl.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "libnet/libnet.h"
#include "libssl/ssl_lib.h"
#include "libssl/sslcli_log.h"
#include "libzvcli/conf_client.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_socket.h"

// Sets up client TLS sessions over a net_ctx and then moves its bytes through them. A
// configuration holds the random generator, the trusted CAs and the suite list, and a connect
// given none uses one process-wide copy, built on demand under g_lock. A handshake runs through
// the two bio functions on the plain socket, and success installs the receive and send procs on
// the net_ctx. From then on those procs find their session in net->ssl. mbed TLS sessions keep
// pointers to both the configuration and the net_ctx, so these have to outlive them.
struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;     // trusted CA certificates
    bool ca_ok;              // false: every handshake fails
    // Held as a pointer and compared as one, so that the list is replaced on conf just when a
    // connect asks for a different one.
    const int *suites;       // the list in place on conf
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ssl_cli_conf *g_cli_conf;

// Holds g_lock until the end of the scope. The mutex is not recursive, so a scope holding it must
// not call libssl_init or libssl_exit.
struct locked {
    locked() { pthread_mutex_lock(&g_lock); }
    ~locked() { pthread_mutex_unlock(&g_lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

constexpr int k_conn_eof = -0x7280;  // MBEDTLS_ERR_SSL_CONN_EOF
constexpr int k_suite_aes256_sha = 0x35;
// mbed TLS keeps the pointer rather than a copy and reads up to the 0, so the list needs static
// lifetime and its terminator.
const int k_forced_suites[] = {k_suite_aes256_sha, 0};

// Loads the trusted CA certificates (a file or a directory): true when at
// least one certificate was read.  A failure is logged (once per
// configuration).
bool load_ca(ssl_cli_conf *c)
{
    mbedtls_x509_crt *ca = &c->ca;
    char path[4096];
    if (conf_client_get_ca_path(path, sizeof(path)) != 0 || !path[0]) {
        SSLCLI_ERR("ssl ca path is not set\n");
        return false;
    }
    struct stat st;
    int r;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        r = g_tls.x509_crt_parse_path(ca, path);
    else
        r = g_tls.x509_crt_parse_file(ca, path);
    // A positive r counts certificates that could not be parsed and is tolerated: r = 2 with one
    // good certificate still succeeds. A directory without a usable certificate need not give a
    // negative r, which is why the raw data of the first entry is tested too.
    if (r < 0 || ca->raw.p == nullptr) {
        char t[512];
        SSLCLI_ERR("ssl ca [%s] load failed: %s\n", path, r < 0 ? ssl_lib_err_text(r, t, sizeof(t)) : "no certificate");
        return false;
    }
    return true;
}

// Also serves a half-built configuration, provided the four init calls have run. Users go before
// what they point to: conf refers to drbg and ca, and drbg draws on entropy.
void cli_conf_release(ssl_cli_conf *c)
{
    g_tls.ssl_config_free(&c->conf);
    g_tls.ctr_drbg_free(&c->drbg);
    g_tls.entropy_free(&c->entropy);
    g_tls.x509_crt_free(&c->ca);
    os_free(c);
}

// Shared loop of ssl_recv_proc and ssl_send_proc.
template <typename F> int64_t ssl_loop(net_ctx *net, int64_t len, F op, const char *what)
{
    uint64_t start = os_mono_ms();
    int64_t done = 0;
    while (done < len) {
        int n = op(done, size_t(len - done));
        if (n < 0) {
            SSLCLI_VERB("%s = %d\n", what, n);
            // a time-out of the transport keeps the bytes already moved
            if (done > 0 && n == k_conn_eof && net->err.code == -40)
                return done;
            return -1;
        }
        done += n;
        if (done < len && os_mono_ms() - start >= uint64_t(net->timeout_ms > 0 ? net->timeout_ms : 0))
            return done;
    }
    return done;
}

} // namespace

// ---------------------------------------------------------------------------
// Client configuration

ssl_cli_conf *ssl_cli_conf_new()
{
    SSLCLI_VERB("==>\n");
    if (ssl_lib_load(nullptr, 0) != 0)
        return nullptr;
    auto *c = static_cast<ssl_cli_conf *>(os_malloc0(sizeof(ssl_cli_conf)));
    if (!c)
        return nullptr;
    // The init calls come before anything that can fail, because cli_conf_release frees all four
    // parts.
    g_tls.ssl_config_init(&c->conf);
    g_tls.ctr_drbg_init(&c->drbg);
    g_tls.entropy_init(&c->entropy);
    g_tls.x509_crt_init(&c->ca);
    static const unsigned char pers[] = "ssl_client";
    // The length 10 covers the text "ssl_client" without its terminator.
    if (g_tls.ctr_drbg_seed(&c->drbg, g_tls.entropy_func, &c->entropy, pers, 10) != 0) {
        SSLCLI_ERR("mbedtls_ctr_drbg_seed failed\n");
        cli_conf_release(c);
        return nullptr;
    }
    if (g_tls.ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSLCLI_ERR("mbedtls_ssl_config_defaults failed\n");
        cli_conf_release(c);
        return nullptr;
    }
    ssl_lib_tls12_min(&c->conf);
    c->suites = g_tls.ssl_list_ciphersuites();
    g_tls.ssl_conf_ciphersuites(&c->conf, c->suites);
    g_tls.ssl_conf_rng(&c->conf, ssl_lib_drbg_random, &c->drbg);
    g_tls.ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    // A failed load still yields a configuration, but ssl_cli_connect2 refuses to use it. As
    // libssl_init keeps an existing one, the global CA list is read again only after libssl_exit.
    c->ca_ok = load_ca(c);
    if (c->ca_ok)
        g_tls.ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    return c;
}

int ssl_cli_conf_free(ssl_cli_conf *conf)
{
    if (conf)
        cli_conf_release(conf);
    return 0;
}

// Returns 0 even when the build fails, so success shows only in g_cli_conf; a later call tries
// again.
int libssl_init()
{
    locked g;
    if (!g_cli_conf) {
        g_cli_conf = ssl_cli_conf_new();
        if (!g_cli_conf)
            SSLCLI_ERR("ssl_cli_conf_new failed\n");
    }
    return 0;
}

int libssl_load(char *why, size_t size) { return ssl_lib_load(why, size); }

// Sessions made from the global configuration must be closed first, as they still point into it.
int libssl_exit()
{
    locked g;
    ssl_cli_conf_free(g_cli_conf);
    g_cli_conf = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// Client handshake and I/O

void *ssl_cli_connect2(ssl_cli_conf *conf, net_ctx *net, const char *cipher, int budget_ms, int *code,
                       const char *host)
{
    (void)budget_ms;
    if (!conf) {
        {
            locked g;
            conf = g_cli_conf;
        }
        // The lock is released before libssl_init, which takes it itself; the pointer is then read
        // again because init may have failed.
        if (!conf) {
            libssl_init();
            locked g;
            conf = g_cli_conf;
        }
        if (!conf)
            return nullptr;
    }
    // Without a host name there is nothing to match the server's certificate against, so the
    // connect stops before any traffic.
    if (!conf->ca_ok || !host || !host[0]) {
        if (code)
            *code = -1;
        return nullptr;
    }
    const int *suites = g_tls.ssl_list_ciphersuites();
    if (cipher && strcasecmp(cipher, "aes_256_ecb") == 0) {
        suites = k_forced_suites;
        SSLCLI_DBG("force_ciphersuite=%d\n", k_suite_aes256_sha);
    }
    {
        locked g;
        // An earlier forced connect may have left the one-entry list on this shared configuration;
        // a connect without that cipher puts the full list back.
        if (conf->suites != suites) {
            g_tls.ssl_conf_ciphersuites(&conf->conf, suites);
            conf->suites = suites;
        }
    }
    auto *ctx =
        static_cast<mbedtls_ssl_context *>(ssl_lib_context_new(&conf->conf, "mbedtls_ssl_setup failed %d\n"));
    if (!ctx)
        return nullptr;
    if (g_tls.ssl_set_hostname(ctx, host) != 0) {
        ssl_lib_context_free(ctx);
        if (code)
            *code = -1;
        return nullptr;
    }
    g_tls.ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
    int e = g_tls.ssl_handshake(ctx);
    if (e == 0) {
        // The context is not passed along here, so the caller has to store the returned pointer in
        // net->ssl before using the procs.
        net_update(net, ssl_recv_proc, ssl_send_proc);
        return ctx;
    }
    if (code)
        *code = e == k_conn_eof ? -52 : -1;
    char t[512];
    SSLCLI_DBG("mbedtls_ssl_handshake eno=%d err=[%s]\n", e, ssl_lib_err_text(e, t, sizeof(t)));
    if (e == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        char v[512];
        // The verify flags live in ctx, so they are read before it is freed.
        g_tls.x509_crt_verify_info(v, sizeof(v), "", g_tls.ssl_get_verify_result(ctx));
        SSLCLI_DBG("certificate of [%s] not verified: %s", host, v);
    }
    ssl_lib_context_free(ctx);
    return nullptr;
}

void *ssl_cli_connect(ssl_cli_conf *conf, net_ctx *net, const char *cipher, int budget_ms, const char *host)
{
    return ssl_cli_connect2(conf, net, cipher, budget_ms, nullptr, host);
}

int ssl_get_ciphersuite_id(void *ssl)
{
    const char *name = g_tls.ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(ssl));
    return name ? g_tls.ssl_get_ciphersuite_id(name) : 0;
}

const char *ssl_get_version(void *ssl) { return g_tls.ssl_get_version(static_cast<mbedtls_ssl_context *>(ssl)); }

int ssl_bio_recv(void *net, unsigned char *buf, size_t len)
{
    int64_t n = net_sock_read(static_cast<net_ctx *>(net), buf, int64_t(len));
    return n < 0 ? -1 : int(n);
}

int ssl_bio_send(void *net, const unsigned char *buf, size_t len)
{
    int64_t n = net_sock_write(static_cast<net_ctx *>(net), buf, int64_t(len));
    return n < 0 ? -1 : int(n);
}

namespace {

// The transport of a look that must not wait: what the socket already
// holds, else "would block" (a closed peer too: the next read tells).
int bio_recv_now(void *net, unsigned char *buf, size_t len)
{
    ssize_t n = os_socket_recv(static_cast<os_socket>(static_cast<net_ctx *>(net)->handle), buf, len);
    if (n < 0)
        return MBEDTLS_ERR_NET_RECV_FAILED;
    return n == 0 ? MBEDTLS_ERR_SSL_WANT_READ : int(n);
}

}  // namespace

// Returns 1 when decrypted bytes are ready, 0 when none are and -1 on a TLS error. The bytes stay
// in the context for the next ssl_recv_proc.
int ssl_data_waiting(net_ctx *net)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    if (!ctx)
        return 0;
    // Records are opened without waiting until one carries data or none is
    // left; a bounded number, so that a peer streaming empty records
    // cannot hold the caller.
    int r = 0;
    for (int i = 0; i < 16 && g_tls.ssl_get_bytes_avail(ctx) == 0; i++) {
        // Records already buffered by mbed TLS do not show on the socket, so both places are
        // asked.
        if (!g_tls.ssl_check_pending(ctx) && os_socket_pending(static_cast<os_socket>(net->handle)) <= 0)
            break;
        g_tls.ssl_set_bio(ctx, net, ssl_bio_send, bio_recv_now, nullptr);
        unsigned char b;
        // A zero-length read makes mbed TLS open the next record without handing out any of its
        // data.
        r = g_tls.ssl_read(ctx, &b, 0);
        // Restored before r is looked at, so that no exit keeps the non-waiting transport; with
        // it, ssl_loop would take "would block" for a failure.
        g_tls.ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
        if (r < 0 && r != MBEDTLS_ERR_SSL_WANT_READ) {
            SSLCLI_VERB("mbedtls_ssl_read = %d\n", r);
            return -1;
        }
        // Only part of a record has arrived; mbed TLS keeps it and a later read continues from
        // there.
        if (r == MBEDTLS_ERR_SSL_WANT_READ && !g_tls.ssl_check_pending(ctx))
            break;
    }
    return g_tls.ssl_get_bytes_avail(ctx) > 0 ? 1 : 0;
}

int64_t ssl_recv_proc(net_ctx *net, void *buf, int64_t len)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    auto *p = static_cast<unsigned char *>(buf);
    return ssl_loop(
        net, len, [&](int64_t off, size_t n) { return g_tls.ssl_read(ctx, p + off, n); }, "mbedtls_ssl_read");
}

int64_t ssl_send_proc(net_ctx *net, void *buf, int64_t len)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    auto *p = static_cast<const unsigned char *>(buf);
    return ssl_loop(
        net, len, [&](int64_t off, size_t n) { return g_tls.ssl_write(ctx, p + off, n); }, "mbedtls_ssl_write");
}

int ssl_close(void *ssl)
{
    if (!ssl)
        return 0;
    auto *ctx = static_cast<mbedtls_ssl_context *>(ssl);
    // The notice is sent through the bio, so the net_ctx must still be usable here. Its result is
    // ignored, since the context is freed either way.
    g_tls.ssl_close_notify(ctx);
    ssl_lib_context_free(ctx);
    return 0;
}

int ssl_cli_close(void *ssl) { return ssl_close(ssl); }

void my_debug(void *ctx, int level, const char *file, int line, const char *text)
{
    (void)ctx;
    (void)level;
    // No newline is added, because mbed TLS debug texts bring their own.
    SSLCLI_DBG("%s:%04d: %s", file, line, text);
}

