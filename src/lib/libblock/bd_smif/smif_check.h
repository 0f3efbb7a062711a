// Checks of image files that the format libraries do not make themselves:
// the EWF checksum errors a read meets, the checksums of a VHD footer and
// dynamic header, the QCOW and VMDK tables a read follows (the libraries
// read past their buffers when a table or cluster lies beyond the end of a
// cut file, and read zero clusters and zeroed grains as other data), and
// the naming of split raw pieces.  Pure functions over bytes and a read
// callback, so that they can be driven without the libraries.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf with the len bytes of the image file at off: 0, or -1 when the
// file cannot give them all.
typedef int (*smif_read_fn)(void *ctx, uint64_t off, void *buf, size_t len);

// Whether the bytes [off, off + len) meet the count sectors of bps bytes
// from sector start (any values, no overflow).
bool smif_sectors_meet(uint64_t start, uint64_t count, uint32_t bps, uint64_t off, uint64_t len);

// The VHD checksum of a record: the ones' complement of the sum of its bytes
// without the 4 at sum_at.
uint32_t smif_vhd_checksum(const uint8_t *rec, size_t len, size_t sum_at);
// The footer at the file's end, its copy at the start of a dynamic or
// differencing disk, and the dynamic header the footer points to; of a
// VHDX file, that one of its two headers has a right checksum.  0 when
// the checksums hold (or the file has no footer the library could take),
// -1 with the reason in why.
int smif_vhd_check(uint64_t file_size, smif_read_fn read, void *ctx, char *why, size_t why_size);

// What a read of one unit of a virtual disk (a QCOW cluster, a VMDK grain)
// gets, by what its table entry says.
enum : int {
    SMIF_UNIT_LIB = 0,      // the library reads it
    SMIF_UNIT_ZERO = 1,     // zeros, answered without the library
    SMIF_UNIT_OUTSIDE = 2,  // its data, or its table, lies beyond the end of the file
    SMIF_UNIT_INVALID = 3,  // its entry cannot be valid
};

// The units of a virtual disk (or of one extent of it) by tables of
// per_table units, each table classified when a read first needs it.  A
// table whose units are all of one class keeps only that class; any other
// keeps two bits per unit.
struct smif_map {
    uint64_t size;       // bytes of the disk the map covers
    uint64_t unit;       // bytes of one unit
    uint64_t per_table;  // units of one table
    uint64_t tables;
    uint8_t *state;      // per table: 0 not read, 1 + the class of all its units, 5 mixed
    uint8_t **mixed;     // per mixed table: two bits per unit
    // Fills cls[0, n) with the classes of the n units of table t that lie
    // on the disk; 0, or -2 when its table could not be read.
    int (*load)(void *owner, uint64_t t, uint8_t *cls, uint64_t n);
    void *owner;
};
// 0, or -2 when no memory was left.  unit and per_table are above 0.
int smif_map_init(smif_map *m, uint64_t size, uint64_t unit, uint64_t per_table,
                  int (*load)(void *owner, uint64_t t, uint8_t *cls, uint64_t n), void *owner);
void smif_map_free(smif_map *m);
// The class of the byte at off (below size, len above 0) and in *run the
// bytes from off, at most len and not past size, whose units have that
// class; -2 when the table of off could not be read (or no memory was left
// for it).  A later table that cannot be read ends the run.
int smif_map_run(smif_map *m, uint64_t off, uint64_t len, uint64_t *run);

// What a QCOW header says about the tables and clusters (versions 1 to 3).
struct smif_qcow_layout {
    uint32_t version;
    uint32_t cluster_bits;
    uint32_t l2_bits;        // log2 of the entries of one L2 table
    uint64_t size;           // of the virtual disk
    uint64_t l1_offset;
    uint64_t l1_size;        // entries of the L1 table in the file
    uint64_t l1_used;        // entries that cover the virtual disk
    uint64_t file_size;
};
// Parses the header bytes of an image file of file_size bytes; 0, -1 with
// the reason in why (a cut or inconsistent header, or an L1 table that does
// not lie wholly within the file), or -3 with the feature the image needs
// that the library cannot read in why (a backing or external data file,
// encryption, extended L2 entries, zstd compression, an unknown
// incompatible feature).  out's version is set whenever the magic is there.
int smif_qcow_parse(const uint8_t *head, size_t len, uint64_t file_size, smif_qcow_layout *out, char *why,
                    size_t why_size);
