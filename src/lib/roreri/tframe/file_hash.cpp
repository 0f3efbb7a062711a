// Multi-digest engine.
#include "roreri/tframe/file_hash.h"

#include <cstring>
#include <string_view>

namespace {

struct file_hash_kind {
    const char *name;
    uint32_t flag;
};

// Canonical order: whole-stream kinds, then per-block kinds.
constexpr file_hash_kind g_file_hash_kinds[] = {
    {"md5", FILE_HASH_MD5},       {"sha1", FILE_HASH_SHA1},       {"sha256", FILE_HASH_SHA256},
    {"sha512", FILE_HASH_SHA512}, {"sm3", FILE_HASH_SM3},         {"xxh3", FILE_HASH_XXH3},
    {"pmd5", FILE_HASH_PMD5},     {"psha1", FILE_HASH_PSHA1},     {"psha256", FILE_HASH_PSHA256},
    {"psha512", FILE_HASH_PSHA512}, {"psm3", FILE_HASH_PSM3},     {"pxxh3", FILE_HASH_PXXH3},
};

} // namespace

int file_hash_str_2_flags(const char *list)
{
    if (list == NULL)
        return -1;
    uint32_t flags = 0;
    std::string_view rest(list);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        for (const file_hash_kind &k : g_file_hash_kinds) {
            if (item == k.name) {
                flags |= k.flag;
                break;
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return flags ? (int)flags : -1;
}

const char *file_hash_flags_2_str(uint32_t flags)
{
    static thread_local char buf[512];
    size_t len = 0;
    buf[0] = '\0';
    for (const file_hash_kind &k : g_file_hash_kinds) {
        if (!(flags & k.flag))
            continue;
        size_t n = strlen(k.name);
        memcpy(buf + len, k.name, n);
        len += n;
        buf[len++] = '|';
    }
    if (len)
        len--; // the last "|"
    buf[len] = '\0';
    return buf;
}
