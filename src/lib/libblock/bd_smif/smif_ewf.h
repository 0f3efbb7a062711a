// Why an EWF set cannot be read as one image.  The EWF library refuses a
// set whose segment files do not fit together, or reads a cut one as
// damaged, without naming the segment file: these walks over the segment
// files name it and say what is wrong (a file cut short, a damaged section
// descriptor, a segment in the wrong place or a copy of another, one of
// another set).  Pure functions over bytes and a read callback, and the
// walk over a set's files by their names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_smif/smif_check.h"

// What one segment file says of itself and of its set.
struct smif_ewf_segment {
    uint32_t number;       // the segment number of its file header
    bool has_media;        // a volume or data section with the set's media values was read
    uint8_t media_type;
    uint32_t chunks;       // chunks of the whole set
    uint32_t sectors_per_chunk;
    uint32_t bytes_per_sector;
    uint64_t sectors;      // sectors of the whole set
    bool has_set_id;       // the media values carry a set identifier
    uint8_t set_id[16];
    bool ends_done;        // the chain of sections ends with the set's closing section
};

// Walks the file header and the chain of sections of one segment file of
// file_size bytes.  0 with out filled; -1 with the fault in why, worded to
// follow the segment's name ("is cut at ..."); -2 when the file is of a
// kind the walk does not know (it says nothing about it).  Sections whose
// media values differ within the file are a fault (-1) too.
int smif_ewf_segment_read(uint64_t file_size, smif_read_fn read, void *ctx, smif_ewf_segment *out, char *why,
                          size_t why_size);

// Whether seg, the segment file at place index (0 for the first) of a set
// of count files whose first is first, fits the set: 0, or -1 with the
// fault in why, worded as for smif_ewf_segment_read.
int smif_ewf_segment_fits(const smif_ewf_segment *first, const smif_ewf_segment *seg, int index, int count,
                          char *why, size_t why_size);

// Walks the segment files of a set, named in order, up to the first fault:
// 1 with "EWF segment [name] <fault>" in why (the name masked for
// showing), 0 when the walk finds none.
int smif_ewf_find_fault(char *const *names, int count, char *why, size_t why_size);

struct smif_ops;
// The same over the segment files the format's library finds for the
// image at path (its first segment file): 1 with why filled, or 0.
int smif_ewf_explain(const smif_ops *ops, const char *path, char *why, size_t why_size);