// "QCOW" for version 1, "QCOW2" for versions 2 and 3.
const char *smif_qcow_kind(uint32_t version);

// The cluster checks of one open image: the L1 table read once, each L2
// table read when a read first needs it and classified entry by entry.
// Compressed clusters are the library's; a version 3 entry with the zero
// flag, and an unallocated one, read as zeros; an entry whose offset is not
// cluster-aligned, that has reserved bits among bits 56-61 set, or bits 1-8
// while unallocated without the zero flag, or a version 2 entry with bit 0
// set, is invalid; a cluster or L2 table beyond the end of the file is
// outside.
struct smif_qcow_check {
    smif_qcow_layout lay;
    smif_read_fn read;
    void *ctx;
    uint64_t *l1;  // l1_used entries
    smif_map map;
};
// Parses the header and reads the L1 table; 0, -1 or -3 as
// smif_qcow_parse, or -2 when the file could not be read.
int smif_qcow_check_init(smif_qcow_check *c, const uint8_t *head, size_t len, uint64_t file_size, smif_read_fn read,
                         void *ctx, char *why, size_t why_size);
void smif_qcow_check_free(smif_qcow_check *c);
// smif_map_run over the clusters of the image.
int smif_qcow_run(smif_qcow_check *c, uint64_t off, uint64_t len, uint64_t *run);
// What is wrong with the cluster at off, whose class is cls (outside or
// invalid), or with its table (-2), into why.
void smif_qcow_explain(smif_qcow_check *c, uint64_t off, int cls, char *why, size_t why_size);

// One extent of a VMDK image as its descriptor places it: a sparse extent
// (a file with its own header, grain directory and tables) is checked, any
// other (flat, zero) is the library's.
struct smif_vmdk_extent_info {
    uint64_t start;      // virtual offset
    uint64_t size;       // bytes of the disk
    uint64_t file_size;  // of its file
    bool sparse;
    const char *name;    // its file, as shown
};
// Fills buf with len bytes of the file of extent e at off: 0, or -1.
typedef int (*smif_extent_read_fn)(void *ctx, uint32_t e, uint64_t off, void *buf, size_t len);

struct smif_vmdk_check;
struct smif_vmdk_extent {
    smif_vmdk_check *owner;
    uint32_t index;
    uint64_t start, size, file_size;
    bool sparse;
    const char *name;
    uint32_t flags;          // of the header, or of the footer it points to
    uint64_t grain;          // bytes of one grain
    uint64_t gtes;           // entries of one grain table
    uint64_t gd_offset;      // in the file
    uint32_t *gd;            // the grain directory: map.tables entries
    smif_map map;
};
// The grain checks of one open image.  A grain table entry of 0, and of 1
// in an extent whose header sets the zeroed-grain flag (bit 2), reads as
// zeros; a grain, or a compressed grain's marker and data, or a grain
// table, beyond the end of its file is outside.
struct smif_vmdk_check {
    smif_vmdk_extent *ext;
    uint32_t count;
    smif_extent_read_fn read;
    void *ctx;
};
// Reads the header (or the footer a stream-optimised header points to)
// and the grain directory of each sparse extent; 0, -1 with the reason in
// why (a format error), or -2 when a file could not be read or no memory
// was left.  The extents lie in order of their start, one after the other.
int smif_vmdk_check_init(smif_vmdk_check *c, const smif_vmdk_extent_info *ext, uint32_t count,
                         smif_extent_read_fn read, void *ctx, char *why, size_t why_size);
void smif_vmdk_check_free(smif_vmdk_check *c);
// smif_map_run over the grains of the image (a run ends with its extent).
int smif_vmdk_run(smif_vmdk_check *c, uint64_t off, uint64_t len, uint64_t *run);
// Where the grain that holds the byte at off ends (for a byte of another
// extent: where that extent ends).
uint64_t smif_vmdk_grain_end(smif_vmdk_check *c, uint64_t off);
// Which grain holds the byte at off and what its entry says, and for cls
// outside what is wrong with it (for -2: with its table), into why.  Empty
// for a byte that no sparse extent holds.
void smif_vmdk_explain(smif_vmdk_check *c, uint64_t off, int cls, char *why, size_t why_size);

// The number of name (a file name without its folder) as a piece of the
// split raw set that the piece named last belongs to: the same name up to
// last's final '.', then as many digits as last has there.  -1 when name is
// no such piece (last itself gives its own number, or -1 when it has no
// numbered extension).
int64_t smif_split_number(const char *last, const char *name);
