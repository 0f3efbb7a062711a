// TLS client wrapper over mbed TLS, the server side, and the additions:
// the default random generator, the cipher-suite dump and raw RSA PKCS#1
// v1.5 operations.
#include "libssl/libssl.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include <mbedtls/version.h>
#if MBEDTLS_VERSION_NUMBER < 0x03000000
#include <mbedtls/config.h>
#endif
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include "libnet/libnet.h"
#include "libssl/sslcli_log.h"
#include "libzvcli/conf_client.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_socket.h"

// TLS 1.2 at least (the library's build may also enable 1.0 and 1.1).
static void conf_tls12_min(mbedtls_ssl_config *conf)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;     // trusted CA certificates
    bool ca_ok;              // false: every handshake fails
    const int *suites;       // the list in place on conf
};

struct ssl_srv_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ssl_cli_conf *g_cli_conf;

struct locked {
    locked() { pthread_mutex_lock(&g_lock); }
    ~locked() { pthread_mutex_unlock(&g_lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

constexpr int k_conn_eof = -0x7280;  // MBEDTLS_ERR_SSL_CONN_EOF
constexpr int k_suite_aes256_sha = 0x35;
const int k_forced_suites[] = {k_suite_aes256_sha, 0};

static_assert(alignof(mbedtls_ssl_context) <= alignof(std::max_align_t),
              "the allocator's alignment must serve the TLS context");

#if !defined(MBEDTLS_THREADING_C)
// The shared generator does not lock itself in this build: serialise it.
pthread_mutex_t g_rng_lock = PTHREAD_MUTEX_INITIALIZER;
int drbg_random(void *p, unsigned char *out, size_t len)
{
    pthread_mutex_lock(&g_rng_lock);
    int r = mbedtls_ctr_drbg_random(p, out, len);
    pthread_mutex_unlock(&g_rng_lock);
    return r;
}
#else
int drbg_random(void *p, unsigned char *out, size_t len) { return mbedtls_ctr_drbg_random(p, out, len); }
#endif

const char *err_text(int e, char *buf, size_t size)
{
    mbedtls_strerror(e, buf, size);
    return buf;
}

// Loads the trusted CA certificates (a file or a directory): true when at
// least one certificate was read.  A failure is logged (once per
// configuration).
bool load_ca(mbedtls_x509_crt *ca)
{
    char path[4096];
    if (conf_client_get_ca_path(path, sizeof(path)) != 0 || !path[0]) {
        SSLCLI_ERR("ssl ca path is not set\n");
        return false;
    }
    struct stat st;
    int r;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        r = mbedtls_x509_crt_parse_path(ca, path);
    else
        r = mbedtls_x509_crt_parse_file(ca, path);
    if (r < 0 || ca->raw.p == nullptr) {
        char t[512];
        SSLCLI_ERR("ssl ca [%s] load failed: %s\n", path, r < 0 ? err_text(r, t, sizeof(t)) : "no certificate");
        return false;
    }
    return true;
}

void cli_conf_release(ssl_cli_conf *c)
{
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    mbedtls_x509_crt_free(&c->ca);
    os_free(c);
}

void srv_conf_release(ssl_srv_conf *c)
{
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    mbedtls_x509_crt_free(&c->cert);
    mbedtls_pk_free(&c->key);
    os_free(c);
}

// The key file (no password), with the server's generator where the
// library takes one.
int parse_keyfile(ssl_srv_conf *c, const char *key_file)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr, drbg_random, &c->drbg);
#else
    return mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr);
#endif
}

