// Tagged binary message codec: building and parsing.
#include "libzvsd/msg_codec.h"

#include <cstdio>
#include <cstring>

#include "roreri/env/os_malloc.h"

namespace {

// Reads byte by byte, so p needs no alignment and the result doesn't depend on the host's byte
// order: 00 00 01 02 gives 258.
uint32_t get_be32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint16_t get_be16(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint16_t((b[0] << 8) | b[1]);
}

void put_be32(void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

void put_be16(void *p, uint16_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
int pad4(int n) { return (n + 3) & ~3; }

uint8_t *bytes(const msg_attr *a) { return reinterpret_cast<uint8_t *>(const_cast<msg_attr *>(a)); }

// Changes only the length bits. The type and the named flag survive, which lets the builders
// correct a length after the attribute is in place.
void set_raw_len(msg_attr *a, int len)
{
    uint32_t h = attr_header(a);
    put_be32(a, (h & ~MSG_ATTR_LEN_MASK) | (uint32_t(len) & MSG_ATTR_LEN_MASK));
}

// raw counts the 4 header bytes, so an attribute without payload has raw length 4.
void set_header(msg_attr *a, int type, int raw, bool named)
{
    uint32_t h = ((uint32_t(type) << MSG_ATTR_TYPE_SHIFT) & MSG_ATTR_TYPE_MASK) | (uint32_t(raw) & MSG_ATTR_LEN_MASK);
    if (named)
        h |= MSG_ATTR_NAMED;
    put_be32(a, h);
}

// Zeroes the bytes between the raw and the padded length, for raw 7 the one byte at offset 7.
// Without this, old buffer contents would show up in the message and in attr_equal, which compares
// padding too.
void fill_pad(msg_attr *a)
{
    int raw = attr_raw_len(a);
    int pad = pad4(raw) - raw;
    if (pad > 0)
        memset(bytes(a) + raw, 0, size_t(pad));
}

// The default grow: ((needed / 256) + 1) * 256 zeroed bytes more.
bool default_grow(msg_buf *buf, int needed)
{
    // Always more than asked for: needed 4 adds 256, needed 256 adds 512.
    int delta = ((needed / 256) + 1) * 256;
    if (int64_t(buf->size) + delta > int64_t(MSG_ATTR_LEN_MASK) + 1 + 256) {
        // A failed grow gives up the whole buffer, here and when os_realloc fails. Each pointer
        // into it is dead afterwards, and buf_grow clears head to match.
        os_free(buf->data);
        buf->data = nullptr;
        buf->size = 0;
        return false;
    }
    uint8_t *p = static_cast<uint8_t *>(os_realloc(buf->data, size_t(buf->size) + size_t(delta)));
    if (!p) {
        os_free(buf->data);
        buf->data = nullptr;
        buf->size = 0;
        return false;
    }
    memset(p + buf->size, 0, size_t(delta));
    buf->data = p;
    buf->size += delta;
    return true;
}

// Grows by needed bytes keeping head at its offset.
bool buf_grow(msg_buf *buf, int needed)
{
    // Growing may move the data, so head is kept as an offset and rebuilt. Other msg_attr and
    // value pointers held across a grow become stale.
    ptrdiff_t head_off = buf->head && buf->data ? reinterpret_cast<uint8_t *>(buf->head) - buf->data : 0;
    if (!buf->grow(buf, needed)) {
        // With head NULL the later add calls fail instead of writing through a pointer into the
        // old block.
        buf->head = nullptr;
        return false;
    }
    buf->head = reinterpret_cast<msg_attr *>(buf->data + head_off);
    return true;
}

// A cookie is an offset, not a pointer, so it survives a move of the buffer while the nested
// attribute is open. The added constant sets the cookie of offset 0 apart from the 0 that means
// failure.
uintptr_t attr_to_cookie(const msg_buf *buf, const msg_attr *a)
{
    return uintptr_t(reinterpret_cast<const uint8_t *>(a) - buf->data) + MSG_ATTR_COOKIE;
}

msg_attr *cookie_to_attr(const msg_buf *buf, uintptr_t cookie)
{
    return reinterpret_cast<msg_attr *>(buf->data + (cookie - MSG_ATTR_COOKIE));
}

// The place where the next attribute goes. Between msg_string_begin and msg_string_end the
// unfinished string lies there, not yet counted in head.
msg_attr *next_after_head(const msg_buf *buf)
{
    return reinterpret_cast<msg_attr *>(bytes(buf->head) + attr_pad_len(buf->head));
}

// Appends a named attribute with value room len; the value pointer in *value.
msg_attr *msg_new(msg_buf *buf, int type, const char *name, int len, void **value)
{
    if (!name)
        name = "";
    size_t n = strlen(name);
    // The name length is stored in 16 bits, so 0xffff is the longest name.
    if (n > 0xffff || len < 0)
        return nullptr;
    int part = msg_name_part_len(int(n));
    if (int64_t(part) + len + 4 > int64_t(MSG_ATTR_LEN_MASK))
        return nullptr;
    // This may move the buffer, so the addresses below are taken from the returned attribute. For
    // the same reason *value holds only until the next call that grows the buffer.
    msg_attr *a = attr_new(buf, type, part + len);
    if (!a)
        return nullptr;
    put_be32(a, attr_header(a) | MSG_ATTR_NAMED);
    uint8_t *p = bytes(a) + 4;
    put_be16(p, uint16_t(n));
    memcpy(p + 2, name, n);
    // Writes the name's NUL and its padding in one go. For "abc" the part is 8 bytes: 2 of length,
    // 3 of name and 3 zeros.
    memset(p + 2 + n, 0, size_t(part) - 2 - n);
    if (value)
        *value = p + part;
    return a;
}

// One attribute of a walk over (data, len): the attribute at off, or NULL
// when the walk ends there (header does not fit, raw length below 4,
// padded length beyond what remains).
const msg_attr *walk_at(const uint8_t *data, int len, int off)
{
    // Fewer than 4 bytes left ends the walk quietly; the callers treat this as the end of the
    // data, not as an error.
    if (len - off < 4)
        return nullptr;
    const msg_attr *a = reinterpret_cast<const msg_attr *>(data + off);
    int raw = attr_raw_len(a);
    // A raw length of 0 would never advance the callers' offset, so anything below the header size
    // stops the walk. The last attribute needs its padding too: raw 5 with only 5 bytes left is
    // not returned.
    if (raw < 4 || attr_pad_len(a) > len - off)
        return nullptr;
    return a;
}

bool check_value(int type, const void *value, int vlen)
{
    switch (type) {
    case MSG_TYPE_STRING:
        // The length test comes first, as an empty value has no last byte to look at. Only the
        // last byte is checked, so a NUL inside the text passes.
        return vlen >= 1 && static_cast<const uint8_t *>(value)[vlen - 1] == 0;
    case MSG_TYPE_INT64:
        return vlen == 8;
    case MSG_TYPE_INT32:
        return vlen == 4;
    case MSG_TYPE_INT16:
        return vlen == 2;
    case MSG_TYPE_INT8:
        return vlen == 1;
    default:
        return true;  // unspec, binary, array, table
    }
}

// Judges the whole payload, unlike check_value, which is given the value after the name part. A
// kind not listed here fails.
bool check_kind(unsigned int kind, const msg_attr *a)
{
    int vlen = attr_len(a);
    const uint8_t *v = attr_payload(a);
    switch (kind) {
    case ATTR_CHECK_NONE:
    case ATTR_CHECK_NESTED:
    case ATTR_CHECK_BINARY:
        return true;
    case ATTR_CHECK_STRING:
        return vlen >= 1 && v[vlen - 1] == 0;
    case ATTR_CHECK_INT8:
        return vlen == 1;
    case ATTR_CHECK_INT16:
        return vlen == 2;
    case ATTR_CHECK_INT32:
        return vlen == 4;
    case ATTR_CHECK_INT64:
        return vlen == 8;
    default:
        return false;
    }
}

} // namespace

uint32_t attr_header(const msg_attr *attr) { return get_be32(attr); }
int attr_type(const msg_attr *attr) { return int((attr_header(attr) & MSG_ATTR_TYPE_MASK) >> MSG_ATTR_TYPE_SHIFT); }
bool attr_is_named(const msg_attr *attr) { return (attr_header(attr) & MSG_ATTR_NAMED) != 0; }
int attr_raw_len(const msg_attr *attr) { return int(attr_header(attr) & MSG_ATTR_LEN_MASK); }
int attr_len(const msg_attr *attr) { return attr_raw_len(attr) - 4; }
// The distance from one attribute to the next; the raw length leaves the padding out.
int attr_pad_len(const msg_attr *attr) { return pad4(attr_raw_len(attr)); }
uint8_t *attr_payload(const msg_attr *attr) { return bytes(attr) + 4; }
// Two length bytes, the name and its NUL, rounded up to 4: n = 1 gives 4, n = 2 gives 8, n = 5
// gives 8, n = 6 gives 12.
int msg_name_part_len(int n) { return (n + 6) & ~3; }
// Reads the two bytes after the header, so the payload must have at least 2. msg_parse and
// msg_check_attr test that before they call it.
int msg_name_len(const msg_attr *attr) { return get_be16(bytes(attr) + 4); }
const char *msg_name(const msg_attr *attr) { return reinterpret_cast<const char *>(bytes(attr) + 6); }

void *msg_data(const msg_attr *attr)
{
    uint8_t *p = attr_payload(attr);
    // Only a named attribute has a name part to skip. With the name "abc" the value starts at 4 +
    // 8 = 12; without the flag it starts right after the header.
    if (attr_is_named(attr))
        p += msg_name_part_len(msg_name_len(attr));
    return p;
}

// Padding is not included. A 32-bit value named "abc" has raw length 16, and 16 - 4 - 8 leaves 4.
int msg_data_len(const msg_attr *attr)
{
    int n = attr_len(attr);
    if (attr_is_named(attr))
        n -= msg_name_part_len(msg_name_len(attr));
    return n;
}

// The getters test neither type nor length, so a received attribute has to pass msg_check_attr
// with the fitting type first.
uint8_t msg_get_u8(const msg_attr *attr) { return *static_cast<const uint8_t *>(msg_data(attr)); }
uint16_t msg_get_u16(const msg_attr *attr) { return get_be16(msg_data(attr)); }
uint32_t msg_get_u32(const msg_attr *attr) { return get_be32(msg_data(attr)); }

uint64_t msg_get_u64(const msg_attr *attr)
{
    const uint8_t *p = static_cast<const uint8_t *>(msg_data(attr));
    return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4);
}

// Points into the message, so the text lives no longer than the buffer. Its closing NUL is what
// check_value demands of a string.
const char *msg_get_string(const msg_attr *attr) { return static_cast<const char *>(msg_data(attr)); }

int msgbuf_init(msg_buf *buf, int type)
{
    if (!buf->grow)
        buf->grow = default_grow;
    // Cleared before growing so that buf_grow doesn't compute an offset from the head of an
    // earlier message.
    buf->head = nullptr;
    if (buf->size < 4 || !buf->data) {
        if (!buf_grow(buf, 4 - (buf->data ? buf->size : 0)))
            return -1;
    }
    // Data of an earlier message is reused; only its first header is rewritten. The empty message
    // is a bare header of raw length 4.
    buf->head = reinterpret_cast<msg_attr *>(buf->data);
    set_header(buf->head, type, 4, false);
    return 0;
}

// grow is kept, so the buffer can go through msgbuf_init again.
void msgbuf_free(msg_buf *buf)
{
    os_free(buf->data);
    buf->data = nullptr;
    buf->size = 0;
    buf->head = nullptr;
}

msg_attr *attr_new(msg_buf *buf, int type, int payload)
{
    if (!buf->head || !buf->data || payload < 0 || payload > int(MSG_ATTR_LEN_MASK) - 4)
        return nullptr;
    // Kept as an offset because buf_grow may move the data. New attributes start at the padded end
    // of head.
    int64_t pos_off = (reinterpret_cast<uint8_t *>(buf->head) - buf->data) + attr_pad_len(buf->head);
    // Zero or less when the room suffices. With size 256, position 252 and payload 8 it is 8, and
    // the default grow takes the buffer to 512.
    int64_t needed = pos_off + 4 + payload - buf->size;
    if (needed > 0) {
        if (needed > int64_t(MSG_ATTR_LEN_MASK) || !buf_grow(buf, int(needed)))
            return nullptr;
    }
    msg_attr *a = reinterpret_cast<msg_attr *>(buf->data + pos_off);
    set_header(a, type, payload + 4, false);
    fill_pad(a);
    // Adds padded lengths, so the next attribute starts at a multiple of 4. Only the innermost
    // open container is counted up; its parent gets the rest in msg_close_nested.
    set_raw_len(buf->head, attr_pad_len(buf->head) + attr_pad_len(a));
    return a;
}

msg_attr *attr_put(msg_buf *buf, int type, const void *data, int len)
{
    msg_attr *a = attr_new(buf, type, len);
    if (a && data && len > 0)
        memcpy(attr_payload(a), data, size_t(len));
    return a;
}

// data is a complete attribute with its own header, which replaces the one attr_new wrote. That
// header must state len as its raw length, since head was counted up by it.
msg_attr *attr_put_raw(msg_buf *buf, const void *data, int len)
{
    if (!data || len < 4)
        return nullptr;
    msg_attr *a = attr_new(buf, 0, len - 4);
    if (!a)
        return nullptr;
    memcpy(a, data, size_t(len));
    return a;
}

uintptr_t attr_nest_start(msg_buf *buf, int type)
{
    if (!buf->head)
        return 0;
    uintptr_t cookie = attr_to_cookie(buf, buf->head);
    // The parent is counted up by the 4 header bytes only. The new attribute then becomes head, so
    // later additions go into it until the cookie is closed.
    msg_attr *a = attr_new(buf, type, 0);
    if (!a)
        return 0;
    buf->head = a;
    return cookie;
}

int msg_add_field(msg_buf *buf, int type, const char *name, const void *value, int len)
{
    if (len < 0)
        len = 0;
    void *dst = nullptr;
    msg_attr *a = msg_new(buf, type, name, len, &dst);
    if (!a)
        return -1;
    // A NULL value still takes len bytes in the message but leaves them unfilled.
    if (len > 0 && value)
        memcpy(dst, value, size_t(len));
    return 0;
}

int msg_add_u8(msg_buf *buf, const char *name, uint8_t v) { return msg_add_field(buf, MSG_TYPE_INT8, name, &v, 1); }

int msg_add_u16(msg_buf *buf, const char *name, uint16_t v)
{
    // Numbers go in big-endian, as the getters read them, whatever the host's order.
    uint8_t b[2];
    put_be16(b, v);
    return msg_add_field(buf, MSG_TYPE_INT16, name, b, 2);
}

int msg_add_u32(msg_buf *buf, const char *name, uint32_t v)
{
    uint8_t b[4];
    put_be32(b, v);
    return msg_add_field(buf, MSG_TYPE_INT32, name, b, 4);
}

int msg_add_u64(msg_buf *buf, const char *name, uint64_t v)
{
    uint8_t b[8];
    put_be32(b, uint32_t(v >> 32));
    put_be32(b + 4, uint32_t(v));
    return msg_add_field(buf, MSG_TYPE_INT64, name, b, 8);
}

int msg_add_string(msg_buf *buf, const char *name, const char *text)
{
    if (!text)
        text = "";
    // The NUL is part of the value: "abc" takes 4 bytes, and an empty or NULL text takes 1.
    size_t n = strlen(text) + 1;
    if (n > size_t(MSG_ATTR_LEN_MASK))
        return -1;
    return msg_add_field(buf, MSG_TYPE_STRING, name, text, int(n));
}

// The full capacity counts as part of the message until msg_set_data_len cuts it to what was used.
msg_attr *msg_reserve_binary(msg_buf *buf, const char *name, int capacity, void **value)
{
    return msg_new(buf, MSG_TYPE_BINARY, name, capacity < 0 ? 0 : capacity, value);
}

void *msg_reserve_binary_data(msg_buf *buf, const char *name, int capacity)
{
    void *v = nullptr;
    return msg_reserve_binary(buf, name, capacity, &v) ? v : nullptr;
}

int msg_set_data_len(msg_buf *buf, msg_attr *attr, int len)
{
    // Taken before the header changes, because head must give back exactly the padded length it
    // was charged. Name "b" with capacity 100 has raw 108; a len of 10 makes it 18, padded 20, and
    // head shrinks by 88. attr must be named and the last one in head, and len must not exceed the
    // reserved room.
    int old_pad = attr_pad_len(attr);
    set_raw_len(attr, 4 + msg_name_part_len(msg_name_len(attr)) + len);
    int new_pad = attr_pad_len(attr);
    set_raw_len(buf->head, attr_pad_len(buf->head) - old_pad + new_pad);
    return 0;
}

uintptr_t msg_open_nested(msg_buf *buf, const char *name, bool is_array)
{
    if (!buf->head)
        return 0;
    uintptr_t cookie = attr_to_cookie(buf, buf->head);
    msg_attr *a = msg_new(buf, is_array ? MSG_TYPE_ARRAY : MSG_TYPE_TABLE, name, 0, nullptr);
    if (!a)
        return 0;
    int part = msg_name_part_len(msg_name_len(a));
    // msg_new charged the parent for header and name part, but msg_close_nested adds the child's
    // whole payload, name part included. Taking the part back here avoids counting it twice: for
    // "abc" the parent keeps 4 of the 12 bytes until the close.
    set_raw_len(buf->head, attr_pad_len(buf->head) - part);
    buf->head = a;
    return cookie;
}

// Nested attributes must be closed innermost first, because the length added is that of the
// current head. The 0 of a failed open is ignored.
void msg_close_nested(msg_buf *buf, uintptr_t cookie)
{
    if (!buf->head || !buf->data || cookie < MSG_ATTR_COOKIE)
        return;
    msg_attr *a = cookie_to_attr(buf, cookie);
    set_raw_len(a, attr_pad_len(a) + attr_len(buf->head));
    buf->head = a;
}

char *msg_string_begin(msg_buf *buf, const char *name, int max_len)
{
    void *v = nullptr;
    msg_attr *a = msg_new(buf, MSG_TYPE_STRING, name, max_len, &v);
    if (!a)
        return nullptr;
    // Takes the string out of the message until msg_string_end, and must run before the next line
    // shortens a. Name "s" with max_len 10 has raw 18, so head gives back 20 and a drops to 8. Any
    // attribute added before the end call would land on the same bytes.
    set_raw_len(buf->head, attr_pad_len(buf->head) - attr_pad_len(a));
    set_raw_len(a, attr_raw_len(a) - max_len);
    return static_cast<char *>(v);
}

char *msg_string_grow(msg_buf *buf, int max_len)
{
    if (!buf->head || !buf->data || max_len < 0)
        return nullptr;
    msg_attr *a = next_after_head(buf);
    int64_t value_off = static_cast<uint8_t *>(msg_data(a)) - buf->data;
    // max_len is the total room from the start of the value, not an addition to what was asked for
    // before.
    int64_t required = value_off + max_len - buf->size;
    if (required > 0) {
        if (required > int64_t(MSG_ATTR_LEN_MASK) || !buf_grow(buf, int(required)))
            return nullptr;
        // The buffer may have moved, so the attribute is looked up again. The caller has to go on
        // with the returned pointer.
        a = next_after_head(buf);
    }
    return static_cast<char *>(msg_data(a));
}

void msg_string_end(msg_buf *buf)
{
    if (!buf->head || !buf->data)
        return;
    msg_attr *a = next_after_head(buf);
    const char *text = static_cast<const char *>(msg_data(a));
    // The length comes from strlen, so the text must end in a NUL within the room reserved. "hi"
    // adds 3.
    set_raw_len(a, attr_raw_len(a) + int(strlen(text)) + 1);
    fill_pad(a);
    set_raw_len(buf->head, attr_raw_len(buf->head) + attr_pad_len(a));
}

int msg_vprintf(msg_buf *buf, const char *name, const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    // Measures on a copy, since a va_list can't be walked twice; ap itself is left for the real
    // pass. The room asked for is n + 1, for the NUL.
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return -1;
    char *p = msg_string_begin(buf, name, n + 1);
    if (!p)
        return -1;
    vsnprintf(p, size_t(n) + 1, fmt, ap);
    msg_string_end(buf);
    return 0;
}

int msg_printf(msg_buf *buf, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = msg_vprintf(buf, name, fmt, ap);
    va_end(ap);
    return r;
}

bool msg_check_attr(const msg_attr *attr, bool need_name)
{
    int payload = attr_len(attr);
    // Without two payload bytes there is no name length to read.
    if (payload < 2)
        return false;
    int n = msg_name_len(attr);
    if (n == 0 && need_name)
        return false;
    // The name part (length, name, NUL, padding) must lie inside the payload;
    // this also keeps the NUL byte after the name inside it.
    if (msg_name_part_len(n) > payload)
        return false;
    // Offset 6 + n is the byte after the name: 4 of header, 2 of length, n of name.
    if (bytes(attr)[6 + n] != 0)
        return false;
    int type = attr_type(attr);
    if (type > MSG_TYPE_LAST)
        return false;
    return check_value(type, msg_data(attr), msg_data_len(attr));
}

// Looks at one level only: elements that are themselves lists are not entered. Table elements need
// a name, array elements may have an empty one, and an empty list passes.
bool msg_check_list(const msg_attr *attr, int type)
{
    int t = attr_type(attr);
    if (t != MSG_TYPE_ARRAY && t != MSG_TYPE_TABLE)
        return false;
    const uint8_t *data = static_cast<const uint8_t *>(msg_data(attr));
    int len = msg_data_len(attr);
    for (int off = 0; off < len;) {
        const msg_attr *c = walk_at(data, len, off);
        if (!c)
            break;
        if (attr_type(c) != type || !msg_check_attr(c, t == MSG_TYPE_TABLE))
            return false;
        off += attr_pad_len(c);
    }
    return true;
}

int msg_parse(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len)
{
    if (n <= 0)
        return 0;
    // Policy name lengths are kept in one byte: a name of 256 characters or
    // more (recorded as -1) never matches.
    int16_t plen[256];
    int16_t *lens = n <= 256 ? plen : static_cast<int16_t *>(os_malloc(sizeof(int16_t) * size_t(n)));
    if (!lens)
        return -1;
    for (int i = 0; i < n; i++) {
        table[i] = nullptr;
        size_t l = policy[i].name ? strlen(policy[i].name) : 0;
        lens[i] = l > 255 ? -1 : int16_t(l);
    }
    int ret = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (int off = 0; p && off < len;) {
        const msg_attr *a = walk_at(p, len, off);
        if (!a)
            break;
        // Moves on before the tests below, so skipping an attribute can't stall the loop.
        off += attr_pad_len(a);
        // Too short to hold a name length: matches no entry.
        if (attr_len(a) < 2)
            continue;
        int type = attr_type(a);
        int nlen = msg_name_len(a);
        for (int i = 0; i < n; i++) {
            const msg_policy &e = policy[i];
            if (!e.name)
                continue;
            if (e.type != MSG_TYPE_UNSPEC && e.type != type)
                continue;
            if (nlen != lens[i])
                continue;
            // Runs before the name is compared, so memcmp stays inside the payload. A malformed
            // attribute therefore fails the whole parse once its type and name length fit an
            // entry, even if the name differs: a bad "mode" fails a policy that asks for "size".
            if (!msg_check_attr(a, true)) {
                ret = -1;
                goto out;
            }
            // The first match is kept and later duplicates are passed over.
            if (table[i])
                continue;
            if (memcmp(msg_name(a), e.name, size_t(nlen)) != 0)
                continue;
            // Points into data, which must outlive the table. Entries without a match stay NULL,
            // and that is not an error here.
            table[i] = a;
        }
    }
out:
    if (lens != plen)
        os_free(lens);
    return ret;
}

// Every policy entry is required; attributes that no entry asks for are still ignored.
int msg_parse_all(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len)
{
    if (msg_parse(policy, n, table, data, len) < 0)
        return -1;
    for (int i = 0; i < n; i++)
        if (!table[i])
            return -1;
    return 0;
}

int msg_parse_array(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len)
{
    for (int i = 0; i < n; i++)
        table[i] = nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int i = 0;
    for (int off = 0; p && off < len && i < n;) {
        const msg_attr *a = walk_at(p, len, off);
        if (!a)
            break;
        off += attr_pad_len(a);
        // The attribute is skipped but the entry stays, so it waits for the next one that fits.
        // With a policy of INT32, STRING and the data STRING, INT32, STRING, the table gets the
        // second and third attribute.
        if (policy[i].type != MSG_TYPE_UNSPEC && policy[i].type != attr_type(a))
            continue;
        if (!msg_check_attr(a, false))
            return -1;
        if (!table[i])
            table[i++] = a;
    }
    return 0;
}

int attr_parse(const msg_attr *attr, const msg_attr **table, const attr_info *info, int max)
{
    for (int i = 0; i < max; i++)
        table[i] = nullptr;
    const uint8_t *data = attr_payload(attr);
    int len = attr_len(attr);
    int found = 0;
    for (int off = 0; off < len;) {
        const msg_attr *c = walk_at(data, len, off);
        if (!c)
            break;
        off += attr_pad_len(c);
        int type = attr_type(c);
        // The type is the table index, so types from max upward have no slot.
        if (type >= max)
            continue;
        if (info) {
            const attr_info &e = info[type];
            int plen = attr_len(c);
            // Attributes that fail a rule are skipped, not reported; the caller sees only an empty
            // slot and a lower count.
            if (e.check < 8 && !check_kind(e.check, c))
                continue;
            if (e.check >= 8)
                continue;
            // A minlen or maxlen of 0 sets no bound. Both count the payload without its padding.
            if (e.minlen && plen < int(e.minlen))
                continue;
            if (e.maxlen && plen > int(e.maxlen))
                continue;
            if (e.validate && !e.validate(&e, c))
                continue;
        }
        // Counts each type once, while a later duplicate replaces the earlier one, the reverse of
        // msg_parse.
        if (!table[type])
            found++;
        table[type] = c;
    }
    return found;
}

bool attr_equal(const msg_attr *a, const msg_attr *b)
{
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    // Equal padded lengths keep memcmp inside both attributes. Raw lengths 5 and 7 both pad to 8,
    // but the headers compared below tell them apart.
    if (attr_pad_len(a) != attr_pad_len(b))
        return false;
    return memcmp(a, b, size_t(attr_pad_len(a))) == 0;
}

// Copies the padding as well, so the result equals the original for attr_equal. The caller owns
// the copy, which is NULL when memory runs out.
msg_attr *attr_dup(const msg_attr *attr)
{
    size_t n = size_t(attr_pad_len(attr));
    void *p = os_malloc(n);
    if (p)
        memcpy(p, attr, n);
    return static_cast<msg_attr *>(p);
}
