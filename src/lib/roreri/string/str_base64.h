// Base64 in the standard alphabet (padding '=') and in URL mode ("-_",
// padding ',').  Decoding accepts both alphabets.
#pragma once

#include <cstddef>

// Encoded size with terminator for n input bytes.
#define PL_BASE64_ENCODE_LEN(n) (((n) + 2) / 3 * 4 + 1)

// Encodes len bytes into (out, size); the encoded length, or -1 (checking
// assertion) for NULL buffers, an input of 1073741823 bytes or more, or a
// size below PL_BASE64_ENCODE_LEN(len).
int str_base64_encode_imp(const void *in, size_t len, char *out, size_t size, int url_mode);
int str_base64_encode(const void *in, size_t len, char *out, size_t size);
int str_base64_encode_url(const void *in, size_t len, char *out, size_t size);
// The text together with its terminator (so that decoding gives back a
// terminated text); out is empty on failure.  Return out.
char *str_base64_encode_buf(const char *text, char *out, size_t size);
char *str_base64_encode_url_buf(const char *text, char *out, size_t size);
// New text of PL_BASE64_ENCODE_LEN(len) bytes, or NULL.
char *str_base64_encode_alloc(const void *in, size_t len);
char *str_base64_encode_url_alloc(const void *in, size_t len);
// Standard base64 of the text without its terminator, appended group by
// group; out is left empty when it does not fit.  Returns out.
char *str_base64_encode_str(const char *text, char *out, size_t size);

// Decodes up to the terminator, '=' or ','; the number of bytes, or -1 for
// a character outside the alphabets (logged) or a full output (silent).
// The output is not terminated.
int str_base64_decode(const char *text, void *out, size_t size);
// A new buffer (the text's length) holding the bytes, their number in
// *count; NULL on failure.  NULL arguments end the process.
void *str_base64_decode_alloc(const char *text, size_t *count);
// Decodes into at most size - 1 bytes of out and always terminates them;
// on failure out holds the bytes decoded before it.  Returns out.
char *str_base64_decode_buf(const char *text, char *out, size_t size);
