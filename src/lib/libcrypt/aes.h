// AES block cipher (FIPS-197), table-driven, for 128-, 192- and 256-bit keys.
#pragma once

#include <cstdint>

// An expanded key: 4 x (rounds + 1) round-key words, each word holding four
// key bytes in big-endian order.  rounds is 10, 12 or 14 once set up.
struct aes_key {
    uint32_t rk[60];
    int32_t rounds;
};

// The tables are built at compile time; 0.
int aes_tables_init();

// Encryption and decryption schedules of a key of the named size; 0.
int aes_key_enc128(aes_key *k, const uint8_t *key);
int aes_key_enc192(aes_key *k, const uint8_t *key);
int aes_key_enc256(aes_key *k, const uint8_t *key);
int aes_key_dec128(aes_key *k, const uint8_t *key);
int aes_key_dec192(aes_key *k, const uint8_t *key);
int aes_key_dec256(aes_key *k, const uint8_t *key);
// Key length in bytes (16, 24, 32) or bits (128, 192, 256): 0, or 1 for
// any other length.
int aes_key_enc(aes_key *k, const uint8_t *key, int len);
int aes_key_dec(aes_key *k, const uint8_t *key, int len);

// One 16-byte block (in and out may be the same): 0, or 1 when the schedule
// was not set up.
int aes_block_enc(const aes_key *k, const uint8_t *in, uint8_t *out);
int aes_block_dec(const aes_key *k, const uint8_t *in, uint8_t *out);

// AES-NI path, chosen where the processor has the instructions.
// Level in use: 0 the table code, 1 the 128-bit AES instructions, 2 also
// their 256-bit forms (VAES with AVX2), 3 their 512-bit forms (VAES with
// AVX-512 and the carry-less multiply).
int aes_ni_enabled();
// Caps the level (0 forces the table code); the processor's own level is
// the highest that can be set.  For tests and measurements.
void aes_ni_set(int level);

// Round keys of the instructions: enc[i] are the bytes of round i of the
// encryption schedule; dec[] the decryption round keys (encryption round
// keys reversed, the middle ones through the inverse MixColumns).
struct aes_ni_keys {
    alignas(16) uint8_t enc[15][16];
    alignas(16) uint8_t dec[15][16];
};
// Builds the round keys of an AES-256 encryption schedule (aes_key_enc256).
// Only with aes_ni_enabled().
void aes_ni_key_setup(aes_ni_keys *nk, const aes_key *enc);
// XTS over 512-byte units with the AES-256 round keys as data and tweak key:
// len / 16 blocks from the first byte of unit, the tail untouched.  level is
// 1 to 3, at most aes_ni_enabled() when the handle was opened.
void aes_ni_xts_enc(int level, const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit);
void aes_ni_xts_dec(int level, const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit);
