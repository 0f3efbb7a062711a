// Tagged binary message codec of the remote file service.
//
// A message is a tree of attributes.  Each attribute is a 4-byte big-endian
// header (bit 31: named; bits 24-30: type; bits 0-23: raw length counting
// header, name part and value, not the padding), then for named attributes
// a name part (u16 big-endian name length, the name, a NUL, zeros up to a
// multiple of 4), then the value, then zero padding to a multiple of 4.
// The root of every message is one unnamed table.
//
// Building appends to a growable buffer; parsing fills an index table by a
// policy of expected names and types.  No check or parse reads outside the
// bytes it is given.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Value types on the wire.
enum msg_type {
    MSG_TYPE_UNSPEC = 0,
    MSG_TYPE_ARRAY = 1,
    MSG_TYPE_TABLE = 2,
    MSG_TYPE_BINARY = 3,
    MSG_TYPE_STRING = 4,
    MSG_TYPE_INT64 = 5,
    MSG_TYPE_INT32 = 6,
    MSG_TYPE_INT16 = 7,
    MSG_TYPE_INT8 = 8,
    MSG_TYPE_LAST = MSG_TYPE_INT8,
};

#define MSG_ATTR_NAMED 0x80000000u
#define MSG_ATTR_TYPE_MASK 0x7f000000u
#define MSG_ATTR_TYPE_SHIFT 24
#define MSG_ATTR_LEN_MASK 0x00ffffffu
#define MSG_ATTR_COOKIE 0x01234567

// An attribute in memory: the big-endian header word; name part and value
// follow.  Always reached through a pointer into a message buffer.
struct msg_attr {
    uint32_t id_len;
};

struct msg_buf;
typedef bool (*msg_grow_fn)(msg_buf *buf, int needed);

// A message under construction; zero it before first use.
struct msg_buf {
    msg_attr *head;    // the container being filled
    msg_grow_fn grow;  // enlarges the buffer (default installed by msgbuf_init)
    int32_t size;      // allocated bytes
    uint8_t *data;     // the root attribute starts here
};

// One entry of a parse policy: name (NULL: unused entry) and type (0: any).
struct msg_policy {
    const char *name;
    int type;
};

// Low-level check kinds (internal; never on the wire).
enum attr_check_kind {
    ATTR_CHECK_NONE = 0,
    ATTR_CHECK_NESTED = 1,
    ATTR_CHECK_BINARY = 2,
    ATTR_CHECK_STRING = 3,
    ATTR_CHECK_INT8 = 4,
    ATTR_CHECK_INT16 = 5,
    ATTR_CHECK_INT32 = 6,
    ATTR_CHECK_INT64 = 7,
};

// One entry of the low-level parse table, indexed by attribute type.
struct attr_info {
    unsigned int check;   // attr_check_kind
    unsigned int minlen;  // 0: no minimum (payload)
    unsigned int maxlen;  // 0: no maximum (payload)
    bool (*validate)(const attr_info *info, const msg_attr *attr);
};

// Accessors.  The header is read byte by byte, so attributes need no
// alignment.
uint32_t attr_header(const msg_attr *attr);
int attr_type(const msg_attr *attr);
bool attr_is_named(const msg_attr *attr);
int attr_raw_len(const msg_attr *attr);   // header + name part + value
int attr_len(const msg_attr *attr);       // payload: raw length - 4 (may be negative when malformed)
int attr_pad_len(const msg_attr *attr);   // distance to the next sibling
uint8_t *attr_payload(const msg_attr *attr);
// Name part of a name of n bytes: (n + 6) rounded down to a multiple of 4.
int msg_name_part_len(int n);
int msg_name_len(const msg_attr *attr);        // the u16 at offset 4 (check the attribute first)
const char *msg_name(const msg_attr *attr);    // the name bytes (NUL-terminated after a check)
void *msg_data(const msg_attr *attr);          // value pointer
int msg_data_len(const msg_attr *attr);        // value length
// Values of checked attributes (integers in host order).
uint8_t msg_get_u8(const msg_attr *attr);
uint16_t msg_get_u16(const msg_attr *attr);
uint32_t msg_get_u32(const msg_attr *attr);
uint64_t msg_get_u64(const msg_attr *attr);
const char *msg_get_string(const msg_attr *attr);

// Building.
// Starts a message with an unnamed root of the given type at the start of
// the (kept) buffer: 0, or -1 when the buffer cannot be allocated.
int msgbuf_init(msg_buf *buf, int type);
void msgbuf_free(msg_buf *buf);
// Appends a named attribute with a copy of len value bytes (none when
// len <= 0); integers must already be big-endian.  0 or -1.
int msg_add_field(msg_buf *buf, int type, const char *name, const void *value, int len);
// Helpers over msg_add_field that encode the value.
int msg_add_u8(msg_buf *buf, const char *name, uint8_t v);
int msg_add_u16(msg_buf *buf, const char *name, uint16_t v);
int msg_add_u32(msg_buf *buf, const char *name, uint32_t v);
int msg_add_u64(msg_buf *buf, const char *name, uint64_t v);
int msg_add_string(msg_buf *buf, const char *name, const char *text);
// A named binary attribute with room for capacity bytes; the value pointer
// in *value.  NULL on failure.
msg_attr *msg_reserve_binary(msg_buf *buf, const char *name, int capacity, void **value);
void *msg_reserve_binary_data(msg_buf *buf, const char *name, int capacity);
// Sets the value length of a just-reserved attribute (within its room): 0.
int msg_set_data_len(msg_buf *buf, msg_attr *attr, int len);
// Named container (array or table); returns the cookie of the previous head
// (0 on failure).
uintptr_t msg_open_nested(msg_buf *buf, const char *name, bool is_array);
void msg_close_nested(msg_buf *buf, uintptr_t cookie);
// Pending string field with room for max_len bytes: write a NUL-terminated
// text at the returned pointer, then call msg_string_end.
char *msg_string_begin(msg_buf *buf, const char *name, int max_len);
char *msg_string_grow(msg_buf *buf, int max_len);
void msg_string_end(msg_buf *buf);
[[gnu::format(printf, 3, 4)]] int msg_printf(msg_buf *buf, const char *name, const char *fmt, ...);
[[gnu::format(printf, 3, 0)]] int msg_vprintf(msg_buf *buf, const char *name, const char *fmt, va_list ap);

// Low level (unnamed attributes).
msg_attr *attr_new(msg_buf *buf, int type, int payload);
msg_attr *attr_put(msg_buf *buf, int type, const void *data, int len);
msg_attr *attr_put_raw(msg_buf *buf, const void *data, int len);
uintptr_t attr_nest_start(msg_buf *buf, int type);
int attr_parse(const msg_attr *attr, const msg_attr **table, const attr_info *info, int max);
bool attr_equal(const msg_attr *a, const msg_attr *b);
msg_attr *attr_dup(const msg_attr *attr);

// Parsing.  data/len are the value of the container to parse (for a reply,
// the root's value).
int msg_parse(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len);
int msg_parse_all(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len);
int msg_parse_array(const msg_policy *policy, int n, const msg_attr **table, const void *data, int len);
bool msg_check_attr(const msg_attr *attr, bool need_name);
bool msg_check_list(const msg_attr *attr, int type);
