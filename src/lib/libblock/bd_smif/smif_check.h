// Checks of image files that the format libraries do not make themselves:
// the EWF checksum errors a read meets, the checksums of a VHD footer and
// dynamic header, and the QCOW tables and clusters a read follows (the QCOW
// library reads past its buffers when a table or cluster lies beyond the
// end of a cut file), and the naming of split raw pieces.  Pure functions over bytes and a read callback, so
// that they can be driven without the libraries.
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

// What a QCOW header says about the tables and clusters (versions 1 to 3).
struct smif_qcow_layout {
    uint32_t version;
    uint32_t cluster_bits;
    uint32_t l2_bits;        // log2 of the entries of one L2 table
    uint32_t l2_entry_size;  // 8, or 16 with extended L2 entries
    uint64_t size;           // of the virtual disk
    uint64_t l1_offset;
    uint64_t l1_size;        // entries of the L1 table in the file
    uint64_t l1_used;        // entries that cover the virtual disk
    uint64_t file_size;
    bool unchecked;          // a backing or external data file: left to the library
};
// Parses the header bytes of an image file of file_size bytes; 0, or -1
// with the reason in why (a cut or inconsistent header, or an L1 table that
// does not lie wholly within the file).
int smif_qcow_parse(const uint8_t *head, size_t len, uint64_t file_size, smif_qcow_layout *out, char *why,
                    size_t why_size);

// The cluster checks of one open image: the L1 table read once; each L2
// table read when a read first needs it and kept as the set of its
// clusters that lie outside the file (nothing when all lie within).
struct smif_qcow_check {
    smif_qcow_layout lay;
    smif_read_fn read;
    void *ctx;
    uint64_t *l1;      // l1_used entries
    uint8_t *state;    // per L1 entry: 0 not read, 1 within the file, 2 the table outside, 3 some clusters outside
    uint8_t **bad;     // per L1 entry in state 3: a bit per table entry
};
// Parses the header and reads the L1 table; 0, -1 with the reason in why
// (a format error), or -2 when the file could not be read.
int smif_qcow_check_init(smif_qcow_check *c, const uint8_t *head, size_t len, uint64_t file_size, smif_read_fn read,
                         void *ctx, char *why, size_t why_size);
void smif_qcow_check_free(smif_qcow_check *c);
// The clusters that the bytes [off, off + len) of the virtual disk need: 0
// when all lie wholly within the file (compressed and unallocated ones are
// the library's), 1 with *bad_at the virtual offset of the first that does
// not (or whose L2 table does not), -2 when an L2 table could not be read
// (*bad_at its virtual offset) or no memory was left for it.
int smif_qcow_check_range(smif_qcow_check *c, uint64_t off, uint64_t len, uint64_t *bad_at);

// The number of name (a file name without its folder) as a piece of the
// split raw set that the piece named last belongs to: the same name up to
// last's final '.', then as many digits as last has there.  -1 when name is
// no such piece (last itself gives its own number, or -1 when it has no
// numbered extension).
int64_t smif_split_number(const char *last, const char *name);
