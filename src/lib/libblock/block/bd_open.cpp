// Opening a path: resolution, the layer's query keys, the driver's open,
// the sector size and the volume window; closing.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_keys.h"
#include "libblock/block/bd_log.h"
#include "libcrypt/crypt_bs2.h"
#include "libzvcli/conf_client.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file_flag.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/tframe/file_bcount.h"
#include "roreri/tframe/file_hash.h"
#include "roreri/tframe/pwritex.h"

namespace {

// Releases a device whose driver open has not succeeded.
void dev_free_unopened(bd_dev *dev)
{
    if (dev->cipher) cipher_bs_close(dev->cipher);
    os_free(dev);
}

// The texts of one open.  Opens nest (a write cache over a source, a
// window over an image) on worker threads with small stacks: they live on
// the heap.
struct open_texts {
    char rpath[BD_PATH_SIZE];
    char shown[URL_BUF_SIZE];
    char part[URL_PART_SIZE];  // a query value: alg, flags
    char perr[BD_ERR_TEXT_SIZE];
    char key_text[BD_PATH_SIZE];
};

// Reads "alg" and "key" and attaches the cipher; 0, or -1 with errp filled.
int open_cipher(bd_dev *dev, const char *orig_path, const char *rpath, open_texts *t, pl_err *errp)
{
    char *alg = t->part;
    url_get_query(rpath, "alg", "", alg, sizeof(t->part));
    if (alg[0] == '\0') return 0;
    if (bd_probe_type(orig_path) == BD_TYPE_KMEM) {
        ERRP_SET(errp, BD_E_INVALID, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    dev->cipher = cipher_bs_open(alg);
    if (!dev->cipher) {
        ERRP_SET(errp, BD_E_INVALID, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    unsigned char key[64] = {};
    char *key_text = t->key_text;
    url_get_query(rpath, "key", "", key_text, sizeof(t->key_text));
    if (key_text[0] == '\0') {
        // data written without a key must stay readable: the default key is
        // a setting whose own default is all zeros
        conf_client_get_str("crypt_key", key_text, sizeof(t->key_text));
        fprintf(stderr, "warning: alg=%s without key=, the %s key is used\n", alg,
                key_text[0] != '\0' ? "crypt_key setting's" : "all-zero");
    }
    if (key_text[0] != '\0') {
        ssize_t n = str_hex_decode_bin(key_text, 0, key, sizeof(key));
        explicit_bzero(key_text, sizeof(t->key_text));
        if (n < 0) {
            explicit_bzero(key, sizeof(key));
            ERRP_SET(errp, BD_E_INVALID, "Invalid encryption key (at most 64 bytes as pairs of hex digits)");
            return -1;
        }
    }
    cipher_setkey(dev->cipher, key);
    explicit_bzero(key, sizeof(key));
    return 0;
}

// The drivers of one open and of the opens nested in it on the same
// thread (a write cache's source, the partition reader's open of the same
// path): the layers that take query keys.  The outermost open sets it up.
struct key_takers {
    static constexpr int k_max = 8;
    const bd_drv *drv[k_max];
    int n;
    bool foreign;  // a driver hands the query on: every key is its peer's
};
thread_local key_takers *t_takers = nullptr;

// Sets up the record for the outermost open of a thread.
struct takers_scope {
    key_takers own{};
    bool outer;
    takers_scope() : outer(t_takers == nullptr)
    {
        if (outer) t_takers = &own;
    }
    ~takers_scope()
    {
        if (outer) t_takers = nullptr;
    }
    takers_scope(const takers_scope &) = delete;
    takers_scope &operator=(const takers_scope &) = delete;
};

void note_taker(const bd_drv *drv)
{
    key_takers *k = t_takers;
    if (!k) return;
    // more layers than the record holds: no key is named rather than a
    // key that one of them took
    if (drv->query_foreign || k->n == key_takers::k_max) k->foreign = true;
    if (k->n < key_takers::k_max) k->drv[k->n++] = drv;
}

bool key_taken(const key_takers &k, std::string_view key)
{
    for (const bd_key &b : k_bd_keys)
        if (key == b.name) return true;
    for (int i = 0; i < k.n; i++)
        for (const char *const *p = k.drv[i]->keys; p && *p; p++)
            if (key == *p) return true;
    return false;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The keys of path's query that no layer took, as bd_unused_keys gives
// them (items split at '&', a key is the trimmed text before '=', as the
// query readers take them); NULL when there are none or on no memory.
char *unused_keys(const char *path, const key_takers &k)
{
    const char *q = strchr(path, '?');
    if (!q || k.foreign) return nullptr;
    const size_t size = strlen(q) + 1;
    auto *out = static_cast<char *>(os_malloc0(size));
    if (!out) return nullptr;
    size_t len = 0;  // never more than the query: each key is part of an item
    std::string_view rest(q + 1);
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find('&'));
        rest.remove_prefix(item.size() < rest.size() ? item.size() + 1 : item.size());
        std::string_view key = item.substr(0, item.find('='));
        while (!key.empty() && blank(key.front())) key.remove_prefix(1);
        while (!key.empty() && blank(key.back())) key.remove_suffix(1);
        if (key.empty() || key_taken(k, key)) continue;
        // once each
        bool seen = false;
        for (std::string_view done(out, len); !done.empty() && !seen;) {
            std::string_view one = done.substr(0, done.find('&'));
            seen = one == key;
            done.remove_prefix(one.size() < done.size() ? one.size() + 1 : one.size());
        }
        if (seen) continue;
        if (len > 0) out[len++] = '&';
        memcpy(out + len, key.data(), key.size());
        len += key.size();
    }
    if (len == 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

// Fails an open after the driver's open: the device is closed.
bd_dev *fail_opened(bd_dev *dev, pl_err *errp)
{
    errp_cpy(errp, &dev->err);
    bd_close(dev);
    return nullptr;
}

}  // namespace

[[gnu::noinline]] const char *bd_no_driver_text(const char *path, char *out)
{
    // The scheme as the masked form shows it: a "scheme" that holds a query
    // shows that query masked.
    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(path, shown);
    char *sep = strstr(shown, "://");
    if (sep != nullptr)
        *sep = '\0';
    str_safecopy_trunc(out, URL_BUF_SIZE, sep != nullptr ? "no driver for scheme [" : "no driver for [");
    str_safecat_trunc(out, URL_BUF_SIZE, shown);
    str_safecat_trunc(out, URL_BUF_SIZE, "]");
    return out;
}

void bd_set_default_timeouts(char *url)
{
    url_set_query_int(url, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST);
}

bd_dev *bd_open2s(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp)
{
    if (!path) {
        ERRP_SET(errp, BD_E_INVALID, "Invalid parameter.");
        return nullptr;
    }
    takers_scope takers;
    os_heap_rec<open_texts> t;
    if (!t.p) {
        ERRP_SET(errp, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    char *rpath = t->rpath;
    if (conf_client_resolve_path(path, rpath, errp) != 0) return nullptr;
    conf_client_set_url_timeouts(rpath);

    auto *dev = static_cast<bd_dev *>(os_malloc0(sizeof(bd_dev)));
    if (!dev) {
        ERRP_SET(errp, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    dev->sector_size = 512;

    uint32_t drv_oflag = oflag;
    int32_t vol_idx = 0;
    bd_vol_info vol = {};
    if (strchr(rpath, '?')) {
        if (open_cipher(dev, path, rpath, t.p, errp) != 0) {
            dev_free_unopened(dev);
            return nullptr;
        }
        char *flags = t->part;
        url_get_query(rpath, "flags", "", flags, sizeof(t->part));
        if (flags[0] != '\0') drv_oflag |= os_sflag2pf(flags);
        dev->sector_size = url_get_query_int(rpath, "sector_size", 0);
        vol_idx = url_get_query_int(rpath, "vol_idx", 0);
        if (vol_idx != 0) {
            char *perr = t->perr;
            url_set_query_int(rpath, "vol_idx", 0, URL_QUERY_SET_EXIST);
            int r = bd_get_vol_hooked(rpath, vol_idx, &vol, perr);
            url_set_query_int(rpath, "vol_idx", vol_idx, URL_QUERY_SET_EXIST);
            if (r != 0) {
                BD_ERR("libpart_get_vol vol_idx=%d error: %s\n", vol_idx, perr);
                ERRP_SET(errp, BD_E_INVALID, "%s", perr);
                dev_free_unopened(dev);
                return nullptr;
            }
        }
    }
    bd_set_default_timeouts(rpath);
    // a window never empties the image it sits in
    if (vol_idx != 0 || url_has_query(rpath, "sector_off")) drv_oflag &= ~BD_O_TRUNC;

    const bd_drv *drv = nullptr;
    if (url_is_plain_path(rpath) && !(oflag & BD_O_IMAGE))
        drv = bd_direct_driver();
    else
        drv = bd_find_driver(rpath, oflag);
    char *shown = t->shown;
    url_safe_hide_fmt(rpath, shown);
    if (!drv || !drv->open) {
        ERRP_SET(errp, BD_E_NOT_SUPPORTED, "%s", bd_no_driver_text(rpath, shown));
        dev_free_unopened(dev);
        return nullptr;
    }
    BD_DBG("open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n", shown, drv_oflag,
           vol_idx, static_cast<long long>(vol.start), static_cast<long long>(vol.size), drv->name);

    dev->drv = drv;
    note_taker(drv);
    bd_open_args args = {abort, drv_oflag, vol_idx, dev, drv->opaque, path};
    dev->handle = drv->open(rpath, &args);
    if (!dev->handle) {
        errp_cpy(errp, &dev->err);
        dev_free_unopened(dev);
        return nullptr;
    }

    uint32_t ss = 0;
    int r = bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss));
    dev->sector_size = r < 0 ? r : static_cast<int32_t>(ss);
    BD_DBG("fsize=%lld sector_size=%d\n", static_cast<long long>(dev->fsize), dev->sector_size);
    if (dev->sector_size < 0) return fail_opened(dev, errp);

    int64_t sector_off = url_get_query_int64(rpath, "sector_off", 0);
    BD_DBG("sector_offset=%lld\n", static_cast<long long>(sector_off));
    if (sector_off < 0 || static_cast<uint64_t>(sector_off) > UINT64_MAX / static_cast<uint64_t>(dev->sector_size)) {
        BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
        return fail_opened(dev, errp);
    }
    uint64_t dev_offset = static_cast<uint64_t>(sector_off) * static_cast<uint64_t>(dev->sector_size);
    if (dev_offset != 0 && dev_offset >= dev->fsize) {
        BD_ERRP_SET(dev, BD_E_INVALID, "dev_offset=%llu >= %llu", static_cast<unsigned long long>(dev_offset),
                    static_cast<unsigned long long>(dev->fsize));
        return fail_opened(dev, errp);
    }
    if (bd_set_offset(dev, dev_offset) < 0) return fail_opened(dev, errp);

    uint64_t start = dev_offset;
    uint64_t size = 0;
    if (vol.size != 0) {
        start = dev_offset + vol.start;
        size = start < dev_offset ? 0 : bd_vol_clip(dev->fsize, start, vol.size);
        if (size == 0) {
            BD_ERRP_SET(dev, BD_E_FAIL, "volume size error [start=%llu size=%llu]",
                        static_cast<unsigned long long>(start), 0ULL);
            return fail_opened(dev, errp);
        }
        BD_DBG("1_vol_start=%lld vol_size=%lld\n", static_cast<long long>(start), static_cast<long long>(size));
        if (bd_set_offset(dev, start) < 0) return fail_opened(dev, errp);
        dev->vol_fixed = 1;
    } else {
        size = dev->fsize - dev_offset;
        BD_DBG("2_vol_start=%lld vol_size=%lld\n", static_cast<long long>(start), static_cast<long long>(size));
    }

    dev->path = os_strdup(path);
    if (!dev->path) {
        BD_ERRP_SET(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return fail_opened(dev, errp);
    }
    dev->vol_start = start;
    dev->vol_size = size;
    dev->pos = 0;
    // once every layer has opened: the keys none of them took
    if (takers.outer) dev->unused_keys = unused_keys(rpath, takers.own);
    return dev;
}

bd_dev *bd_open_errp(const char *path, uint32_t oflag, pl_err *errp)
{
    return bd_open2s(path, oflag, nullptr, errp);
}

bd_dev *bd_open2(const char *path, uint32_t oflag, net_abort *abort, char *err_text)
{
    auto *e = static_cast<pl_err *>(os_malloc0(sizeof(pl_err)));
    if (!e) {
        if (err_text) str_safecopy(err_text, BD_ERR_TEXT_SIZE, "Memory allocation failed.");
        return nullptr;
    }
    bd_dev *dev = bd_open2s(path, oflag, abort, e);
    if (!dev && err_text) str_safecopy(err_text, BD_ERR_TEXT_SIZE, errp_str(e));
    os_free(e);
    return dev;
}

bd_dev *bd_open(const char *path, uint32_t oflag, char *err_text)
{
    return bd_open2(path, oflag, nullptr, err_text);
}

int bd_close(bd_dev *dev)
{
    if (!dev) return 0;
    if (dev->hash) file_hash_close(dev->hash);
    dev->hash = nullptr;
    if (dev->bcount) file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    if (dev->cipher) cipher_bs_close(dev->cipher);
    dev->cipher = nullptr;
    pwritex_exit(&dev->pwx);
    int r = 0;
    if (dev->drv && dev->drv->close && dev->handle) r = dev->drv->close(dev->handle);
    os_free(dev->path);
    os_free(dev->unused_keys);
    os_free(dev);
    return r;
}

const char *bd_unused_keys(const bd_dev *dev)
{
    return dev && dev->unused_keys ? dev->unused_keys : "";
}

uint64_t bd_vol_clip(uint64_t fsize, uint64_t start, uint64_t size)
{
    if (start >= fsize) return 0;
    return size < fsize - start ? size : fsize - start;
}
