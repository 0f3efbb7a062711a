// File-system information: type names, mount points, room and labels.
#include "roreri/os/os_fsinfo.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_popen.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_url.h"

namespace {

// Answers questions about the file system that holds a path. os_get_mount_dir finds the mount
// directory by comparing device numbers with the mount table; get_popen_val builds on it, takes
// sizes and type from statfs, and runs blkid for the label. os_fs_type turns the magic number into
// a name through a fixed table, and os_statvfs copies the system's record field by field.
struct fs_name {
    uint32_t magic;
    const char *name;
};

// Searched from the top for an exact match. Rows are not strictly sorted (0x6B414653 stands before
// 0x5346544E), so a binary search would miss some. Several numbers may share one name, as 0x137F
// and 0x138F do.
constexpr fs_name kFsNames[] = {
    {0x2F, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137F, "MINIX"},
    {0x138F, "MINIX"},
    {0x1CD1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4D44, "MSDOS"},
    {0x4D5A, "MINIX3"},
    {0x517B, "SMB"},
    {0x564C, "NCP"},
    {0x6969, "NFS"},
    {0x72B6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9FA0, "PROC"},
    {0x9FA1, "OPENPROM"},
    {0x9FA2, "USBDEVICE"},
    {0xADF5, "ADFS"},
    {0xADFF, "AFFS"},
    {0xEF53, "EXT4"},
    {0xF15F, "ECRYPTFS"},
    {0x27E0EB, "CGROUP"},
    {0x414A53, "EFS"},
    {0xC0FFEE, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xBAD1DEA, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011BAB0, "exfat"},
    {0x28CD3D45, "CRAMFS"},
    {0x453DCD28, "CRAMFS"},
    {0x2FC12FC1, "ZFS"},
    {0x42494E4D, "BINFMTFS"},
    {0x43415D53, "SMACK"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x5346544E, "ntfs"},
    {0x534F434B, "SOCKFS"},
    {0x564F4654, "vfat"},
    {0x57AC6E9D, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5A3C69F0, "AAFS"},
    {0x6165676C, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6E736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x9123683E, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636F, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794C7630, "OVERLAYFS"},
    {0x858458F6, "RAMFS"},
    {0x958458F6, "HUGETLBFS"},
    {0xABBA1974, "XENFS"},
    {0xCAFE4A11, "BPF"},
    {0xDE5E81E4, "EFIVARFS"},
    {0xF2F52010, "F2FS"},
    {0xF97CFF8C, "SELINUX"},
    {0xF995E849, "HPFS"},
};
// Adding or dropping a row fails the build until this count is changed with it.
static_assert(sizeof(kFsNames) / sizeof(kFsNames[0]) == 74);

// The mount directories of a table, in table order, with the octal escapes
// of the table decoded (getmntent_r does that).
bool read_mount_dirs(const char *table, std::vector<std::string> &dirs)
{
    char path[4096];
    // The e in the mode sets close-on-exec, so a command started by another thread does not
    // inherit the table's descriptor.
    FILE *f = setmntent(os_sys_root_path(table, path, sizeof(path)), "re");
    if (f == nullptr)
        return false;
    struct mntent ent;
    std::vector<char> mem(16384);
    // The strings in ent point into mem and are overwritten by the next call, so each directory is
    // copied at once.
    while (getmntent_r(f, &ent, mem.data(), static_cast<int>(mem.size())) != nullptr)
        dirs.emplace_back(ent.mnt_dir);
    endmntent(f);
    return true;
}

} // namespace

const char *os_fs_type(uint32_t magic)
{
    for (const fs_name &e : kFsNames) {
        if (e.magic == magic)
            return e.name;
    }
    // An unknown number still gives a text, so the result is never null; it is static and must not
    // be freed.
    PAL_VERB("unkown fs_type=0x%x\n", magic);
    return "UNKOWN";
}

