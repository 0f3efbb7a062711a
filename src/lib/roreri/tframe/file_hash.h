// Multi-digest engine: digest kinds and their names.
#pragma once

#include <cstdint>

// Digest kind bits; a valid set lies within FILE_HASH_ALL.
enum file_hash_flag : uint32_t {
    FILE_HASH_MD5 = 0x001,
    FILE_HASH_SHA1 = 0x002,
    FILE_HASH_PMD5 = 0x004,
    FILE_HASH_PSHA1 = 0x008,
    FILE_HASH_SHA256 = 0x010,
    FILE_HASH_PSHA256 = 0x020,
    FILE_HASH_SHA512 = 0x040,
    FILE_HASH_PSHA512 = 0x080,
    FILE_HASH_SM3 = 0x100,
    FILE_HASH_PSM3 = 0x200,
    FILE_HASH_XXH3 = 0x400,
    FILE_HASH_PXXH3 = 0x800,
    FILE_HASH_ALL = 0xfff,
};

// The kind bits of a comma-separated list of kind names (exact, case
// sensitive; unknown names are skipped), or -1 when the list is empty or
// names no kind.
int file_hash_str_2_flags(const char *list);
// The names of the set bits in canonical order joined by "|", in a buffer
// of the calling thread that the next call overwrites.
const char *file_hash_flags_2_str(uint32_t flags);
