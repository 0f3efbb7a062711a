// Minimal pcap writer.
#include "roreri/mpcap/mpcap.h"

#include <cstring>

#include "libbsv/bsv_tag.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file.h"

namespace {

constexpr int k_share = 32;

// For 0xa1b2c3d4 a big-endian file gets a1 b2 c3 d4 and a little-endian one d4 c3 b2 a1, whatever
// the host's own order.
void put32(uint8_t *p, uint32_t v, int be)
{
    for (int i = 0; i < 4; i++)
        p[be ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t *p, uint16_t v, int be)
{
    p[be ? 1 : 0] = static_cast<uint8_t>(v);
    p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}

// Takes over f, closing it on failure, and copies path because the size cap reopens the file by
// name. The header is only borrowed: later writes read it and mpcap_dump_close does not free it,
// so it must outlive the dumper.
mpcap_dumper *new_dumper(mpcap_header *h, const char *path, FILE *f)
{
    mpcap_dumper *d = static_cast<mpcap_dumper *>(os_malloc0(sizeof(mpcap_dumper)));
    char *copy = os_strdup(path);
    if (d == nullptr || copy == nullptr) {
        os_free(d);
        os_free(copy);
        fclose(f);
        return nullptr;
    }
    d->header = h;
    d->kind = MPCAP_KIND_FILE;
    d->file = f;
    d->path = copy;
    d->pipe_fd = -1;
    return d;
}

} // namespace

mpcap_header *pcap_open_dead(int linktype, int snaplen, int big_endian)
{
    mpcap_header *h = static_cast<mpcap_header *>(os_malloc0(sizeof(mpcap_header)));
    if (h == nullptr)
        return nullptr;
    h->swap = big_endian ? 1 : 0;
    // Readers of the file tell its byte order from how this magic number is laid out, so it has to
    // follow the same swap as the other fields.
    put32(h->bytes, 0xa1b2c3d4u, h->swap);
    // Format version 2.4. Bytes 8 to 15, the time zone and timestamp accuracy fields, are left at
    // zero.
    put16(h->bytes + 4, 2, h->swap);
    put16(h->bytes + 6, 4, h->swap);
    // Recorded in the header only; mpcap_write_packet does not cut packets to it.
    put32(h->bytes + 16, static_cast<uint32_t>(snaplen), h->swap);
    put32(h->bytes + 20, static_cast<uint32_t>(linktype), h->swap);
    return h;
}

void mpcap_close_dead(mpcap_header *h)
{
    os_free(h);
}

mpcap_dumper *pcap_dump_open(mpcap_header *h, const char *path)
{
    if (h == nullptr || path == nullptr)
        return nullptr;
    // Readable too: the size cap reads the file back.
    FILE *f = os_fsopen(path, "wb+", k_share);
    if (f == nullptr)
        return nullptr;
    if (fwrite(h->bytes, 1, MPCAP_HEADER_SIZE, f) != MPCAP_HEADER_SIZE) {
        fclose(f);
        return nullptr;
    }
    return new_dumper(h, path, f);
}

mpcap_dumper *mpcap_dump_open_append(mpcap_header *h, const char *path)
{
    if (h == nullptr || path == nullptr)
        return nullptr;
    FILE *f = os_fsopen(path, "ab+", k_share);
    if (f == nullptr)
        return nullptr;
    // The initial position of an append stream need not be the end, so without this seek ftell
    // could give 0 for a file that has packets and a second header would be written. For a
    // non-empty file, h must match the byte order and link type already there.
    fseek(f, 0, SEEK_END);
    if (ftell(f) == 0 && fwrite(h->bytes, 1, MPCAP_HEADER_SIZE, f) != MPCAP_HEADER_SIZE) {
        fclose(f);
        return nullptr;
    }
    return new_dumper(h, path, f);
}

int mpcap_write_packet(mpcap_dumper *d, const mpcap_pkthdr *ph, const void *data)
{
    if (d == nullptr || d->file == nullptr || ph == nullptr)
        return -1;
    uint8_t rec[MPCAP_PKTHDR_SIZE];
    const int be = d->header->swap;
    put32(rec, ph->sec, be);
    put32(rec + 4, ph->usec, be);
    put32(rec + 8, ph->caplen, be);
    put32(rec + 12, ph->len, be);
    if (fwrite(rec, 1, sizeof(rec), d->file) != sizeof(rec))
        return -1;
    // data is not touched when caplen is 0, so it may then be null. len is the packet's original
    // length and may exceed caplen.
    if (ph->caplen > 0 && fwrite(data, 1, ph->caplen, d->file) != ph->caplen)
        return -1;
    return 0;
}

int mpcap_dump_flush(mpcap_dumper *d)
{
    if (d == nullptr || d->file == nullptr)
        return -1;
    return fflush(d->file);
}

void mpcap_dump_close(mpcap_dumper *d)
{
    if (d == nullptr)
        return;
    if (d->file != nullptr)
        fclose(d->file);
    os_free(d->path);
    os_free(d);
}

int pcap_dump_set_fsize(mpcap_dumper *d, int64_t max)
{
    if (d == nullptr || d->file == nullptr)
        return -1;
    fseek(d->file, 0, SEEK_END);
    const long size = ftell(d->file);
    if (size < 0) {
        BSV_LOG(LOG2_DBG | LOG_F_ERRNO, "ftell error: ");
        return -1;
    }
    if (size < max)
        return 0;
    uint8_t *buf = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(size)));
    if (buf == nullptr)
        return -1;
    // C requires a seek or flush when an update stream changes between writing and reading; the
    // seek back to the end below also lets later packets append if this call gives up.
    fseek(d->file, 0, SEEK_SET);
    const size_t got = fread(buf, 1, static_cast<size_t>(size), d->file);
    fseek(d->file, 0, SEEK_END);
    if (got != static_cast<size_t>(size)) {
        os_free(buf);
        return -1;
    }
    // Walk the packets; a record header that does not lie wholly inside the
    // file ends the walk as corrupt.
    int64_t offset = MPCAP_HEADER_SIZE;
    bool corrupt = false;
    // The test follows the step, so the first packet is dropped whatever max is. With max 1000 and
    // ten 100-byte packets (size 1184), offset runs 24, 140, 256, 372, 488, 604 and stops at or
    // past 500, leaving five packets.
    do {
        if (offset + MPCAP_PKTHDR_SIZE > size) {
            corrupt = true;
            break;
        }
        // Read in the file's byte order.
        const uint8_t *p = buf + offset + 8;
        const uint32_t caplen = d->header->swap
                                    ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                                    : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
        // Summed in 64 bits, so a damaged caplen near 4 GB cannot wrap back into the file.
        offset += static_cast<int64_t>(caplen) + MPCAP_PKTHDR_SIZE;
    } while (offset < max / 2);
    // offset equal to size is valid: all packets are dropped and only the header remains.
    if (corrupt || offset > size) {
        BSV_ERR("file error offset=%d fsize=%d\n", static_cast<int>(offset), static_cast<int>(size));
        os_free(buf);
        return -1;
    }
    fclose(d->file);
    // Reopening truncates the file, so it waits until the walk has succeeded; from here buf holds
    // the only copy of the kept packets. On failure file stays null, and later writes and flushes
    // return -1.
    d->file = os_fsopen(d->path, "wb+", k_share);
    if (d->file == nullptr) {
        BSV_LOG(LOG2_DBG | LOG_F_ERRNO, "fopen error: ");
        os_free(buf);
        return -1;
    }
    fwrite(d->header->bytes, 1, MPCAP_HEADER_SIZE, d->file);
    fwrite(buf + offset, 1, static_cast<size_t>(size - offset), d->file);
    os_free(buf);
    return 0;
}

int mpcap_reset(mpcap_dumper *d)
{
    return d != nullptr && d->kind == MPCAP_KIND_PIPE ? 0 : -1;
}

int mpcap_pipe_flush(mpcap_dumper *d)
{
    return d != nullptr && d->kind == MPCAP_KIND_PIPE ? 0 : -1;
}
