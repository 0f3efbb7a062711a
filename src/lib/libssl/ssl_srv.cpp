// The TLS server side over mbed TLS and the additions (the default random
// generator, the cipher-suite dump, raw RSA PKCS#1 v1.5), apart from the
// client so that a program that only connects links none of them.
#include <cstring>

#include "libnet/libnet.h"
#include "libssl/libssl.h"
#include "libssl/ssl_lib.h"
#include "libssl/sslcli_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"

// Builds a server configuration from a certificate file and a key file, runs server handshakes
// with it on channels, and offers raw RSA PKCS#1 v1.5 operations. Generator, certificate and key
// live in one record because the TLS configuration keeps pointers to them, so the record must
// outlive the contexts made from it. ssl_srv_conf_new loads the library, and ssl_srv_new relies on
// that having happened. The four RSA entry points load it themselves and share one encrypt and one
// decrypt path, chosen by the block kind.
struct ssl_srv_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
};

namespace {

// Also takes a half-built record: the five members need to be initialised, not filled.
void srv_conf_release(ssl_srv_conf *c)
{
    g_tls.ssl_config_free(&c->conf);
    g_tls.ctr_drbg_free(&c->drbg);
    g_tls.entropy_free(&c->entropy);
    g_tls.x509_crt_free(&c->cert);
    g_tls.pk_free(&c->key);
    os_free(c);
}

// The key file (no password), with the server's generator where the
// library takes one.
int parse_keyfile(ssl_srv_conf *c, const char *key_file)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return g_tls.pk_parse_keyfile(&c->key, key_file, nullptr, ssl_lib_drbg_random, &c->drbg);
#else
    return g_tls.pk_parse_keyfile(&c->key, key_file, nullptr);
#endif
}

} // namespace

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file)
{
    SSLCLI_VERB("==>\n");
    if (ssl_lib_load(nullptr, 0) != 0)
        return nullptr;
    auto *c = static_cast<ssl_srv_conf *>(os_malloc0(sizeof(ssl_srv_conf)));
    if (!c)
        return nullptr;
    // All five inits come before the first step that can fail, since each failure below ends in
    // srv_conf_release, which frees all five.
    g_tls.ssl_config_init(&c->conf);
    g_tls.ctr_drbg_init(&c->drbg);
    g_tls.entropy_init(&c->entropy);
    g_tls.x509_crt_init(&c->cert);
    g_tls.pk_init(&c->key);
    // The seed call takes 8 bytes, the text without its terminating zero.
    static const unsigned char pers[] = "zvsd_srv";
    int r;
    if (g_tls.ctr_drbg_seed(&c->drbg, g_tls.entropy_func, &c->entropy, pers, 8) != 0) {
        SSLCLI_ERR("mbedtls_ctr_drbg_seed failed\n");
    } else if (g_tls.ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSLCLI_ERR("mbedtls_ssl_config_defaults failed\n");
    } else if (g_tls.x509_crt_parse_file(&c->cert, cert_file) != 0) {
        // A positive result counts certificates in the file that did not parse, so a partly
        // readable chain is refused too.
        SSLCLI_ERR("mbedtls_x509_crt_parse_file %s failed\n", cert_file);
    } else if (parse_keyfile(c, key_file) != 0) {
        SSLCLI_ERR("mbedtls_pk_parse_keyfile %s failed\n", key_file);
    } else if ((r = g_tls.ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0) {
        SSLCLI_ERR("mbedtls_ssl_conf_own_cert returned %d\n", r);
    } else {
        ssl_lib_tls12_min(&c->conf);
        // The first certificate of the file is the server's own; those after it are handed over as
        // the CA chain. A file with one certificate has no next and sets none.
        if (c->cert.next)
            g_tls.ssl_conf_ca_chain(&c->conf, c->cert.next, nullptr);
        g_tls.ssl_conf_ciphersuites(&c->conf, g_tls.ssl_list_ciphersuites());
        g_tls.ssl_conf_rng(&c->conf, ssl_lib_drbg_random, &c->drbg);
        // The client is not asked for a certificate, so the handshake does not authenticate it.
        g_tls.ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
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

// Returns a context that the caller owns, or NULL after freeing it on a failed handshake. The
// channel is not closed here in either case.
void *ssl_srv_new(ssl_srv_conf *conf, net_ctx *net)
{
    auto *ctx =
        static_cast<mbedtls_ssl_context *>(ssl_lib_context_new(&conf->conf, "mbedtls_ssl_setup returned %d\n"));
    if (!ctx)
        return nullptr;
    g_tls.ssl_session_reset(ctx);
    g_tls.ssl_set_bio(ctx, net, ssl_bio_send, ssl_bio_recv, nullptr);
    int e;
    while ((e = g_tls.ssl_handshake(ctx)) != 0) {
        // These two codes mean that the transport could not go on yet, so the handshake is called
        // again and resumes where it stopped.
        if (e != MBEDTLS_ERR_SSL_WANT_READ && e != MBEDTLS_ERR_SSL_WANT_WRITE) {
            char t[512];
            SSLCLI_ERR("mbedtls_ssl_handshake eno=%d err=[%s]\n", e, ssl_lib_err_text(e, t, sizeof(t)));
            ssl_lib_context_free(ctx);
            return nullptr;
        }
    }
    SSLCLI_VERB("Proto=[%s] Cipher=[%s]\n", g_tls.ssl_get_version(ctx), g_tls.ssl_get_ciphersuite(ctx));
    // Done only after the handshake, which moves its own bytes through the bio callbacks set
    // above.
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
    // A short count is a failure too, so a partly filled buffer is not taken as random.
    return memory_random_srand(buf, len) == int64_t(len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int mbedtls_ssl_ciphersuite_dump()
{
    if (ssl_lib_load(nullptr, 0) != 0)
        return -1;
    // The library ends its list with the id 0.
    for (const int *id = g_tls.ssl_list_ciphersuites(); *id != 0; id++) {
        const char *name = g_tls.ssl_get_ciphersuite_name(*id);
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, "mbedtls_ssl_ciphersuite_dump", "[%s]\n",
                    name ? name : "");
    }
    return 0;
}

namespace {

// 512 bytes is a 4096-bit key; the block buffers on the stack have this size.
constexpr size_t k_rsa_max = 512;

// Builds the padded block 0x00 kind <fill> 0x00 in for an encryption.
int rsa_pad(unsigned char *block, size_t k, int kind, const unsigned char *in, size_t ilen)
{
    // The leading zero keeps the block, read as a big-endian number, below the modulus.
    block[0] = 0;
    block[1] = uint8_t(kind);
    // Three bytes are fixed: two in front and the separator. With k = 256 and ilen = 100 the fill
    // is 153 bytes. enc_sizes_ok must have passed, or this subtraction could wrap.
    size_t fill = k - ilen - 3;
    unsigned char *p = block + 2;
    if (kind == 2) {
        for (size_t i = 0; i < fill; i++) {
            // A zero in the fill would be read as the separator when the block is stripped, so it
            // is drawn again.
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
    *k = g_tls.rsa_get_len(ctx);
    // The 11 is the three fixed bytes plus at least 8 of fill: a 256-byte key takes up to 245
    // bytes of input. out receives a whole block, whatever ilen is.
    return *k <= k_rsa_max && *k >= ilen + 11 && *olen >= *k;
}

// The input of a decryption must be one whole block of the key's length.
bool dec_sizes_ok(const mbedtls_rsa_context *ctx, size_t *olen, size_t ilen, size_t *k)
{
    *k = g_tls.rsa_get_len(ctx);
    // out needs room for k bytes although a message has at most k - 11, so rsa_unpad copies
    // without a check of its own.
    return *k <= k_rsa_max && *k >= 11 && ilen == *k && *olen >= *k;
}

// Strips the block 0x00 kind <pad> 0x00 message into out.
int rsa_unpad(const unsigned char *block, size_t k, int kind, unsigned char *out, size_t *olen)
{
    if (block[0] != 0 || block[1] != kind)
        return -1;
    size_t i = 2;
    // Looks for the separator. Kind 1 accepts only 0xFF before it, kind 2 any non-zero byte.
    for (; i < k - 1; i++) {
        if (block[i] == 0)
            break;
        if (kind == 1 && block[i] != 0xff)
            return -1;
    }
    // Refuses a block without a separator before its last byte, or with fewer than 8 bytes of
    // fill. For k = 256 and a fill of 153, i is 155 here and the message is the 100 bytes from 156
    // on.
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
    // The order matters: the size check calls through g_tls, and rsa_pad needs the k that it sets.
    if (ssl_lib_load(nullptr, 0) != 0 || !enc_sizes_ok(ctx, olen, ilen, &k) || rsa_pad(block, k, kind, in, ilen) != 0)
        return -1;
    *olen = k;
    // *olen is already k here, so it has changed even when the key operation fails.
    int r = kind == 2 ? g_tls.rsa_public(ctx, block, out)
                      : g_tls.rsa_private(ctx, ssl_default_rng, nullptr, block, out);
    memset(block, 0, sizeof(block));
    return r;
}

// Decryption: kind 1 (public key) or 2 (private key with blinding).
int rsa_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in, size_t ilen,
                int kind)
{
    size_t k;
    unsigned char block[k_rsa_max];
    if (ssl_lib_load(nullptr, 0) != 0 || !dec_sizes_ok(ctx, olen, ilen, &k))
        return -1;
    int r = kind == 1 ? g_tls.rsa_public(ctx, in, block)
                      : g_tls.rsa_private(ctx, ssl_default_rng, nullptr, in, block);
    // An error of the key operation is returned as it is; *olen is written only when the block is
    // well formed.
    if (r == 0)
        r = rsa_unpad(block, k, kind, out, olen);
    memset(block, 0, sizeof(block));
    return r;
}

} // namespace

// Undone by rsa_pkcs1_private_decrypt, which expects the same kind 2.
int rsa_pkcs1_public_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                             size_t ilen)
{
    return rsa_encrypt(ctx, out, olen, in, ilen, 2);
}

// The block form of a signature, undone by rsa_pkcs1_public_decrypt. The input goes in as given:
// no hash is taken and no algorithm identifier added.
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
