// The tagged binary message codec: the input is the value of a root table.
// Parsing by a policy, by position and by type never reads outside it, and
// every attribute it hands over lies inside it with a value of its type.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libzvsd/msg_codec.h"
#include "roreri/env/os_malloc.h"

namespace {

// Feeds each input to the message codec twice and aborts when a parse result breaks the codec's
// promises. First the bare bytes go through walk, which parses them by policy and by position,
// descends into nested values and has each attribute bounds-checked by inside before use reads it.
// Then the same bytes, behind a built root header, go through the parse by type. A span holds the
// limits of the buffer being parsed.
struct span {
    const uint8_t *begin;
    const uint8_t *end;
};

// The header's four bytes are proven in range before attr_raw_len reads the length from them, so
// the order of the tests matters. The payload may start later than p + 4, since a name can precede
// it.
void inside(const span &s, const msg_attr *a)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
    if (p < s.begin || p + 4 > s.end || p + attr_raw_len(a) > s.end) abort();
    const uint8_t *v = static_cast<const uint8_t *>(msg_data(a));
    const int n = msg_data_len(a);
    if (n < 0 || v < p + 4 || v + n > s.end) abort();
}

const msg_policy policy[] = {
    {"name", MSG_TYPE_STRING}, {"size", MSG_TYPE_INT64}, {"mode", MSG_TYPE_INT32}, {"port", MSG_TYPE_INT16},
    {"flag", MSG_TYPE_INT8},   {"data", MSG_TYPE_BINARY}, {"list", MSG_TYPE_ARRAY}, {"sub", MSG_TYPE_TABLE},
    {"any", MSG_TYPE_UNSPEC},  {nullptr, 0},
};
// Counts the null entry too, giving 10. Its slot in walk's table must stay null, because walk
// takes strlen of the policy name for each filled slot.
constexpr int policy_n = int(sizeof(policy) / sizeof(policy[0]));

const msg_policy by_pos[] = {{nullptr, MSG_TYPE_STRING}, {nullptr, MSG_TYPE_UNSPEC}, {nullptr, MSG_TYPE_INT64}};

// Touches the value so that a bad read shows up; strlen relies on the string being terminated
// within its attribute.
uint64_t use(const msg_attr *a)
{
    switch (attr_type(a)) {
    case MSG_TYPE_STRING: return strlen(msg_get_string(a));
    case MSG_TYPE_INT64: return msg_get_u64(a);
    case MSG_TYPE_INT32: return msg_get_u32(a);
    case MSG_TYPE_INT16: return msg_get_u16(a);
    case MSG_TYPE_INT8: return msg_get_u8(a);
    default: return 0;
    }
}

uint64_t walk(const span &s, const void *data, int len, int depth)
{
    const msg_attr *tab[policy_n];
    uint64_t sum = 0;
    if (msg_parse(policy, policy_n, tab, data, len) == 0) {
        for (int i = 0; i < policy_n; i++) {
            const msg_attr *a = tab[i];
            if (a == nullptr) continue;
            inside(s, a);
            if (!msg_check_attr(a, true)) abort();
            if (policy[i].type != MSG_TYPE_UNSPEC && attr_type(a) != policy[i].type) abort();
            // Equal lengths are established first, which keeps memcmp within the attribute's name.
            if (msg_name_len(a) != int(strlen(policy[i].name)) ||
                memcmp(msg_name(a), policy[i].name, strlen(policy[i].name)) != 0)
                abort();
            sum += use(a);
            const int t = attr_type(a);
            // Bounds the recursion: the root call has depth 0, so the deepest call has depth 8.
            if ((t == MSG_TYPE_ARRAY || t == MSG_TYPE_TABLE) && depth < 8) {
                // Either answer is acceptable here; the calls are made for the reads they do.
                msg_check_list(a, MSG_TYPE_STRING);
                msg_check_list(a, MSG_TYPE_TABLE);
                sum += walk(s, msg_data(a), msg_data_len(a), depth + 1);
            }
        }
    }
    const msg_attr *pos[3];
    if (msg_parse_array(by_pos, 3, pos, data, len) == 0) {
        for (const msg_attr *a : pos) {
            if (a == nullptr) continue;
            inside(s, a);
            if (!msg_check_attr(a, false)) abort();
            sum += use(a);
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    // Also keeps the length casts to int in range and 4 + size within the root header's 24-bit
    // length.
    if (size > (1u << 20)) return 0;
    // A copy of exactly the input's size, so that a read beyond it is seen.
    std::vector<uint8_t> value(data, data + size);
    value.shrink_to_fit();
    const span s{value.data(), value.data() + value.size()};
    volatile uint64_t sink = walk(s, value.empty() ? nullptr : value.data(), int(value.size()), 0);
    (void)sink;

    // The same bytes as the payload of an unnamed root, through the
    // low-level parse by type.
    std::vector<uint8_t> root(4 + size);
    // For 300 input bytes raw is 304, stored high byte first as 0, 1, 48.
    const uint32_t raw = uint32_t(4 + size);
    root[0] = uint8_t(MSG_TYPE_TABLE);
    root[1] = uint8_t(raw >> 16);
    root[2] = uint8_t(raw >> 8);
    root[3] = uint8_t(raw);
    // An empty input may come with a null pointer, which memcpy must not be given.
    if (size != 0) memcpy(root.data() + 4, data, size);
    root.shrink_to_fit();
    const span rs{root.data(), root.data() + root.size()};
    const msg_attr *r = reinterpret_cast<const msg_attr *>(root.data());
    static const attr_info info[MSG_TYPE_LAST + 1] = {
        {ATTR_CHECK_NONE, 0, 0, nullptr},   {ATTR_CHECK_NESTED, 0, 0, nullptr}, {ATTR_CHECK_NESTED, 0, 0, nullptr},
        {ATTR_CHECK_BINARY, 0, 16, nullptr}, {ATTR_CHECK_STRING, 1, 0, nullptr}, {ATTR_CHECK_INT64, 0, 0, nullptr},
        {ATTR_CHECK_INT32, 0, 0, nullptr},  {ATTR_CHECK_INT16, 0, 0, nullptr},  {ATTR_CHECK_INT8, 0, 0, nullptr},
    };
    const msg_attr *bytype[MSG_TYPE_LAST + 1];
    const int found = attr_parse(r, bytype, info, MSG_TYPE_LAST + 1);
    if (found > MSG_TYPE_LAST + 1) abort();
    // Runs whatever found is, so it relies on attr_parse having set every slot.
    for (const msg_attr *a : bytype) {
        if (a == nullptr) continue;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
        if (p < rs.begin + 4 || p + attr_raw_len(a) > rs.end) abort();
        msg_attr *copy = attr_dup(a);
        if (copy != nullptr && !attr_equal(copy, a)) abort();
        os_free(copy);
    }
    return 0;
}
