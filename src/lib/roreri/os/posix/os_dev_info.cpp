// Device identification.
#include "roreri/os/posix/os_dev_info.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

// A fixed field copied out, terminated and trimmed.
void field(const uint8_t *src, size_t n, char *out) {
    // out needs n + 1 bytes, one more than the field, for the terminator.
    memcpy(out, src, n);
    out[n] = 0;
    str_trim(out);
}

bool alnum_only(const char *s) {
    // An empty serial counts as unusable, so no bare "|" is put after the model.
    if (!*s) return false;
    for (; *s; ++s)
        if (!isalnum((unsigned char)*s)) return false;
    return true;
}

void from_ata(int fd, char *text, size_t size) {
    uint8_t id[512];
    memset(id, 0, sizeof(id));
    int ret = ioctl(fd, HDIO_GET_IDENTITY, id);
    PAL_VERB("HDIO_GET_IDENTITY ret=%d [%s]\n", ret, os_errno_str());
    // Returning with text untouched is how a source reports failure; the next source then gets its
    // turn.
    if (ret != 0) return;
    os_dev_parse_ata_identity(id, text, size);
    PAL_VERB("tmp1=%s\n", text);
}

void from_scsi(int fd, char *text, size_t size) {
    int version = 0;
    int ret = ioctl(fd, SG_GET_VERSION_NUM, &version);
    PAL_VERB("SG_GET_VERSION_NUM ret=%d [%s]\n", ret, os_errno_str());
    // A descriptor that does not answer, or a version below 30000, ends here, before the sg_io_hdr
    // request is tried.
    if (ret != 0 || version < 30000) return;
    // Byte 4 is the reply length asked for and must stay equal to the size of reply.
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t reply[96];
    uint8_t sense[32];
    memset(reply, 0, sizeof(reply));
    sg_io_hdr_t hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof(cdb);
    hdr.mx_sb_len = sizeof(sense);
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.dxfer_len = sizeof(reply);
    hdr.dxferp = reply;
    hdr.cmdp = cdb;
    hdr.sbp = sense;
    // In milliseconds, so 20 seconds.
    hdr.timeout = 20000;
    // The ioctl result only says that the request was carried out; the info bits say whether the
    // device completed it without an error, so both are needed before reply is parsed.
    if (ioctl(fd, SG_IO, &hdr) != 0 || (hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
    os_dev_parse_inquiry(reply, text, size);
}

// The attributes under /sys/block belong to devices: a regular file or a
// pipe that shares a disk's name must not take the disk's model (and the
// lookups would only fail for it).  Without a descriptor the path decides.
bool may_be_device(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return true;
    return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

void from_sysfs(const char *path, char *text, size_t size) {
    PAL_VERB("read_device_sysfs_file ==>\n");
    char *vendor = read_device_sysfs_file(path, "vendor");
    char *model = read_device_sysfs_file(path, "model");
    char *rev = read_device_sysfs_file(path, "rev");
    // Without a model text stays empty and the flash lookups still run.
    if (model) str_safecopy(text, size, model);
    os_free(vendor);
    os_free(model);
    os_free(rev);
}

}  // namespace

char *os_dev_parse_ata_identity(const uint8_t *data, char *text, size_t size) {
    // Each array holds its field plus a terminator: 40 bytes of model from offset 54, 19 of serial
    // from offset 20. Model "DISK A" with serial "S123" gives "DISK A|S123"; with serial "S-12" it
    // gives "DISK A".
    char model[41], serial[21];
    field(data + 54, 40, model);
    field(data + 20, 19, serial);
    if (alnum_only(serial))
        str_sprintf_s(text, size, "%s|%s", model, serial);
    else
        str_safecopy(text, size, model);
    return text;
}

char *os_dev_parse_inquiry(const uint8_t *reply, char *text, size_t size) {
    // The fields lie back to back: vendor in bytes 8-15, product in 16-31, revision in 32-35.
    // "ACME" and "DISK" give "ACME-DISK"; the revision only goes to the log.
    char vendor[9], product[17], rev[5];
    field(reply + 8, 8, vendor);
    field(reply + 16, 16, product);
    field(reply + 32, 4, rev);
    PAL_VERB("1: %s\n", vendor);
    PAL_VERB("2: %s\n", product);
    PAL_VERB("3: %s\n", rev);
    str_sprintf_s(text, size, "%s-%s", vendor, product);
    return text;
}

char *read_device_sysfs_file(const char *dev_path, const char *attr) {
    if (!dev_path || !attr) return nullptr;
    const char *a = strrchr(dev_path, '/');
    // "/dev/sda" and a bare "sda" both lead to /sys/block/sda.
    const char *name = a ? a + 1 : dev_path;
    char rel[4095], path[4096];
    // A name too long for rel is refused, so that a cut path is never opened.
    if (str_sprintf_s(rel, sizeof(rel), "/sys/block/%s/device/%s", name, attr) >= (int)sizeof(rel)) return nullptr;
    os_sys_root_path(rel, path, sizeof(path));
    FILE *f = fopen(path, "re");
    if (!f) return nullptr;
    char line[255];
    char *got = fgets(line, sizeof(line), f);
    fclose(f);
    // An empty attribute file gives NULL, while a blank line gives an empty text. The caller
    // releases the result with os_free.
    if (!got) return nullptr;
    str_trim(line);
    return os_strdup(line);
}

int os_dev_get_model(int fd, char *text, size_t size, const char *dev_path) {
    // Whole paths are compared, so "/dev/ram0" is not caught here and goes through the device
    // sources.
    if (dev_path &&
        (strcmp(dev_path, "/dev/mem") == 0 || strcmp(dev_path, "/dev/pmem") == 0 || strcmp(dev_path, "/dev/ram") == 0)) {
        str_safecopy(text, size, "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, text, size, dev_path);
}

int os_dev_get_model_imp(int fd, char *text, size_t size, const char *dev_path) {
    char shown[8192];
    PAL_VERB("fd=%d name=%s\n", fd, os_path_log(dev_path ? dev_path : "", shown));
    // Must come before the first look at text[0]. The first byte of text then serves as the flag
    // "nothing found yet": each source runs only while it is zero, and text that the caller left
    // filled is kept as it is.
    if (!text || size == 0) return 0;
    if (!text[0]) from_ata(fd, text, size);
    if (!text[0]) from_scsi(fd, text, size);
    if (!text[0] && dev_path && may_be_device(fd)) from_sysfs(dev_path, text, size);
    if (!text[0] && dev_path) os_dev_model_from_mtd(dev_path, text, size);
    if (!text[0] && dev_path) os_dev_model_from_cmdline(dev_path, text, size);
    return 0;
}

int os_dev_get_mount(const char *dev, const char *key, char *buf, size_t size) {
    if (!dev || !key || !buf) return -1;
    bool dir = strcmp(key, "mnt_dir") == 0, type = strcmp(key, "mnt_type") == 0;
    char path[4096];
    FILE *t = setmntent(os_sys_root_path("/etc/mtab", path, sizeof(path)), "re");
    // /proc/mounts is the fallback when the mtab file cannot be opened.
    if (!t) t = setmntent(os_sys_root_path("/proc/mounts", path, sizeof(path)), "re");
    if (!t) {
        PAL_ERR("setmntent failed\n");
        return -1;
    }
    // Stays -1 when the device is not in the table and also when key is neither of the two known
    // names.
    int r = -1;
    struct mntent ent;
    char strings[8192];
    // The members of ent point into strings, which the next call overwrites, so the wanted one is
    // copied out within the same round.
    while (getmntent_r(t, &ent, strings, sizeof(strings))) {
        if (strcmp(ent.mnt_fsname, dev) != 0) continue;
        if (dir)
            r = str_safecopy(buf, size, ent.mnt_dir) == 0 ? 0 : -1;
        else if (type)
            r = str_safecopy(buf, size, ent.mnt_type) == 0 ? 0 : -1;
        // The first entry for the device decides, even if it is mounted in several places.
        break;
    }
    endmntent(t);
    return r;
}