mbedtls_ssl_context *context_new(const mbedtls_ssl_config *conf, const char *setup_err)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(os_malloc0(sizeof(mbedtls_ssl_context)));
    if (!ctx)
        return nullptr;
    mbedtls_ssl_init(ctx);
    int r = mbedtls_ssl_setup(ctx, conf);
    if (r != 0) {
        SSLCLI_ERR(setup_err, r);
        mbedtls_ssl_free(ctx);
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

void context_free(mbedtls_ssl_context *ctx)
{
    mbedtls_ssl_free(ctx);
    os_free(ctx);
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
    auto *c = static_cast<ssl_cli_conf *>(os_malloc0(sizeof(ssl_cli_conf)));
    if (!c)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    static const unsigned char pers[] = "ssl_client";
    if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, pers, 10) != 0) {
        SSLCLI_ERR("mbedtls_ctr_drbg_seed failed\n");
        cli_conf_release(c);
        return nullptr;
    }
    if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSLCLI_ERR("mbedtls_ssl_config_defaults failed\n");
        cli_conf_release(c);
        return nullptr;
    }
    conf_tls12_min(&c->conf);
    c->suites = mbedtls_ssl_list_ciphersuites();
    mbedtls_ssl_conf_ciphersuites(&c->conf, c->suites);
    mbedtls_ssl_conf_rng(&c->conf, drbg_random, &c->drbg);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    c->ca_ok = load_ca(&c->ca);
    if (c->ca_ok)
        mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    return c;
}

int ssl_cli_conf_free(ssl_cli_conf *conf)
{
    if (conf)
        cli_conf_release(conf);
    return 0;
}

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
        if (!conf) {
            libssl_init();
            locked g;
            conf = g_cli_conf;
        }
        if (!conf)
            return nullptr;
    }
    if (!conf->ca_ok || !host || !host[0]) {
        if (code)
            *code = -1;
        return nullptr;
    }
    const int *suites = mbedtls_ssl_list_ciphersuites();
    if (cipher && strcasecmp(cipher, "aes_256_ecb") == 0) {
        suites = k_forced_suites;
        SSLCLI_DBG("force_ciphersuite=%d\n", k_suite_aes256_sha);
    }
    {
        locked g;
        if (conf->suites != suites) {
            mbedtls_ssl_conf_ciphersuites(&conf->conf, suites);
            conf->suites = suites;
        }
    }
    mbedtls_ssl_context *ctx = context_new(&conf->conf, "mbedtls_ssl_setup failed %d\n");
    if (!ctx)
        return nullptr;
    if (mbedtls_ssl_set_hostname(ctx, host) != 0) {
        context_free(ctx);
        if (code)
            *code = -1;
        return nullptr;
    }
    mbedtls_ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
    int e = mbedtls_ssl_handshake(ctx);
    if (e == 0) {
        net_update(net, ssl_recv_proc, ssl_send_proc);
        return ctx;
    }
    if (code)
        *code = e == k_conn_eof ? -52 : -1;
    char t[512];
    SSLCLI_DBG("mbedtls_ssl_handshake eno=%d err=[%s]\n", e, err_text(e, t, sizeof(t)));
    if (e == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        char v[512];
        mbedtls_x509_crt_verify_info(v, sizeof(v), "", mbedtls_ssl_get_verify_result(ctx));
        SSLCLI_DBG("certificate of [%s] not verified: %s", host, v);
    }
    context_free(ctx);
    return nullptr;
}

void *ssl_cli_connect(ssl_cli_conf *conf, net_ctx *net, const char *cipher, int budget_ms, const char *host)
{
    return ssl_cli_connect2(conf, net, cipher, budget_ms, nullptr, host);
}

int ssl_get_ciphersuite_id(void *ssl)
{
    const char *name = mbedtls_ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(ssl));
    return name ? mbedtls_ssl_get_ciphersuite_id(name) : 0;
}

const char *ssl_get_version(void *ssl) { return mbedtls_ssl_get_version(static_cast<mbedtls_ssl_context *>(ssl)); }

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

int ssl_data_waiting(net_ctx *net)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    if (!ctx)
        return 0;
    // Records are opened without waiting until one carries data or none is
    // left; a bounded number, so that a peer streaming empty records
    // cannot hold the caller.
    int r = 0;
    for (int i = 0; i < 16 && mbedtls_ssl_get_bytes_avail(ctx) == 0; i++) {
        if (!mbedtls_ssl_check_pending(ctx) && os_socket_pending(static_cast<os_socket>(net->handle)) <= 0)
            break;
        mbedtls_ssl_set_bio(ctx, net, ssl_bio_send, bio_recv_now, nullptr);
        unsigned char b;
        r = mbedtls_ssl_read(ctx, &b, 0);
        mbedtls_ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
        if (r < 0 && r != MBEDTLS_ERR_SSL_WANT_READ) {
            SSLCLI_VERB("mbedtls_ssl_read = %d\n", r);
            return -1;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ && !mbedtls_ssl_check_pending(ctx))
            break;
    }
    return mbedtls_ssl_get_bytes_avail(ctx) > 0 ? 1 : 0;
}

