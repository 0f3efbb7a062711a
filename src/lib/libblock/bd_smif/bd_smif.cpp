// The "smif" driver: one open, read, write and close path that drives every
// image library through the operation record of the format the path's name
// selects.  EWF images are also written: new ones only, data in order, with
// the case keys of the path and the MD5 and SHA-1 of the image's data stored
// at close.
#include "libblock/bd_smif/bd_smif.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstring>

#include "libblock/bd_smif/smif_check.h"
#include "libblock/bd_smif/smif_ewf.h"
#include "libblock/bd_smif/smif_ops.h"
#include "libblock/bd_smif/smif_walk.h"
#include "libblock/bd_image/bd_image.h"
#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_dir3.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/tframe/file_hash.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_smif";
constexpr const char *k_patterns = "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01|*.qcow|*.qcow2|*.qcow3";
constexpr uint8_t k_ewf_format_v6 = 0x06;  // the layout with room for a SHA-1
constexpr int k_access_read = 1;
constexpr int k_access_write = 2;
constexpr int32_t k_err_head = -147;  // "Invalid file head data."
constexpr int32_t k_err_body = -148;  // "Invalid file baby data."
constexpr int32_t k_err_crc = -254;   // "Device i/o: CRC error."
constexpr int32_t k_err_not_found = -102;  // "File not found."

struct smif_handle {
    void *lib;
    const smif_ops *ops;
    uint32_t oflag;
    pl_md5_ctx *md5;  // both only while an EWF image is written
    pl_sha1_ctx *sha1;
    uint64_t written;  // bytes written so far, in order
    uint32_t bps;      // bytes per sector of the image
    smif_walk *walk;   // the table walk of a QCOW or VMDK image
};

std::once_flag g_start_once;  // the libraries are started at the first open
int g_start_state;            // 0 not tried, 1 started, 2 failed

#define SMIF_ERR(dev, code, ...) errp_set(&(dev)->err, k_src, __LINE__, __func__, (code), __VA_ARGS__)

// Logs the backtrace of a library error at error level and frees it.
void log_backtrace(const smif_ops *ops, void **lerr, bool framed)
{
    if (!*lerr) return;
    auto *bt = static_cast<char *>(os_malloc0(8192));
    if (bt) {
        ops->error_backtrace_sprint(*lerr, bt, 8192);
        if (framed)
            BD_ERR("--------------------------------------------\n%s\n--------------------------------------------\n", bt);
        else
            BD_ERR("%s\n", bt);
        os_free(bt);
    }
    ops->error_free(lerr);
}

}  // namespace

void smif_lib_fail(bd_dev *dev, const smif_ops *ops, void **lerr, int line, const char *func, const char *prefix)
{
    char last[1024] = "";
    if (*lerr) ops->error_sprint(*lerr, last, sizeof(last));
    const char *text = strchr(last, ':');
    text = text ? text + 1 : last;
    while (*text == ' ') text++;
    errp_set(&dev->err, k_src, line, func, BD_E_FAIL, "%s%s", prefix, text);
    log_backtrace(ops, lerr, true);
}

