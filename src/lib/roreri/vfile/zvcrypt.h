// Cipher hook of the buffered streams: open, close and apply callbacks.
#pragma once

#include <cstdint>

#include "roreri/vfile/zvfile_comm.h"

// All three are required (hard assertions); 0.
int zvfile_set_crypt_func(uintptr_t (*o)(const char *alg, const char *key), void (*c)(uintptr_t cipher),
                          void (*d)(uintptr_t cipher, int encrypt, void *data, uint32_t len, int64_t pos));
// Gives the stream a cipher: 0, or -1 without an open callback or when it
// refuses.  A cipher the stream had is not closed.
int zvfile_crypt_open(zvfile_ctx *f, const char *alg, const char *key);
