// TLS over network channels with mbed TLS, loaded from the system's shared
// libraries at its first use (a run without TLS maps none): one
// process-wide client configuration (server certificates always verified
// against the trusted CA certificates of conf_client_get_ca_path, TLS 1.2),
// a client handshake per channel, read and write loops bounded by the
// channel's time-out, a server side, and raw RSA PKCS#1 v1.5 operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_ctx;
struct ssl_cli_conf;
struct ssl_srv_conf;
struct mbedtls_rsa_context;

// Process-wide client configuration: made once (under a lock), freed by
// libssl_exit; both may run more than once.  0.
int libssl_init();
int libssl_exit();
// Loads the TLS library if it is not yet: 0, or -1 with "cannot load
// <soname>: <reason>" in why (size bytes).  Every function below that
// makes a configuration loads it itself; one that cannot returns its
// failure.
int libssl_load(char *why, size_t size);
ssl_cli_conf *ssl_cli_conf_new();
int ssl_cli_conf_free(ssl_cli_conf *conf);

// Client handshake on an open TCP channel.  conf NULL: the process-wide
// one.  cipher "aes_256_ecb" (any case) forces the suite 0x35, anything
// else the default list.  host is the expected server name (required).
// The TLS context, or NULL with *code -52 (the peer closed the connection)
// or -1.  budget_ms is not used: each transport call is bounded by the
// channel's time-out.
void *ssl_cli_connect2(ssl_cli_conf *conf, net_ctx *net, const char *cipher, int budget_ms, int *code,
                       const char *host);
void *ssl_cli_connect(ssl_cli_conf *conf, net_ctx *net, const char *cipher, int budget_ms, const char *host);
// The cipher suite id of a context after its handshake.
int ssl_get_ciphersuite_id(void *ssl);
const char *ssl_get_version(void *ssl);

int64_t ssl_recv_proc(net_ctx *net, void *buf, int64_t len);
int64_t ssl_send_proc(net_ctx *net, void *buf, int64_t len);
int ssl_bio_recv(void *net, unsigned char *buf, size_t len);
int ssl_bio_send(void *net, const unsigned char *buf, size_t len);
// 1 when application data from the peer already waits on the channel's
// TLS context (decrypted, or in records received but not yet opened), 0
// when none does, -1 when opening a waiting record failed.  Records that
// carry no application data are consumed.  Never waits.
int ssl_data_waiting(net_ctx *net);
int ssl_close(void *ssl);
int ssl_cli_close(void *ssl);
void my_debug(void *ctx, int level, const char *file, int line, const char *text);

// Server side (offered; the tool does not use it).
ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int ssl_srv_conf_free(ssl_srv_conf *conf);
void *ssl_srv_new(ssl_srv_conf *conf, net_ctx *net);

// Random bytes from the system's secure source for the TLS library: 0, or
// an entropy error when the source fails.
int ssl_default_rng(void *ctx, unsigned char *buf, size_t len);
// A debug line "[%s]" per supported cipher suite.  0.
int mbedtls_ssl_ciphersuite_dump();
// Raw RSA PKCS#1 v1.5 (k = key length, at most 512 bytes).  *olen: room of
// out on entry, bytes written on return.  0, the key operation's error, or
// -1 for a refused size or a bad block.
int rsa_pkcs1_public_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                             size_t ilen);
int rsa_pkcs1_private_encrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                              size_t ilen);
int rsa_pkcs1_public_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                             size_t ilen);
int rsa_pkcs1_private_decrypt(mbedtls_rsa_context *ctx, unsigned char *out, size_t *olen, const unsigned char *in,
                              size_t ilen);