namespace {

#define LIB_FAIL(dev, ops, lerr) smif_lib_fail((dev), (ops), (lerr), __LINE__, __func__, "")

// The EWF library allocates and frees its compressor state for every chunk.
// In a worker thread's heap each free handed the pages back and the next
// chunk faulted them in again, which cost more than the compression: freed
// heap memory is kept up to 64 MiB instead (once per process).
void keep_freed_heap()
{
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int bdrv_smif_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    return bd_probe_local(path, URL_BUF_SIZE,
                          [](const char *local) { return pl_glob_imatch_any(local, k_patterns) != 0; });
}

int bdrv_smif_close(void *handle);

// What the libraries take on trust, checked before they get the file: a
// VHD's footer and dynamic header checksums (the library reads a footer
// whose checksum fails), and a QCOW's header and L1 table (the library
// reads past its buffers when a table or cluster lies beyond the end of a
// cut file), whose walk stays for the L2 tables of later reads.  0, or -1
// with dev->err filled.  A file that cannot be opened here is left to the
// library's own open.
int check_before_open(bd_dev *dev, smif_handle *h, const char *local)
{
    const int id = h->ops->id;
    if (id == SMIF_QCOW) return smif_walk_open_qcow(&h->walk, dev, local);
    if (id != SMIF_VHDI) return 0;
    os_file_ctx *file = os_file_open(local, OS_FILE_RDONLY);
    if (!file) return 0;
    const int64_t size = os_file_size(file);
    char why[256] = "";
    int r = -2;
    if (size < 0)
        snprintf(why, sizeof(why), "cannot get the file size");
    else
        r = smif_vhd_check((uint64_t)size, smif_file_read, file, why, sizeof(why));
    os_file_close(file);
    if (r == 0) return 0;
    char shown[8192];
    SMIF_ERR(dev, r == -1 ? k_err_head : BD_E_FAIL, "[%s]: %s", os_path_log(local, shown), why);
    return -1;
}

// Whether a read of len bytes at offset met a chunk whose checksum failed:
// 1 (the run of sectors in start and count), 0, or -1 (lerr set).  The
// library lists a chunk only the first time it decodes it and hands out
// zeros for it then and on every later read, so every entry is checked.
int ewf_met_damage(smif_handle *h, uint64_t offset, uint64_t len, uint64_t *start, uint64_t *count, void **lerr)
{
    uint32_t n = 0;
    if (h->ops->get_number_of_checksum_errors(h->lib, &n, lerr) != 1) return -1;
    for (uint32_t i = 0; i < n; i++) {
        if (h->ops->get_checksum_error(h->lib, i, start, count, lerr) != 1) return -1;
        if (smif_sectors_meet(*start, *count, h->bps, offset, len)) return 1;
    }
    return 0;
}

// The case keys of the path as EWF header values.
void set_case_keys(const char *path, smif_handle *h)
{
    static const struct {
        const char *key;
        const char *id;
    } k_keys[] = {
        {"case_number", "case_number"},
        {"evidence_number", "evidence_number"},
        {"description", "description"},
        {"examiner", "examiner_name"},
        {"ewf_notes", "notes"},
        {"acquiry_os_ver", "acquiry_operating_system"},
        {"acquiry_soft_ver", "acquiry_software_version"},
    };
    char value[URL_PART_SIZE];
    for (const auto &k : k_keys) {
        url_get_query(path, k.key, "", value, sizeof(value));
        if (value[0] == '\0') continue;
        void *lerr = nullptr;
        h->ops->set_utf8_header_value(h->lib, k.id, strlen(k.id), value, strlen(value), &lerr);
        if (lerr) h->ops->error_free(&lerr);
    }
}

// The path's pack_level text into level; 0, or -1 when it is not 0, 1 or 2.
int pack_level_of(const char *path, char *level, size_t size)
{
    url_get_query(path, "pack_level", "0", level, size);
    return strcmp(level, "0") == 0 || strcmp(level, "1") == 0 || strcmp(level, "2") == 0 ? 0 : -1;
}

// Settings of a new EWF image; 0, or -1 with dev->err filled.
int ewf_write_setup(const char *path, bd_dev *dev, smif_handle *h)
{
    const smif_ops *ops = h->ops;
    void *lerr = nullptr;
    h->md5 = static_cast<pl_md5_ctx *>(os_malloc0(sizeof(pl_md5_ctx)));
    h->sha1 = static_cast<pl_sha1_ctx *>(os_malloc0(sizeof(pl_sha1_ctx)));
    if (!h->md5 || !h->sha1) {
        SMIF_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    pl_md5_init(h->md5);
    pl_sha1_init(h->sha1);
    if (ops->set_format(h->lib, k_ewf_format_v6, &lerr) != 1) {
        BD_DBG("set_format failed\n");
        LIB_FAIL(dev, ops, &lerr);
        return -1;
    }
    // Every segment file carries the set's identifier, and a reader refuses
    // a segment whose identifier differs: a random one (a version 4 GUID)
    // tells this image's segments from those of any other.
    uint8_t set_id[16];
    if (memory_random_srand(set_id, sizeof(set_id)) != (int64_t)sizeof(set_id)) {
        SMIF_ERR(dev, BD_E_FAIL, "no random set identifier available");
        return -1;
    }
    set_id[6] = (uint8_t)((set_id[6] & 0x0f) | 0x40);
    set_id[8] = (uint8_t)((set_id[8] & 0x3f) | 0x80);
    if (ops->set_segment_file_set_identifier(h->lib, set_id, sizeof(set_id), &lerr) != 1) {
        BD_DBG("set_segment_file_set_identifier failed\n");
        LIB_FAIL(dev, ops, &lerr);
        return -1;
    }
    // the layer settles the sector size after the open; 512 until then
    h->bps = dev->sector_size > 0 ? (uint32_t)dev->sector_size : 512;
    if (ops->set_bytes_per_sector(h->lib, h->bps, &lerr) != 1) {
        BD_DBG("set_bytes_per_sector failed\n");
        LIB_FAIL(dev, ops, &lerr);
        return -1;
    }
    if (ops->set_maximum_segment_size(h->lib, 0, &lerr) != 1) {
        BD_DBG("ewf_set_maximum_segment_size failed\n");
        LIB_FAIL(dev, ops, &lerr);
        return -1;
    }
    char level[URL_PART_SIZE];
    pack_level_of(path, level, sizeof(level));
    // level 0 stores chunks, 1 and 2 deflate fast and best; empty blocks
    // are always compressed
    if (ops->set_compression_values(h->lib, (int8_t)(level[0] - '0'), 1, &lerr) != 1) {
        BD_DBG("set_compression_values failed\n");
        LIB_FAIL(dev, ops, &lerr);
        return -1;
    }
    set_case_keys(path, h);
    BD_DBG("fsize=%lld ###", (long long)dev->fsize);
    return 0;
}

// The pieces of a split raw set carry nothing that tells their place, and
// the library ends the set at the first name it does not find and reads
// the pieces at whatever size they have: a piece other than the last that
// was cut or grew shifts every byte after it, and a missing piece drops
// all later ones.  Every piece but the last must have the size of the
// first, and no piece numbered after the last one found may lie beside
// it.  0, or -1 with dev->err filled.
int check_split_set(bd_dev *dev, char *const *names, int count)
{
    os_stat_info st = {};
    int64_t first = 0;
    for (int i = 0; i < count; i++) {
        if (os_stat(names[i], &st) != 0) {
            SMIF_ERR(dev, k_err_head, "split raw piece [%s] cannot be read", os_shown(names[i]).c);
            return -1;
        }
        if (i == 0) first = st.size;
        if (i > 0 && i < count - 1 && st.size != first) {
            SMIF_ERR(dev, k_err_head,
                     "split raw piece [%s] has %lld bytes, expected %lld (the size of the first piece [%s])",
                     os_shown(names[i]).c, (long long)st.size, (long long)first, os_shown(names[0]).c);
            return -1;
        }
    }
    // the last piece may be the short end of the set, unless a piece
    // numbered after it lies beside it
    const char *last = names[count - 1];
    const char *last_name = path_get_name(last);
    const int64_t at = smif_split_number(last_name, last_name);
    if (at < 0) return 0;
    const int stem = (int)(last_name - last) + (int)(strrchr(last_name, '.') - last_name) + 1;
    const int width = (int)strlen(last + stem);
    auto *buf = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    if (!buf) {
        SMIF_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    snprintf(buf, URL_BUF_SIZE, "%.*s", (int)(last_name - last), last);
    os_dir_ctx *d = os_opendir(buf[0] ? buf : ".");
    int64_t later = -1;
    while (os_dirent *e = d ? os_readdir(d) : nullptr) {
        const int64_t n = smif_split_number(last_name, e->name);
        if (n > at && (later < 0 || n < later)) later = n;
    }
    if (d) os_closedir(d);
    if (later >= 0) {
        snprintf(buf, URL_BUF_SIZE, "%.*s%0*lld", stem, last, width, (long long)later);
        os_shown found(buf);
        snprintf(buf, URL_BUF_SIZE, "%.*s%0*lld", stem, last, width, (long long)(at + 1));
        SMIF_ERR(dev, k_err_head, "split raw set lacks the piece [%s] while [%s] exists", os_shown(buf).c, found.c);
    }
    os_free(buf);
    return later >= 0 ? -1 : 0;
}

// Opens the image of the path with its format's way; 0, -1 (library
// failure, lerr set, step logged) or -2 (a damaged set, dev->err filled).
int open_image(bd_dev *dev, smif_handle *h, const char *local, bool writing, void **lerr)
{
    const smif_ops *ops = h->ops;
    if (ops->open) {
        if (ops->open(h->lib, local, k_access_read, lerr) == 1) return 0;
        BD_DBG("handle_open failed\n");
        return -1;
    }
    char **names = nullptr;
    int count = 0;
    if (writing) {
        // a new image: the library adds its segment extensions
        os_remove(local);
        char base[URL_BUF_SIZE];
        str_safecopy(base, sizeof(base), local);
        path_cut_ext(base);
        char *one[] = {base};
        int access = (h->oflag & BD_O_RDWR) ? k_access_write : k_access_read;
        if (ops->open_files(h->lib, one, 1, access, lerr) == 1) return 0;
        BD_DBG("handle_glob_open failed\n");
        return -1;
    }
    // Without the first file the libraries find no set: the split raw glob
    // then leaks its file handle, and the open of no names fails with
    // "invalid filenames.".
    os_stat_info st = {};
    if (os_stat(local, &st) != 0 && errno == ENOENT) {
        SMIF_ERR(dev, k_err_not_found,
                 ops->id == SMIF_SMRAW ? "split raw set lacks its first piece [%s]"
                                       : "EWF image lacks its first segment [%s]",
                 os_shown(local).c);
        return -2;
    }
    int r = ops->glob ? ops->glob(local, strlen(local), &names, &count, lerr)
                      : ops->glob_with_format(local, strlen(local), 0, &names, &count, lerr);
    if (r != 1) {
        BD_DBG(ops->glob ? "smraw_glob failed\n" : "ewf_glob failed\n");
        return -1;
    }
    if (ops->id == SMIF_SMRAW && count > 0 && check_split_set(dev, names, count) != 0) r = -2;
    if (r == 1) r = ops->open_files(h->lib, names, count, k_access_read, lerr);
    void *gerr = nullptr;
    ops->glob_free(names, count, &gerr);
    if (gerr) ops->error_free(&gerr);
    if (r == -2) return -2;
    if (r != 1) {
        BD_DBG("handle_glob_open failed\n");
        // the library's refusal of a set names no segment file
        char why[1024];
        if (ops->id == SMIF_EWF && smif_ewf_explain(ops, local, why, sizeof(why)) == 1) {
            char text[1024] = "";
            if (*lerr) ops->error_sprint(*lerr, text, sizeof(text));
            BD_DBG("the library refused the set: %s\n", text);
            ops->error_free(lerr);
            SMIF_ERR(dev, k_err_head, "%s", why);
            return -2;
        }
        return -1;
    }
    return 0;
}

// Whether name, a data file named in the image at path, is a plain name
// in the image's folder that is the image's own file.
bool names_itself(const char *path, const char *name)
{
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr) return false;
    const char *slash = strrchr(path, '/');
    const int dir = slash ? static_cast<int>(slash - path) + 1 : 0;
    char beside[2 * PL_PATH_MAX];
    const int n = snprintf(beside, sizeof(beside), "%.*s%s", dir, path, name);
    struct stat a = {}, b = {};
    return n > 0 && static_cast<size_t>(n) < sizeof(beside) && stat(path, &a) == 0 && stat(beside, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void *bdrv_smif_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    std::call_once(g_start_once, [] { g_start_state = libyal_smif_init() == 0 ? 1 : 2; });
    if (g_start_state == 2) {
        SMIF_ERR(dev, BD_E_FAIL, "libyal init failed\n");
        return nullptr;
    }
    char local[URL_BUF_SIZE];
    if (url_get_path(path, local, sizeof(local)) != 0) {
        SMIF_ERR(dev, BD_E_FAIL, "libyal drv init failed\n");
        return nullptr;
    }
    path_to_unix(local);
    const smif_ops *ops = smif_find(local);
    if (!ops) {
        SMIF_ERR(dev, BD_E_FAIL, "libyal drv init failed\n");
        return nullptr;
    }
    const char *why = nullptr;
    if (const char *soname = smif_missing_lib(ops, &why)) {
        BD_ERR("%s\n", why);
        SMIF_ERR(dev, BD_E_FAIL, "libyal init failed: %s\n", soname);
        return nullptr;
    }
    const uint32_t oflag = args->oflag;
    const bool writing = (oflag & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    if (ops->id == SMIF_EWF) {
        if (oflag & BD_O_APPEND) {
            SMIF_ERR(dev, BD_E_FAIL, "This format does not support resume");
            return nullptr;
        }
        if (writing && !(oflag & BD_O_CREATE)) {
            SMIF_ERR(dev, BD_E_FAIL, "Only supports creating and writing files");
            return nullptr;
        }
    } else if ((oflag & 7) != BD_O_RDONLY) {
        SMIF_ERR(dev, BD_E_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    if (writing) {
        // refused before anything exists on disk: a bad key never leaves a
        // half-made image or removes the file of that name
        char level[URL_PART_SIZE];
        if (pack_level_of(path, level, sizeof(level)) != 0) {
            SMIF_ERR(dev, BD_E_FAIL, "url param %s=%s invalid: the levels are 0, 1 and 2", "pack_level", level);
            return nullptr;
        }
    }
    if (ops->id == SMIF_EWF) keep_freed_heap();
    auto *h = static_cast<smif_handle *>(os_malloc0(sizeof(smif_handle)));
    if (!h) {
        SMIF_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    h->ops = ops;
    h->oflag = oflag;
    void *lerr = nullptr;
    // a library step that failed: its text logged, the library's error in
    // the record, everything made so far released
    auto fail = [&](const char *step, int line) -> void * {
        if (step) BD_DBG("%s", step);
        smif_lib_fail(dev, ops, &lerr, line, "bdrv_smif_open", "");
        bdrv_smif_close(h);
        return nullptr;
    };
    if (!writing && check_before_open(dev, h, local) != 0) {
        bdrv_smif_close(h);
        return nullptr;
    }
    if (ops->initialize(&h->lib, &lerr) != 1) return fail("handle_init failed\n", __LINE__);
    if (const int r = open_image(dev, h, local, writing, &lerr); r != 0) {
        if (r == -1) return fail(nullptr, __LINE__);
        bdrv_smif_close(h);
        return nullptr;
    }
    if (ops->id == SMIF_QCOW && !h->walk) {
        // the library opened what the checks could not: its reads would go
        // unchecked
        char shown[8192];
        SMIF_ERR(dev, BD_E_FAIL, "[%s]: cannot read the file for its checks", os_path_log(local, shown));
        bdrv_smif_close(h);
        return nullptr;
    }
    if (writing) {
        if (ewf_write_setup(path, dev, h) != 0) {
            bdrv_smif_close(h);
            return nullptr;
        }
        return h;
    }
    uint64_t size = 0;
    if (ops->get_media_size(h->lib, &size, &lerr) != 1) return fail("get_msize failed\n", __LINE__);
    dev->fsize = size;
    if (ops->unsupported) {
        // read without its parent, the image would read as other data
        const char *kind = "";
        char feature[128] = "";
        const int r = ops->unsupported(h->lib, &kind, feature, sizeof(feature), &lerr);
        if (r < 0) return fail("unsupported features failed\n", __LINE__);
        if (r == 1) {
            SMIF_ERR(dev, k_err_head, "%s image [%s]: %s is not supported", kind, os_shown(local).c, feature);
            bdrv_smif_close(h);
            return nullptr;
        }
    }
    if (ops->own_extent_name) {
        // the library opens the data file by the name the descriptor gives:
        // after a rename that is another file, or none
        char name[PL_PATH_MAX];
        const int r = ops->own_extent_name(h->lib, name, sizeof(name), &lerr);
        if (r < 0) return fail("extent name failed\n", __LINE__);
        if (r == 1 && !names_itself(local, name)) {
            char shown[8192];
            SMIF_ERR(dev, k_err_head, "VMDK image [%s] holds its own data but names the file [%s] for it",
                     os_path_log(local, shown), name);
            bdrv_smif_close(h);
            return nullptr;
        }
    }
    if (ops->open_extent_data_files) {
        if (ops->open_extent_data_files(h->lib, &lerr) != 1) return fail("handle_openex failed\n", __LINE__);
        if (ops->get_extent && smif_walk_open_vmdk(&h->walk, dev, ops, h->lib, local) != 0) {
            bdrv_smif_close(h);
            return nullptr;
        }
    } else if (ops->get_bytes_per_sector) {
        uint32_t bps = 0;
        if (ops->get_bytes_per_sector(h->lib, &bps, &lerr) != 1) return fail("get_sector_size failed\n", __LINE__);
        if (bps != 0) dev->sector_size = (int32_t)bps;
        h->bps = bps != 0 ? bps : 512;
    }
    if (ops->segment_files_corrupted) {
        // a set whose writer was stopped, a cut or missing segment file: the
        // library would read it as an empty image or as zeros
        const int r = ops->segment_files_corrupted(h->lib, &lerr);
        if (r < 0) return fail("segment_files_corrupted failed\n", __LINE__);
        if (r == 1) {
            char shown[8192];
            char why[1024] = "its segment files are incomplete";
            smif_ewf_explain(ops, local, why, sizeof(why));
            SMIF_ERR(dev, k_err_head, "EWF image [%s] is unfinished or damaged: %s", os_path_log(local, shown), why);
            bdrv_smif_close(h);
            return nullptr;
        }
    }
    return h;
}

// Writes len zero bytes through the library and into the digests.
int write_zeros(smif_handle *h, uint32_t len)
{
    uint8_t zeros[4096] = {};
    void *lerr = nullptr;
    ssize_t n = h->ops->write_buffer(h->lib, zeros, len, &lerr);
    if (n != (ssize_t)len) {
        BD_ERR("writing the sector padding failed\n");
        log_backtrace(h->ops, &lerr, false);
        return -1;
    }
    pl_md5_update(h->md5, zeros, len);
    pl_sha1_update(h->sha1, zeros, len);
    h->written += len;
    return 0;
}

// Stores a digest as lower-case hex under id; 0, or -1 when the library
// refused it.
int store_digest(smif_handle *h, const char *id, const uint8_t *digest, size_t len)
{
    char hex[2 * PL_SHA1_LEN + 1];
    str_bin_encode_hex(digest, len, hex, sizeof(hex));
    void *lerr = nullptr;
    if (h->ops->set_utf8_hash_value(h->lib, id, strlen(id), hex, strlen(hex), &lerr) != 1) {
        log_backtrace(h->ops, &lerr, false);
        return -1;
    }
    return 0;
}

int bdrv_smif_close(void *handle)
{
    auto *h = static_cast<smif_handle *>(handle);
    if (!h) return 0;
    // An image that lost its last sector or its stored digests is no
    // complete image: the close fails.
    int r = 0;
    if (h->md5 && h->sha1 && h->lib) {
        // the library keeps whole sectors only: a last partial sector is
        // completed with zeros, so no byte is dropped and the stored
        // digests are those of the image
        uint32_t part = h->bps ? (uint32_t)(h->written % h->bps) : 0;
        if (part != 0 && h->bps - part <= 4096) {
            uint32_t pad = h->bps - part;
            if (write_zeros(h, pad) == 0)
                BD_ERR("padded %u zero bytes to a whole sector\n", pad);
            else
                r = -1;
        }
        uint8_t md5[PL_MD5_LEN];
        uint8_t sha1[PL_SHA1_LEN];
        pl_md5_final(h->md5, md5);
        pl_sha1_final(h->sha1, sha1);
        if (store_digest(h, "MD5", md5, sizeof(md5)) != 0) r = -1;
        if (store_digest(h, "SHA1", sha1, sizeof(sha1)) != 0) r = -1;
    }
    os_free(h->md5);
    os_free(h->sha1);
    smif_walk_free(h->walk);
    if (h->lib) {
        void *lerr = nullptr;
        if (h->ops->close(h->lib, &lerr) != 0) {
            log_backtrace(h->ops, &lerr, false);
            r = -1;
        }
        if (lerr) h->ops->error_free(&lerr);
        h->ops->free(&h->lib, &lerr);
        if (lerr) h->ops->error_free(&lerr);
    }
    os_free(h);
    return r;
}

int32_t bdrv_smif_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    auto *h = static_cast<smif_handle *>(handle);
    len = bdrv_image_read_len(dev, offset, len);
    if (len == 0) return 0;
    if (h->walk) return smif_walk_read(h->walk, dev, h->ops, h->lib, offset, buf, len);
    void *lerr = nullptr;
    ssize_t n = h->ops->read_buffer_at_offset(h->lib, buf, len, offset, &lerr);
    if (n < 0) {
        LIB_FAIL(dev, h->ops, &lerr);
        return -1;
    }
    if (n > 0 && h->ops->get_checksum_error && !h->md5) {
        uint64_t start = 0, count = 0;
        const int r = ewf_met_damage(h, offset, (uint64_t)n, &start, &count, &lerr);
        if (r < 0) {
            LIB_FAIL(dev, h->ops, &lerr);
            return -1;
        }
        if (r == 1) {
            // the library zero-filled the chunk: damaged media, filled and
            // counted by the copy's rules like a disk's CRC error
            BD_DBG("offset=%llu len=%lld meets the failed chunk of sectors %llu..%llu\n", (unsigned long long)offset,
                   (long long)n, (unsigned long long)start, (unsigned long long)(start + count - 1));
            SMIF_ERR(dev, k_err_crc, "Device i/o: CRC error.");
            return -1;
        }
    }
    return (int32_t)n;
}

int32_t bdrv_smif_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len)
{
    auto *h = static_cast<smif_handle *>(handle);
    if (!h->ops->write_buffer || !h->md5) {
        SMIF_ERR(dev, BD_E_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
    // the image and its digests take the data in order only
    if (offset != h->written) {
        SMIF_ERR(dev, BD_E_INVALID, "Only supports tail write data");
        return -1;
    }
    if (len > BD_IMAGE_MAX_IO) len = BD_IMAGE_MAX_IO;
    void *lerr = nullptr;
    ssize_t n = h->ops->write_buffer(h->lib, buf, len, &lerr);
    if (n < 0) {
        LIB_FAIL(dev, h->ops, &lerr);
        return -1;
    }
    pl_md5_update(h->md5, buf, (size_t)n);
    pl_sha1_update(h->sha1, buf, (size_t)n);
    h->written += (uint64_t)n;
    if (h->written > dev->fsize) dev->fsize = h->written;
    return (int32_t)n;
}

// The digest of its data that an EWF image being read stores: 0 (len 0
// when it stores none of that kind), or -1.
int32_t stored_digest(bd_dev *dev, smif_handle *h, bd_stored_digest_arg *a)
{
    a->len = 0;
    const bool md5 = a->kind == FILE_HASH_MD5;
    const auto get = md5 ? h->ops->get_md5_hash : a->kind == FILE_HASH_SHA1 ? h->ops->get_sha1_hash : nullptr;
    if (!get || h->md5) return 0;
    const size_t len = md5 ? PL_MD5_LEN : PL_SHA1_LEN;
    void *lerr = nullptr;
    const int r = get(h->lib, a->digest, len, &lerr);
    if (r < 0) {
        LIB_FAIL(dev, h->ops, &lerr);
        return -1;
    }
    if (r == 1) {
        a->len = (uint32_t)len;
        a->format = "EWF";
    }
    return 0;
}

int32_t bdrv_smif_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len)
{
    (void)arg_len;
    auto *h = static_cast<smif_handle *>(handle);
    switch (cmd) {
    case BLOCK_FINISH:  // close finishes the image
        return 0;
    case BLOCK_GET_PACK_TYPE:
        if (arg) *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BLOCK_GET_RAW_INFO: {
        if (!arg) break;
        auto *info = static_cast<os_file_info *>(arg);
        info->type = (h->oflag & 7) == BD_O_RDONLY ? BD_RAW_VIRTUAL : BD_RAW_FILE;
        snprintf(info->model, sizeof(info->model), "bd_type=%s", h->ops->name);
        return 0;
    }
    case BLOCK_GET_STORED_DIGEST:
        if (!arg) break;
        return stored_digest(dev, h, static_cast<bd_stored_digest_arg *>(arg));
    default:
        break;
    }
    SMIF_ERR(dev, BD_E_NOT_SUPPORTED, "Not supported.");
    return -1;
}

}  // namespace

// The query keys of a new EWF image: the case keys of set_case_keys and
// the compression level.
constexpr const char *k_smif_keys[] = {"case_number", "evidence_number", "description", "examiner",
                                       "ewf_notes",   "acquiry_os_ver",  "acquiry_soft_ver", "pack_level",
                                       nullptr};

const bd_drv bdrv_smif_drv = {
    .type = BD_TYPE_SMIF,
    .name = "smif",
    .probe = bdrv_smif_probe,
    .open = bdrv_smif_open,
    .close = bdrv_smif_close,
    .read = bdrv_smif_read,
    .write = bdrv_smif_write,
    .size = bdrv_image_size,
    .ioctl = bdrv_smif_ioctl,
    .keys = k_smif_keys,
};
