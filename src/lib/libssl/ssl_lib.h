// mbed TLS as this library reaches it: the system's shared libraries,
// loaded at the first TLS connection (a run that speaks no TLS maps none of
// them, and a security update of the system's mbed TLS reaches zvdd without
// a rebuild), and the helpers the client and the server side share.
// Internal to libssl.
#pragma once

#include <cstddef>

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

// The functions in use, by the library that holds them (the name without
// its "mbedtls_" prefix).  The minimum-version setter of the 3.x API is
// inline in its header.
#define ZV_MBEDCRYPTO_FUNCS(X)                                                                                     \
    X(ctr_drbg_init) X(ctr_drbg_seed) X(ctr_drbg_random) X(ctr_drbg_free) X(entropy_init) X(entropy_free)         \
    X(entropy_func) X(strerror) X(pk_init) X(pk_free) X(pk_parse_keyfile) X(rsa_get_len) X(rsa_public)            \
    X(rsa_private)
#define ZV_MBEDX509_FUNCS(X)                                                                                       \
    X(x509_crt_init) X(x509_crt_free) X(x509_crt_parse_file) X(x509_crt_parse_path) X(x509_crt_verify_info)
#if MBEDTLS_VERSION_NUMBER < 0x03000000
#define ZV_MBEDTLS_MIN_VERSION(X) X(ssl_conf_min_version)
#else
#define ZV_MBEDTLS_MIN_VERSION(X)
#endif
#define ZV_MBEDTLS_FUNCS(X)                                                                                        \
    X(ssl_config_init) X(ssl_config_free) X(ssl_config_defaults) ZV_MBEDTLS_MIN_VERSION(X)                        \
    X(ssl_list_ciphersuites) X(ssl_conf_ciphersuites) X(ssl_conf_rng) X(ssl_conf_authmode) X(ssl_conf_ca_chain)   \
    X(ssl_conf_own_cert) X(ssl_init) X(ssl_setup) X(ssl_free) X(ssl_session_reset) X(ssl_set_hostname)            \
    X(ssl_set_bio) X(ssl_handshake) X(ssl_get_verify_result) X(ssl_get_ciphersuite) X(ssl_get_ciphersuite_id)     \
    X(ssl_get_ciphersuite_name) X(ssl_get_version) X(ssl_read) X(ssl_write) X(ssl_close_notify)                  \
    X(ssl_get_bytes_avail) X(ssl_check_pending)

// The table: every slot is looked up before any is called.
struct ssl_lib_api {
#define ZV_SSL_SLOT(f) decltype(&::mbedtls_##f) f;
    ZV_MBEDCRYPTO_FUNCS(ZV_SSL_SLOT)
    ZV_MBEDX509_FUNCS(ZV_SSL_SLOT)
    ZV_MBEDTLS_FUNCS(ZV_SSL_SLOT)
#undef ZV_SSL_SLOT
};

// Filled by ssl_lib_load; read only after it succeeded.
extern ssl_lib_api g_tls;

// Loads the three libraries (crypto, X.509, TLS) once per process and
// looks up the table: 0, or -1 with "cannot load <soname>: <reason>" in why
// (size bytes), the same text at every later call.
int ssl_lib_load(char *why, size_t size);

// The shared generator as the TLS library's random callback (serialised
// where the library's build does not lock it).
int ssl_lib_drbg_random(void *drbg, unsigned char *out, size_t len);
// The library's text of an error code, into buf.
const char *ssl_lib_err_text(int e, char *buf, size_t size);
// The helpers below take the library's records as void *, so that no
// symbol of the program names an mbed TLS type.
// TLS 1.2 at least on an mbedtls_ssl_config (the library's build may also
// enable 1.0 and 1.1).
void ssl_lib_tls12_min(void *conf);
// An mbedtls_ssl_context set up on the mbedtls_ssl_config conf (zeroed
// memory of the program's allocator), or NULL: a setup failure is logged
// with setup_err (a format taking the code).  ssl_lib_context_free frees it.
void *ssl_lib_context_new(const void *conf, const char *setup_err);
void ssl_lib_context_free(void *ctx);
