// Reader state shared by the partition-table readers.
#pragma once

#include <cstdint>
#include <cstring>

#include "libblock/block/block.h"
#include "liblog/log2.h"
#include "libpart/libpart.h"

#define PART_LOG(level, ...) LOG2_TAG_PRINTF("part", (level), __VA_ARGS__)
#define PART_ERR(...) PART_LOG(LOG2_ERR, __VA_ARGS__)
#define PART_WARN(...) PART_LOG(LOG2_WARN, __VA_ARGS__)
#define PART_DBG(...) PART_LOG(LOG2_DBG, __VA_ARGS__)
#define PART_VERB(...) PART_LOG(LOG2_VERB, __VA_ARGS__)

// Extended records visited by one walk, at most.
constexpr uint32_t part_max_ebr_visits = 128;

struct part_state {
    bd_dev *dev;
    uint32_t sector_size;
    uint64_t disk_size;      // bytes
    uint8_t buf[4096];       // one sector
    libpart_part **entries;
    uint32_t count;
    uint32_t cap;
    uint32_t type;
    uint64_t ebr_seen[part_max_ebr_visits];  // sectors of the extended records read
    uint32_t ebr_seen_count;
    uint32_t ebr_visits;
    char err[128];           // why a reader failed (-2) when the device did not
};

// Appends an entry; 0, or -2 when memory runs out.
int part_add(part_state *st, uint64_t start, uint64_t length, const char *name);
// Reads len bytes at a byte offset: 1 when all arrived, 0 when the device
// ended first (nothing beyond it is to be parsed), -2 on a read failure.
int part_read_at(part_state *st, void *buf, uint32_t len, uint64_t offset);
// Reads device sector n into st->buf; as part_read_at.
int part_read_sector(part_state *st, uint64_t n);

inline uint32_t part_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t part_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t part_le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
inline uint64_t part_le64(const uint8_t *p) { return (uint64_t)part_le32(p + 4) << 32 | part_le32(p); }

int dvh_get_parts(part_state *st);
int amiga_get_parts(part_state *st);
int apple_get_parts(part_state *st);
int dos_get_parts(part_state *st);
int get_extended_parts(part_state *st, uint64_t sector, uint64_t relative);
int gpt_get_parts(part_state *st);