int64_t ssl_recv_proc(net_ctx *net, void *buf, int64_t len)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    auto *p = static_cast<unsigned char *>(buf);
    return ssl_loop(
        net, len, [&](int64_t off, size_t n) { return mbedtls_ssl_read(ctx, p + off, n); }, "mbedtls_ssl_read");
}

int64_t ssl_send_proc(net_ctx *net, void *buf, int64_t len)
{
    auto *ctx = static_cast<mbedtls_ssl_context *>(net->ssl);
    auto *p = static_cast<const unsigned char *>(buf);
    return ssl_loop(
        net, len, [&](int64_t off, size_t n) { return mbedtls_ssl_write(ctx, p + off, n); }, "mbedtls_ssl_write");
}

int ssl_close(void *ssl)
{
    if (!ssl)
        return 0;
    auto *ctx = static_cast<mbedtls_ssl_context *>(ssl);
    mbedtls_ssl_close_notify(ctx);
    context_free(ctx);
    return 0;
}

int ssl_cli_close(void *ssl) { return ssl_close(ssl); }

void my_debug(void *ctx, int level, const char *file, int line, const char *text)
{
    (void)ctx;
    (void)level;
    SSLCLI_DBG("%s:%04d: %s", file, line, text);
}

// ---------------------------------------------------------------------------
// Server side

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    SSLCLI_VERB("==>\n");
    auto *c = static_cast<ssl_srv_conf *>(os_malloc0(sizeof(ssl_srv_conf)));
    if (!c)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->cert);
    mbedtls_pk_init(&c->key);
    static const unsigned char pers[] = "zvsd_srv";
    int r;
    if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, pers, 8) != 0) {
        SSLCLI_ERR("mbedtls_ctr_drbg_seed failed\n");
    } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSLCLI_ERR("mbedtls_ssl_config_defaults failed\n");
    } else if (mbedtls_x509_crt_parse_file(&c->cert, cert_file) != 0) {
        SSLCLI_ERR("mbedtls_x509_crt_parse_file %s failed\n", cert_file);
    } else if (parse_keyfile(c, key_file) != 0) {
        SSLCLI_ERR("mbedtls_pk_parse_keyfile %s failed\n", key_file);
    } else if ((r = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0) {
        SSLCLI_ERR("mbedtls_ssl_conf_own_cert returned %d\n", r);
    } else {
        conf_tls12_min(&c->conf);
        if (c->cert.next)
            mbedtls_ssl_conf_ca_chain(&c->conf, c->cert.next, nullptr);
        mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
        mbedtls_ssl_conf_rng(&c->conf, drbg_random, &c->drbg);
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
        return c;
    }
    srv_conf_release(c);
    return nullptr;
}

int ssl_srv_conf_free(ssl_srv_conf *conf)
{
    if (conf)
        srv_conf_release(conf);
    return 0;
}

void *ssl_srv_new(ssl_srv_conf *conf, net_ctx *net)
{
    mbedtls_ssl_context *ctx = context_new(&conf->conf, "mbedtls_ssl_setup returned %d\n");
    if (!ctx)
        return nullptr;
    mbedtls_ssl_session_reset(ctx);
    mbedtls_ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
    int e;
    while ((e = mbedtls_ssl_handshake(ctx)) != 0) {
        if (e != MBEDTLS_ERR_SSL_WANT_READ && e != MBEDTLS_ERR_SSL_WANT_WRITE) {
            char t[512];
            SSLCLI_ERR("mbedtls_ssl_handshake eno=%d err=[%s]\n", e, err_text(e, t, sizeof(t)));
            context_free(ctx);
            return nullptr;
        }
    }
    SSLCLI_VERB("Proto=[%s] Cipher=[%s]\n", mbedtls_ssl_get_version(ctx), mbedtls_ssl_get_ciphersuite(ctx));
    net_update(net, ssl_recv_proc, ssl_send_proc);
    return ctx;
}

// ---------------------------------------------------------------------------
// Additions