int os_get_mount_dir(const char *path, char *buf)
{
    // No size is passed in: buf must have room for 4096 bytes.
    const size_t size = 4096;
    // Nothing of a relative path exists: its working directory holds it.
    if (os_get_exist_parent(path, buf, size) != 0 || buf[0] == 0)
        str_safecopy(buf, size, path != nullptr && path[0] != '/' && path[0] != 0 ? "." : "/");
    struct stat st;
    if (stat(buf, &st) != 0)
        return -1;
    std::vector<std::string> dirs;
    // The second table is read only when the first cannot be opened, not when it lists no match.
    if (!read_mount_dirs("/etc/mtab", dirs) && !read_mount_dirs("/proc/mounts", dirs))
        return -1;
    for (const std::string &d : dirs) {
        struct stat ms;
        // The first entry on the same device wins, so with bind mounts of one file system the
        // earliest in the table is given. Entries that cannot be examined are skipped.
        if (stat(d.c_str(), &ms) == 0 && ms.st_dev == st.st_dev)
            return str_safecopy(buf, size, d.c_str()) == 0 ? 0 : -1;
    }
    return -1;
}

int get_popen_val(const char *path, os_fs_info *info)
{
    char dir[4096];
    // The result can be ignored: without a matching mount, dir still holds the existing parent
    // path, which statfs takes as well.
    os_get_mount_dir(path, dir);
    struct statfs fs;
    if (statfs(dir, &fs) != 0)
        return -1;
    // Block counts are in units of f_frsize; f_bsize steps in when that is 0. With a unit of 4096,
    // 1000 blocks make 4096000 bytes.
    const uint64_t unit = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
    info->flags = 0;
    info->name_max = fs.f_namelen != 0 ? static_cast<int>(fs.f_namelen) : 255;
    // avail leaves out the blocks reserved for the superuser, so it can be smaller than free.
    info->avail = static_cast<uint64_t>(fs.f_bavail) * unit;
    info->free = static_cast<uint64_t>(fs.f_bfree) * unit;
    info->total = static_cast<uint64_t>(fs.f_blocks) * unit;
    str_safecopy(info->type, sizeof(info->type), os_fs_type(static_cast<uint32_t>(fs.f_type)));
    info->label[0] = 0;

    os_popen_ctx *p = os_popen("blkid -s LABEL", "r");
    if (p == nullptr) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "os_popen error: ");
        // The label is optional: the sizes and type are already filled in, so this counts as
        // success.
        return 0;
    }
    char *out = nullptr, *err = nullptr;
    os_popen_collect(p, &out, &err);
    char val[512];
    if (out != nullptr && str_get_sep_kv_val(out, "\n", ':', dir, val, sizeof(val)) == 0) {
        const char *eq = strchr(val, '=');
        // Only the part after the equals sign is kept, so LABEL="data" leaves "data" for the
        // quotes to be trimmed.
        if (eq != nullptr && str_safecopy(info->label, sizeof(info->label), eq + 1) == 0)
            str_trim_quote(info->label);
        else
            info->label[0] = 0;
    }
    os_free(out);
    os_free(err);
    // Must come after the collecting, since it closes the pipes and frees the context.
    os_pclose(p);
    return 0;
}

double os_fs_used_percent(os_fs_info *info)
{
    // Avoids a division by zero for file systems that report no blocks, such as proc.
    if (info->total == 0)
        return 0;
    // The subtraction is unsigned and would wrap to a huge number. The correction also stays in
    // the caller's record. With total 200 and free 50 the result is 75.
    if (info->free > info->total)
        info->free = info->total;
    return static_cast<double>(info->total - info->free) * 100 / static_cast<double>(info->total);
}

int os_statvfs(const char *path, os_statvfs_rec *rec)
{
    struct statvfs st;
    int rc = statvfs(path, &st);
    // On failure rec is left untouched and errno is that of statvfs.
    if (rc != 0)
        return rc;
    rec->bsize = st.f_bsize;
    rec->frsize = st.f_frsize;
    rec->blocks = st.f_blocks;
    rec->bfree = st.f_bfree;
    rec->bavail = st.f_bavail;
    rec->files = st.f_files;
    rec->ffree = st.f_ffree;
    rec->favail = st.f_favail;
    rec->fsid = st.f_fsid;
    rec->flag = st.f_flag;
    rec->namemax = st.f_namemax;
    return rc;
}
