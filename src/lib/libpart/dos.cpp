// DOS master boot record with extended boot records, and GPT behind a
// protective MBR entry.
#include <cstdio>

#include "libpart/part_imp.h"
#include "roreri/string/str_utf.h"

namespace {

// Lists the partitions of a disk whose sector 0 carries the 55 AA signature. Control enters at
// dos_get_parts, which checks sector 0 and hands over to gpt_get_parts when an entry has type
// 0xEE, or else to get_extended_parts, which reads sector 0 and the extended records behind it in
// the same way. What they find goes to part_add in device sectors. Sectors are read into the one
// buffer st->buf, so each read overwrites the last. After -2 libpart_get drops the list; after -1
// it keeps the entries already added.
struct dos_type_row {
    uint8_t type;
    const char *name;
};

// 185 rows in ascending byte order; the first row of a byte names it.
const dos_type_row k_dos_types[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root"},
    {0x03, "XENIX /usr"},
    {0x04, "16-bit FAT, partition <32 MB"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32 MB"},
    {0x07, "HPFS, NTFS"},
    {0x07, "QNX2.x pre-1988"},
    {0x07, "Advanced Unix"},
    {0x08, "AIX boot partition"},
    {0x08, "SplitDrive"},
    {0x08, "Commodore DOS"},
    {0x08, "DELL partition spanning multiple drives"},
    {0x08, "QNX 1.x and 2.x"},
    {0x08, "OS/2 (v1.0-1.3 only)"},
    {0x09, "AIX data partition"},
    {0x09, "Coherent filesystem"},
    {0x09, "QNX 1.x and 2.x (qnx)"},
    {0x09, "OS-9 RBF"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0A, "Coherent swap partition"},
    {0x0A, "OPUS"},
    {0x0B, "32-bit FAT"},
    {0x0C, "32-bit FAT, EXT INT 13"},
    {0x0E, "16-bit FAT >= 32 MB, Ext INT 13"},
    {0x0F, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x12, "Compaq diagnostics partition"},
    {0x14, "Hidden 16-bit FAT, partition <32 MB"},
    {0x14, "Novell DOS 7.0 bug"},
    {0x14, "AST DOS with logical sectors"},
    {0x16, "Hidden 16-bit FAT, partition >=32 MB"},
    {0x17, "Hidden IFS (HPFS, NTFS)"},
    {0x18, "AST SmartSleep partition"},
    {0x19, "Willowtech Photon coS"},
    {0x1B, "Hidden 32-bit FAT"},
    {0x1C, "Hidden 32-bit FAT, Ext INT 13"},
    {0x1E, "Hidden 16-bit FAT >32 MB, Ext. INT 13"},
    {0x20, "Willowsoft Overture File System"},
    {0x21, "reserved (HP Volume Expansion)"},
    {0x21, "FSo2 (Oxygen File System)"},
    {0x22, "Oxygen Extended Partition Table"},
    {0x23, "reserved"},
    {0x24, "NEC DOS 3.x"},
    {0x26, "reserved"},
    {0x31, "reserved"},
    {0x33, "reserved"},
    {0x34, "reserved"},
    {0x36, "reserved"},
    {0x38, "THEOS ver 3.2 2gb partition"},
    {0x3C, "PartitionMagic recovery partition"},
    {0x3D, "Hidden NetWare"},
    {0x40, "Venix 80286"},
    {0x41, "Linux/MINIX (sharing disk with DRDOS)"},
    {0x41, "Personal RISC Boot"},
    {0x41, "PPC PReP Boot"},
    {0x42, "Linux swap (sharing disk with DRDOS)"},
    {0x42, "SFS (Secure File System)"},
    {0x42, "Windows 2000 dynamic disk marker"},
    {0x43, "Linux native (sharing disk with DRDOS)"},
    {0x43, "Linux native (sharing disk with DRDOS) alt"},
    {0x45, "Boot-US boot manager"},
    {0x45, "EUMEL/Elan"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4A, "AdaOS Aquila"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x4F, "Oberon partition"},
    {0x50, "OnTrack Disk Manager (older versions) RO"},
    {0x51, "OnTrack Disk Manager RW (DM6 Aux1)"},
    {0x51, "Novell"},
    {0x52, "CP/M"},
    {0x52, "Microport SysV/AT"},
    {0x53, "Disk Manager 6.0 Aux3"},
    {0x54, "Disk Manager 6.0 Dynamic Drive Overlay"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow VFeature Partitioned Volume"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "Unix System V (SCO, ISC Unix, UnixWare, ...), Mach, GNU Hurd"},
    {0x63, "SCO Unix"},
    {0x63, "GNU HURD"},
    {0x64, "PC-ARMOUR protected partition"},
    {0x64, "Novell Netware 286, 2.xx"},
    {0x65, "Novell Netware 386, 3.xx or 4.xx"},
    {0x66, "Novell Netware SMS Partition"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell Netware 5+, Novell Netware NSS Partition"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "IBM PC/IX"},
    {0x80, "MINIX until 1.4a"},
    {0x80, "Old MINIX"},
    {0x81, "MINIX since 1.4b, early Linux"},
    {0x81, "Mitac disk manager"},
    {0x82, "Linux Swap partition"},
    {0x82, "Prime"},
    {0x82, "Solaris x86"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "OS/2 hidden C: drive"},
    {0x84, "Hibernation partition"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x87, "HPFS FT mirrored partition"},
    {0x8E, "Linux LVM2 Container"},
    {0x93, "Amoeba"},
    {0x93, "Hidden Linux native partition"},
    {0x94, "Amoeba bad block table"},
    {0x99, "DCE376 logical drive"},
    {0x9F, "BSD/OS"},
    {0xA0, "Laptop hibernation partition"},
    {0xA1, "Laptop hibernation partition"},
    {0xA3, "reserved"},
    {0xA4, "reserved"},
    {0xA5, "FreeBSD/386"},
    {0xA6, "OpenBSD"},
    {0xA6, "reserved"},
    {0xA7, "NeXTSTEP"},
    {0xA9, "NetBSD"},
    {0xAA, "Olivetti Fat 12 1.44MB Service Partition"},
    {0xB0, "BootStar Dummy"},
    {0xB1, "reserved"},
    {0xB3, "reserved"},
    {0xB4, "reserved"},
    {0xB6, "reserved"},
    {0xB7, "BSDI BSD/386 filesystem"},
    {0xB8, "BSDI BSD/386 swap partition"},
    {0xBB, "Boot Wizard hidden"},
    {0xBE, "Solaris 8 boot partition"},
    {0xC0, "CTOS"},
    {0xC0, "DR-DOS/Novell DOS secured partition"},
    {0xC1, "DR DOS 6.0 LOGIN.EXE-secured 12-bit FAT partition"},
    {0xC2, "Reserved for DR-DOS 7+"},
    {0xC3, "Reserved for DR-DOS 7+"},
    {0xC4, "DR DOS 6.0 LOGIN.EXE-secured 16-bit FAT partition"},
    {0xC6, "DR DOS 6.0 LOGIN.EXE-secured Huge partition"},
    {0xC6, "corrupted FAT16 volume/stripe (V/S) set"},
    {0xC7, "Syrinx Boot"},
    {0xC7, "corrupted NTFS volume/stripe set"},
    {0xC7, "Cyrnix Boot"},
    {0xC7, "reserved"},
    {0xC8, "Reserved for DR-DOS 8.0+"},
    {0xC9, "Reserved for DR-DOS 8.0+"},
    {0xCA, "Reserved for DR-DOS 8.0+"},
    {0xCB, "Reserved for DR-DOS secured FAT32"},
    {0xCC, "Reserved for DR-DOS secured FAT32 (LBA)"},
    {0xCD, "CTOS Memdump"},
    {0xCE, "Reserved for DR-DOS secured FAT16 (LBA)"},
    {0xCF, "Reserved for DR-DOS secured extended partition (LBA)"},
    {0xD0, "Multiuser DOS secured partition"},
    {0xD1, "Old Multiuser DOS secured FAT12"},
    {0xD4, "Old Multiuser DOS secured FAT16 <32M"},
    {0xD5, "Old Multiuser DOS secured extended partition"},
    {0xD6, "Old Multiuser DOS secured FAT16 >=32M"},
    {0xD8, "CP/M-86"},
    {0xDB, "CP/M, Concurrent CP/M, Concurrent DOS"},
    {0xDB, "CTOS (Convergent Technologies OS)"},
    {0xDE, "Dell PowerEdge Server utilities"},
    {0xDF, "BootIt EMBRM"},
    {0xE1, "DOS access or SpeedStor 12-bit FAT extended partition"},
    {0xE1, "SpeedStor 12-bit FAT extended partition"},
    {0xE2, "DOS read-only"},
    {0xE3, "DOS read-only or Storage Dimensions"},
    {0xE4, "SpeedStor 16-bit FAT extended partition < 1024 cyl."},
    {0xE5, "reserved"},
    {0xE6, "reserved"},
    {0xEB, "BeOS file system"},
    {0xED, "reserved"},
    {0xF1, "SpeedStor or Storage Dimensions"},
    {0xF2, "DOS 3.3+ secondary partition"},
    {0xF2, "Unisys DOS with logical sectors"},
    {0xF3, "reserved or Storage Dimensions"},
    {0xF4, "SpeedStor or Storage Dimensions"},
    {0xF5, "Prologue multi-volume partition"},
    {0xF6, "reserved or Storage Dimensions"},
    {0xFD, "Linux raid autodetect"},
    {0xFE, "LANstep"},
    {0xFE, "IBM PS/2 IML"},
    {0xFE, "Storage Dimensions SpeedStor"},
    {0xFF, "Xenix bad-block table"},
};

// The offset is fixed at 510 whatever the sector size, so in a 4096-byte sector the signature is
// not at the end.
bool has_boot_magic(const uint8_t *sec) { return sec[510] == 0x55 && sec[511] == 0xAA; }

// Types that point to a further record instead of holding data: 0x05, 0x85 (0x85 & 0x7F is 5) and
// 0x0F, which the mask does not cover.
bool is_link(uint8_t type) { return (type & 0x7F) == 5 || type == 0x0F; }

}  // namespace

const char *dos_type_name(uint8_t type)
{
    // The scan stops at the first match, so 0x07 gives "HPFS, NTFS" and the later 0x07 rows are
    // never returned.
    for (const dos_type_row &r : k_dos_types)
        if (r.type == type) return r.name;
    // A byte without a row, such as 0x13, gets the text of row 0, so that row has to stay first.
    return k_dos_types[0].name;
}

// Lists one record and then follows its links. sector is the record to read; relative is the start
// of the outermost extended partition, from which links are counted. The first call is (0, 0) for
// the MBR. Returns 0, -1 when the chain breaks off, or -2 to have the whole list discarded.
int get_extended_parts(part_state *st, uint64_t sector, uint64_t relative)
{
    PART_DBG("start=%llu relative=%llu ==>\n", (unsigned long long)sector, (unsigned long long)relative);
    // Counted before anything is read, so at most 128 records get past this point. The 129th ends
    // the walk with 0 and the partitions found so far remain.
    if (++st->ebr_visits > part_max_ebr_visits) {
        PART_WARN("too much nesting exit\n");
        return 0;
    }
    // a chain that comes back to a record is damaged: the walk would list
    // its partitions again and again, so the table is not used at all
    for (uint32_t i = 0; i < st->ebr_seen_count; i++) {
        // An MBR link with start 0, for example, leads back to sector 0, which is already in the
        // list.
        if (st->ebr_seen[i] != sector) continue;
        PART_WARN("extended partition chain loops at sector %llu\n", (unsigned long long)sector);
        // libpart_get prefers this text to the device's error, since no read has failed here.
        snprintf(st->err, sizeof(st->err), "extended partition chain loops at sector %llu", (unsigned long long)sector);
        return -2;
    }
    int r = part_read_sector(st, sector);
    if (r < 0) return -2;
    if (r == 0) return -1;  // the chain runs past the device's end
    // Cannot run past the 128 slots, because the visit limit above lets no more than 128 calls
    // reach this line.
    st->ebr_seen[st->ebr_seen_count++] = sector;
    if (!has_boot_magic(st->buf)) {
        PART_DBG("sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector, (int)st->sector_size,
                 (long long)st->disk_size);
        return -1;
    }
    uint8_t rec[64];
    memcpy(rec, st->buf + 446, sizeof(rec));  // the buffer is reused by the recursion
    // First pass: only data partitions. They are numbered in the order they are added, so with a
    // primary, an extended and another primary entry in the MBR, the primaries become volumes 1
    // and 2 and the logical partitions start at 3.
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = rec + 16 * i;
        uint8_t type = e[4];
        PART_VERB("sys_ind=%02x\n", type);
        if (type == 0 || is_link(type)) continue;
        // Data partitions count from the record that lists them: a record at sector 12048 with an
        // entry start of 63 gives 12111.
        uint64_t start = sector + part_le32(e + 8);
        if (part_add(st, start, part_le32(e + 12), dos_type_name(type)) != 0) return -2;
        // Set only once a partition is in the list; a table with nothing but links leaves the type
        // as the caller set it.
        st->type = LIBPART_MBR;
        PART_VERB("find vol_start=%llu\n", (unsigned long long)start);
    }
    // Second pass: the links, after this record's own partitions are all listed.
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = rec + 16 * i;
        if (!is_link(e[4])) continue;
        PART_VERB("extended sys_ind=%02x call\n", e[4]);
        // Links count from the outermost extended partition, not from this record. An MBR link of
        // 2048 gives next 2048 and relative 2048; a link of 10000 found there leads to 12048, and
        // relative stays 2048.
        uint64_t next = relative + part_le32(e + 8);
        r = get_extended_parts(st, next, sector == 0 ? next : relative);
        // A broken link ends the walk at every level, so links after it in this or an outer record
        // are not followed.
        if (r != 0) return r;
    }
    PART_DBG("<==\n");
    return 0;
}

// Decides whether sector 0 holds a usable table before any partition is added. -1 means that it
// holds none, and libpart_get then falls back to the whole disk as one volume.
int dos_get_parts(part_state *st)
{
    PART_DBG("==>\n");
    int r = part_read_sector(st, 0);
    if (r < 0) return -2;
    if (r == 0) {
        PART_DBG("read_len %d!=%d error\n", 0, (int)st->sector_size);
        return -1;
    }
    if (!has_boot_magic(st->buf)) {
        PART_DBG("invalid magaic\n");
        return -1;
    }
    const uint8_t *tab = st->buf + 446;
    // One 0xEE entry in any of the four slots is enough; this test comes first, so the checks
    // below do not apply to GPT disks.
    for (int i = 0; i < 4; i++)
        if (tab[16 * i + 4] == 0xEE) return gpt_get_parts(st);
    bool any_start = false;
    for (int i = 0; i < 4; i++) {
        // The status byte may only be 0x00 or 0x80. A file system's boot sector can carry the same
        // signature, and other values here show that these bytes are not a table.
        if ((tab[16 * i] & 0x7F) != 0) return -1;
        if (part_le32(tab + 16 * i + 8) != 0) any_start = true;
    }
    // Four entries that all start at sector 0 describe no partition.
    if (!any_start) return -1;
    // Both counters belong to one walk and must start at 0 together, since the visit limit also
    // bounds the index into ebr_seen.
    st->ebr_seen_count = 0;
    st->ebr_visits = 0;
    return get_extended_parts(st, 0, 0);
}

// Reads the primary GPT header and its entry array, also when the table was written for larger
// sectors than the device reports.
int gpt_get_parts(part_state *st)
{
    const uint32_t ss = st->sector_size;
    int shift = -1;
    for (int k = 0; k <= 6 && shift < 0; k++) {
        // The header sits in block 1 of the table's own block size, so sectors 1, 2, 4 up to 64
        // are tried. On a 512-byte device a table made for 4096-byte blocks is found at sector 8,
        // which gives shift 3.
        int r = part_read_sector(st, (uint64_t)1 << k);
        if (r < 0) return -2;
        if (r == 0) break;
        if (memcmp(st->buf, "EFI PART", 8) == 0) shift = k;
    }
    if (shift < 0) return -1;
    // The header fields are taken out now, because reading the array reuses the buffer.
    const uint64_t array_lba = part_le64(st->buf + 72);
    const uint32_t n_entries = part_le32(st->buf + 80);
    // Only multiples of 128 that divide the sector pass, so no entry straddles two reads: with
    // 512-byte sectors that is 128, 256 or 512, but not 384.
    const uint32_t entry_size = part_le32(st->buf + 84);
    // an entry size the walk cannot step through, or an array larger than
    // the device, is no table
    if (entry_size == 0 || entry_size % 128 != 0 || ss % entry_size != 0) return -1;
    if ((uint64_t)n_entries * entry_size > st->disk_size) return -1;
    // Keeps the shift below from losing high bits.
    if (array_lba > (UINT64_MAX >> shift)) return -1;
    uint64_t sec = array_lba << shift;
    int r = part_read_sector(st, sec);
    if (r < 0) return -2;
    if (r == 0) return -1;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < n_entries; i++) {
        const uint8_t *e = st->buf + pos;
        bool used = false;
        // An entry whose 16-byte type GUID is all zero is unused; it is skipped, but the walk goes
        // on.
        for (int b = 0; b < 16; b++) used = used || e[b] != 0;
        uint64_t first = part_le64(e + 32);
        uint64_t last = part_le64(e + 40);
        // last is inclusive, and the strict upper limit keeps last + 1 from overflowing once
        // shifted. With shift 3, first 6 and last 9 become start 48 and length 32.
        if (used && last >= first && last < (UINT64_MAX >> shift)) {
            // One unit more than the 36 of the name field, so a name that fills the field is still
            // terminated.
            uint16_t units[37] = {};
            for (int u = 0; u < 36; u++) units[u] = (uint16_t)(e[56 + 2 * u] | e[57 + 2 * u] << 8);
            char name[256];
            str_utf16_to_utf8_buf(units, name, sizeof(name));
            if (part_add(st, first << shift, (last + 1 - first) << shift, name) != 0) return -2;
            st->type = LIBPART_GPT;
        }
        pos += entry_size;
        // With 128-byte entries and 512-byte sectors this happens after every fourth entry, even
        // after the last one, which is why a device ending right there still counts as success.
        if (pos >= ss) {
            r = part_read_sector(st, ++sec);
            if (r < 0) return -2;
            // the device ends: what was read stays
            if (r == 0) return i + 1 == n_entries ? 0 : -1;
            pos = 0;
        }
    }
    return 0;
}
