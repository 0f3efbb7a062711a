// The program's own query keys: the block layer reads them from a path and
// strips them before the path goes on (to a server, to a write cache's
// source, into a cache name or a descriptor).  Each place strips its own
// subset on purpose; a row says which places strip the key.
#pragma once

#include <cstdint>
#include <string_view>

#include "roreri/string/str_url.h"

enum bd_key_place : uint32_t {
    BD_KEY_URL = 1u << 0,        // off a URL before it goes to the server
    BD_KEY_ZVI_SOURCE = 1u << 1,  // off a write cache's source: the zvi device applies them once
    BD_KEY_ZVI_NAME = 1u << 2,   // off the path a default cache name is made from
    BD_KEY_ZVI_DESC = 1u << 3,   // off the source a wcache descriptor records
    BD_KEY_SECRET = 1u << 4,     // its value is masked wherever a path is shown
};

struct bd_key {
    const char *name;
    uint32_t places;  // bd_key_place bits
};

inline constexpr bd_key k_bd_keys[] = {
    {"alg", BD_KEY_URL | BD_KEY_ZVI_SOURCE | BD_KEY_ZVI_DESC},
    {"key", BD_KEY_URL | BD_KEY_ZVI_SOURCE | BD_KEY_ZVI_DESC | BD_KEY_SECRET},
    {"flags", BD_KEY_URL | BD_KEY_ZVI_SOURCE | BD_KEY_ZVI_DESC},
    {"sector_size", BD_KEY_URL | BD_KEY_ZVI_NAME},
    {"vol_idx", BD_KEY_URL | BD_KEY_ZVI_SOURCE},
    {"sector_off", BD_KEY_URL | BD_KEY_ZVI_SOURCE},
    {"connect_timeout", BD_KEY_URL},
    {"read_timeout", BD_KEY_URL},
    {"write_timeout", BD_KEY_URL},
    {"proxy", BD_KEY_URL},
    {"proxy_url", BD_KEY_URL | BD_KEY_SECRET},
    {"username", BD_KEY_URL},
    {"password", BD_KEY_URL | BD_KEY_SECRET},
    {"cookie", BD_KEY_URL | BD_KEY_SECRET},
    {"ftpport", BD_KEY_URL},
    {"debug", BD_KEY_URL},
    {"fsize", BD_KEY_URL | BD_KEY_ZVI_NAME},
    {"acquiry_soft_ver", BD_KEY_URL | BD_KEY_ZVI_NAME},
    {"url_tag", BD_KEY_URL},  // the version a reopen of a URL must find (BLOCK_GET_URL_TAG)
    {"wcache", BD_KEY_ZVI_DESC},
};

// Every secret key of the table is one the display forms mask.
consteval bool bd_keys_secrets_masked()
{
    for (const bd_key &k : k_bd_keys) {
        if (!(k.places & BD_KEY_SECRET)) continue;
        bool found = false;
        for (const char *s : k_url_secret_keys) found = found || std::string_view(s) == k.name;
        if (!found) return false;
    }
    return true;
}
static_assert(bd_keys_secrets_masked(), "a secret key of the block layer is not masked in shown paths");

// Deletes every item of the keys of the given places from the query of path.
void bd_keys_strip(char *path, uint32_t places);
