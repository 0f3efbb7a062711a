// The binary value records: a received UDP log packet (checked, its origin
// header read, the carried record decoded) and a record of each record type
// decoded field by field.  The first input byte picks the record type; the
// rest is the packet and the record.  Every number lies in the record,
// every string starts inside it and ends with a NUL inside it, and reading
// a field by name gives what reading it by index gives.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"

namespace {

bool inside(const char *s, const uint8_t *rec, int len)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    return p >= rec && p < rec + len && memchr(p, 0, size_t(rec + len - p)) != nullptr;
}

// Every field of the record, by index and by name.
void decode(bsv_value *desc, const uint8_t *rec, int len)
{
    const int count = bsv_value_get_count(desc);
    for (int i = 0; i < count; i++) {
        value2 v, w;
        const int rc = bsv_value_get(&v, desc, rec, len, i);
        const bsv_field &f = desc->val[i];
        if (v.type != f.type) abort();
        if (f.type == VAL_TYPE_STR) {
            if (v.data.str == nullptr) abort();
            if (rc == 0 && !inside(v.data.str, rec, len)) abort();
        } else if (rc == 0 && (f.offset < 0 || f.offset + f.size > len)) {
            abort();
        }
        // The names of a record type are unique: by name is the same read.
        if (bsv_value_get_by_name(desc, rec, len, f.name, &w) != rc || w.type != v.type) abort();
        if (f.type == VAL_TYPE_STR ? w.data.str != v.data.str : w.data.u64 != v.data.u64) abort();
    }
}

void fields(bsv_value *desc, int type, const uint8_t *rec, int len)
{
    if (type != BSV_TYPE_LOG && type != BSV_TYPE_LOG_BE && type != BSV_TYPE_LOG3) return;
    bsv_log_fields f;
    const int rc = type == BSV_TYPE_LOG3 ? bsv_log_fields3(rec, len, desc, &f) : bsv_read_log_fields(rec, len, desc, &f);
    // Only an empty record (no buffer at all) is refused.
    if (rc != (rec == nullptr ? -1 : 0)) abort();
    if (rc != 0) return;
    for (const char *s : {f.tag, f.tid_name, f.file, f.line, f.func, f.msg})
        if (s == nullptr || (s[0] != '\0' && !inside(s, rec, len))) abort();
}

// The record in a buffer of its own size, so a read past it is caught.  A
// descriptor serves record after record, as in the program.
void record(int type, const uint8_t *data, size_t size)
{
    static bsv_value *descs[BSV_TYPE_ORIGIN_BE + 1];
    bsv_value *&desc = descs[type];
    if (desc == nullptr) desc = bsv_type_open_value(type);
    if (desc == nullptr) abort();
    std::vector<uint8_t> rec(data, data + size);
    decode(desc, rec.data(), int(rec.size()));
    fields(desc, type, rec.data(), int(rec.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    if (size < 1 || size > 4 * BSV_NET_MAX) return 0;
    static const int types[] = {BSV_TYPE_LOG, BSV_TYPE_LOG_BE, BSV_TYPE_LOG3, BSV_TYPE_ORIGIN, BSV_TYPE_ORIGIN_BE};
    const int type = types[data[0] % 5];
    data++;
    size--;
    record(type, data, size);

    std::vector<uint8_t> packet(data, data + size);
    const int len = int(packet.size());
    if (bsv_parse_net_type(packet.data(), len) < 0) return 0;
    bsv_origin o;
    if (bsv_net_parse_origin(packet.data(), len, &o) != 0) return 0;
    const uint8_t *end = packet.data() + len;
    if (!inside(o.hostname, packet.data(), len)) abort();
    if (o.data < packet.data() + BSV_NET_HEAD || o.data_len < 0 || o.data + o.data_len > end) abort();
    if (o.type_id >= 1 && o.type_id <= 3) record(o.type_id, o.data, size_t(o.data_len));
    return 0;
}