int ssl_default_rng(void *ctx, unsigned char *buf, size_t len)
{
    (void)ctx;
    if (len == 0)
        return 0;
    return memory_random_srand(buf, len) == int64_t(len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int mbedtls_ssl_ciphersuite_dump()
{
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; id++) {
        const char *name = mbedtls_ssl_get_ciphersuite_name(*id);
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, "mbedtls_ssl_ciphersuite_dump", "[%s]\n",
                    name ? name : "");
    }
    return 0;
}

namespace {

constexpr size_t k_rsa_max = 512;

// Builds the padded block 0x00 kind <fill> 0x00 in for an encryption.
int rsa_pad(unsigned char *block, size_t k, int kind, const unsigned char *in, size_t ilen)
{
    block[0] = 0;
    block[1] = uint8_t(kind);
    size_t fill = k - ilen - 3;
    unsigned char *p = block + 2;
    if (kind == 2) {
        for (size_t i = 0; i < fill; i++) {
            do {
                if (ssl_default_rng(nullptr, p + i, 1) != 0)
                    return -1;
            } while (p[i] == 0);
        }
    } else {
        memset(p, 0xff, fill);
    }
    p[fill] = 0;
    memcpy(p + fill + 1, in, ilen);
    return 0;
}

bool enc_sizes_ok(const mbedtls_rsa_context *ctx, size_t *olen, size_t ilen, size_t *k)
{
    *k = mbedtls_rsa_get_len(ctx);
    return *k <= k_rsa_max && *k >= ilen + 11 && *olen >= *k;
}

// The input of a decryption must be one whole block of the key's length.
bool dec_sizes_ok(const mbedtls_rsa_context *ctx, size_t *olen, size_t ilen, size_t *k)
{
    *k = mbedtls_rsa_get_len(ctx);
    return *k <= k_rsa_max && *k >= 11 && ilen == *k && *olen >= *k;
}

// Strips the block 0x00 kind <pad> 0x00 message into out.
int rsa_unpad(const unsigned char *block, size_t k, int kind, unsigned char *out, size_t *olen)
{
    if (block[0] != 0 || block[1] != kind)
        return -1;
    size_t i = 2;
    for (; i < k - 1; i++) {
        if (block[i] == 0)
            break;
        if (kind == 1 && block[i] != 0xff)
            return -1;
    }
    if (i >= k - 1 || block[i] != 0 || i - 2 < 8)
        return -1;
    i++;
    size_t n = k - i;
    memcpy(out, block + i, n);
    *olen = n;
    return 0;
}

} // namespace

namespace {

// Encryption: kind 2 (random non-zero padding, public key) or 1 (0xFF
// padding, private key with blinding).
int rsa_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in, size_t ilen,
                int kind)
{
    size_t k;
    unsigned char block[k_rsa_max];
    if (!enc_sizes_ok(ctx, olen, ilen, &k) || rsa_pad(block, k, kind, in, ilen) != 0)
        return -1;
    *olen = k;
    int r = kind == 2 ? mbedtls_rsa_public(ctx, block, out)
                      : mbedtls_rsa_private(ctx, ssl_default_rng, nullptr, block, out);
    memset(block, 0, sizeof(block));
    return r;
}

// Decryption: kind 1 (public key) or 2 (private key with blinding).
int rsa_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in, size_t ilen,
                int kind)
{
    size_t k;
    unsigned char block[k_rsa_max];
    if (!dec_sizes_ok(ctx, olen, ilen, &k))
        return -1;
    int r = kind == 1 ? mbedtls_rsa_public(ctx, in, block)
                      : mbedtls_rsa_private(ctx, ssl_default_rng, nullptr, in, block);
    if (r == 0)
        r = rsa_unpad(block, k, kind, out, olen);
    memset(block, 0, sizeof(block));
    return r;
}

} // namespace

int rsa_pkcs1_public_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                             size_t ilen)
{
    return rsa_encrypt(ctx, out, olen, in, ilen, 2);
}

int rsa_pkcs1_private_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                              size_t ilen)
{
    return rsa_encrypt(ctx, out, olen, in, ilen, 1);
}

int rsa_pkcs1_public_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                             size_t ilen)
{
    return rsa_decrypt(ctx, out, olen, in, ilen, 1);
}

int rsa_pkcs1_private_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                              size_t ilen)
{
    return rsa_decrypt(ctx, out, olen, in, ilen, 2);
}
