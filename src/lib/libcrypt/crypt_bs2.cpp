// Stand-in until the cipher is built: no cipher name is known, so no handle
// exists and the other calls never see one.
#include "libcrypt/crypt_bs2.h"

cipher_bs_ctx *cipher_bs_open(const char *)
{
    return nullptr;
}

int cipher_setkey(cipher_bs_ctx *, const void *)
{
    return -1;
}

void cipher_bs_encrypt(cipher_bs_ctx *, uint64_t, void *, uint32_t) {}

void cipher_bs_decrypt(cipher_bs_ctx *, uint64_t, void *, uint32_t) {}

int cipher_bs_close(cipher_bs_ctx *)
{
    return 0;
}
