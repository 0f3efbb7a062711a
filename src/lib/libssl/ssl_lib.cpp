// Loading of the system's mbed TLS at the first TLS connection, and the
// helpers the client and the server side share.
#include "libssl/ssl_lib.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "libssl/sslcli_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dlopen.h"
#include "roreri/string/str_safe.h"

// Fills one process-wide table of mbed TLS function pointers from the crypto, X.509 and TLS shared
// libraries, and wraps the calls that client and server share. ssl_lib_load must have returned 0
// before the other functions run, because they call through g_tls without checking it. Its
// outcome, good or bad, is kept for the life of the process. The context helpers pair the
// program's allocator with the library's own init and free.
ssl_lib_api g_tls;

namespace {

// The sonames come from the build (those of the installed libraries whose
// headers it compiled against); these are Debian 12's.
#ifndef ZV_MBEDCRYPTO_SONAME
#define ZV_MBEDCRYPTO_SONAME "libmbedcrypto.so.7"
#endif
#ifndef ZV_MBEDX509_SONAME
#define ZV_MBEDX509_SONAME "libmbedx509.so.1"
#endif
#ifndef ZV_MBEDTLS_SONAME
#define ZV_MBEDTLS_SONAME "libmbedtls.so.14"
#endif

#define ZV_SSL_NAME(f) "mbedtls_" #f,
// These names and the assignments in load_tls_libs expand from the same lists, so position n here
// is position n there.
const char *const k_crypto_names[] = {ZV_MBEDCRYPTO_FUNCS(ZV_SSL_NAME)};
const char *const k_x509_names[] = {ZV_MBEDX509_FUNCS(ZV_SSL_NAME)};
const char *const k_tls_names[] = {ZV_MBEDTLS_FUNCS(ZV_SSL_NAME)};
#undef ZV_SSL_NAME
constexpr size_t k_crypto_count = sizeof(k_crypto_names) / sizeof(k_crypto_names[0]);
constexpr size_t k_x509_count = sizeof(k_x509_names) / sizeof(k_x509_names[0]);
constexpr size_t k_tls_count = sizeof(k_tls_names) / sizeof(k_tls_names[0]);
constexpr size_t k_count = k_crypto_count + k_x509_count + k_tls_count;

std::once_flag g_once;
int g_loaded = -1;    // 0 loaded, -1 not
char g_why[600] = ""; // why not

// Each library in the order they need each other, so that a missing one is
// the one named; their symbols stay out of the global scope.
int load_tls_libs()
{
    struct part {
        const char *soname;
        const char *const *names;
        size_t count;
    };
    static const part parts[] = {
        {ZV_MBEDCRYPTO_SONAME, k_crypto_names, k_crypto_count},
        {ZV_MBEDX509_SONAME, k_x509_names, k_x509_count},
        {ZV_MBEDTLS_SONAME, k_tls_names, k_tls_count},
    };
    // One flat array for all three libraries: at is where the current library's addresses begin,
    // so the second one starts at k_crypto_count.
    void *addrs[k_count];
    size_t at = 0;
    for (const part &p : parts) {
        char why[512];
        if (!os_dlopen_lib(p.soname, p.names, addrs + at, p.count, why, sizeof(why))) {
            str_sprintf_s(g_why, sizeof(g_why), "cannot load %s: %s", p.soname, why);
            SSLCLI_ERR("%s\n", g_why);
            return -1;
        }
        at += p.count;
    }
    // Reached only when all lookups succeeded, so a failed load leaves g_tls untouched. The
    // expansions must keep the order of parts: the cast would hide an address put in the wrong
    // slot.
    size_t i = 0;
#define ZV_SSL_SET(f) g_tls.f = reinterpret_cast<decltype(g_tls.f)>(addrs[i++]);
    ZV_MBEDCRYPTO_FUNCS(ZV_SSL_SET)
    ZV_MBEDX509_FUNCS(ZV_SSL_SET)
    ZV_MBEDTLS_FUNCS(ZV_SSL_SET)
#undef ZV_SSL_SET
    return 0;
}

#if !defined(MBEDTLS_THREADING_C)
// Each draw changes the generator's state, so threads that share one must take turns.
pthread_mutex_t g_rng_lock = PTHREAD_MUTEX_INITIALIZER;
#endif

} // namespace

int ssl_lib_load(char *why, size_t size)
{
    // Concurrent first callers wait here until the load is done. A failure is not retried.
    std::call_once(g_once, [] { g_loaded = load_tls_libs(); });
    if (g_loaded != 0 && why && size)
        str_safecopy_trunc(why, size, g_why);
    return g_loaded;
}

int ssl_lib_drbg_random(void *drbg, unsigned char *out, size_t len)
{
#if !defined(MBEDTLS_THREADING_C)
    pthread_mutex_lock(&g_rng_lock);
    int r = g_tls.ctr_drbg_random(drbg, out, len);
    pthread_mutex_unlock(&g_rng_lock);
    return r;
#else
    return g_tls.ctr_drbg_random(drbg, out, len);
#endif
}

const char *ssl_lib_err_text(int e, char *buf, size_t size)
{
    g_tls.strerror(e, buf, size);
    return buf;
}

void ssl_lib_tls12_min(void *conf_rec)
{
    auto *conf = static_cast<mbedtls_ssl_config *>(conf_rec);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    // Major 3, minor 3 is the protocol's own number for TLS 1.2.
    g_tls.ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

void *ssl_lib_context_new(const void *conf, const char *setup_err)
{
    static_assert(alignof(mbedtls_ssl_context) <= alignof(std::max_align_t),
                  "the allocator's alignment must serve the TLS context");
    auto *ctx = static_cast<mbedtls_ssl_context *>(os_malloc0(sizeof(mbedtls_ssl_context)));
    if (!ctx)
        return nullptr;
    g_tls.ssl_init(ctx);
    // The context keeps a pointer to conf, so conf must outlive it.
    int r = g_tls.ssl_setup(ctx, static_cast<const mbedtls_ssl_config *>(conf));
    if (r != 0) {
        SSLCLI_ERR(setup_err, r);
        g_tls.ssl_free(ctx);
        os_free(ctx);
        return nullptr;
    }
    return ctx;
}

void ssl_lib_context_free(void *ctx)
{
    // ssl_free releases what the context owns but not the record itself, hence the second call.
    g_tls.ssl_free(static_cast<mbedtls_ssl_context *>(ctx));
    os_free(ctx);
}
