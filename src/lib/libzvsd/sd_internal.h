// Helpers shared by the source files of the remote file service client;
// not part of its public interface.
#pragma once

#include <charconv>
#include <string_view>

#include "libzvsd/sd_client.h"

// A whole text as one unsigned number of base 10 or 16: digits only (no
// sign, blank or prefix), at most max.  False for anything else.
inline bool cli_parse_u64(std::string_view t, int base, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > max)
        return false;
    *out = v;
    return true;
}

// One listing line (without its "\n"): the full form of 17 decimal numbers
// and two texts (name, path) or the short one of 8 numbers and the texts,
// TAB-separated, each number within its field's width and each text
// shorter than its field.  True with out filled; false with out zeroed and
// the reason in why.
bool cli_parse_listing_line(std::string_view line, bool full, zvsd_dirent *out, char *why, size_t why_size);

// The reply policies of the requests the client builds itself: errno and
// errno_str, then the reply's own fields.  Filled once when the library
// starts.
enum cli_policy_kind {
    CLI_P_NONE,
    CLI_P_LOGIN1,
    CLI_P_KEY1,
    CLI_P_INFO,
    CLI_P_FD,
    CLI_P_READ,
    CLI_P_READ_HEAD,
    CLI_P_LEN,
    CLI_P_SEEK,
    CLI_P_HINFO,
    CLI_P_OUT,
    CLI_P_COUNT
};
// The most fields one of those policies has.
constexpr int k_cli_pol_max = 8;
// The policy of a kind and its number of fields.
const msg_policy *cli_policy(int kind);
int cli_policy_len(int kind);

// The fields of a reply parsed with one of those policies.
struct cli_reply {
    const msg_attr *tb[k_cli_pol_max];
};
inline int32_t cli_reply_i32(const cli_reply &r, int i) { return int32_t(msg_get_u32(r.tb[i])); }
inline int64_t cli_reply_i64(const cli_reply &r, int i) { return int64_t(msg_get_u64(r.tb[i])); }

// Returns status st (7 or 11) with what went wrong, formatted, kept for
// the error record.
[[gnu::format(printf, 3, 4)]] int cli_status(zvsd_cli_ctx *s, int st, const char *fmt, ...);

// Starts a request in the session's send buffer: status 0, or 5.
int cli_req_begin(zvsd_cli_ctx *s);
// Sends the request built in the send buffer and parses its reply with the
// policy of kind into r: the status.
int cli_req_run(zvsd_cli_ctx *s, int code, int kind, cli_reply *r);
// A request whose only field is the fd and whose reply has no field of its
// own: its status.
int cli_fd_only(zvsd_cli_ctx *s, int code, uint64_t fd);
// Puts a status into the session's error record: 0, or -1 when non-zero.
int cli_finish(zvsd_cli_ctx *s, int st);
// True when the server is at least ver; otherwise -12 and the upgrade text
// go into the error record.
bool cli_ver_gate(zvsd_cli_ctx *s, const char *ver);

// Where a request stopped: its send, the receive of the reply or the parse.
enum cli_stage { CLI_AT_SEND, CLI_AT_RECV, CLI_AT_PARSE };
// zvsd_cli_exchange that also tells in *stage the step that gave the status.
int cli_exchange_at(zvsd_cli_ctx *s, int code, const msg_policy *policy, int n, const msg_attr **table, int *stage);
// Adds the binary field "data" holding len bytes of buf packed with the
// session's codec (room of zcomp_bound(len) bytes): status 0, 5, or 7 when
// packing fails.
int cli_add_packed(zvsd_cli_ctx *s, const void *buf, int len);

// A new file handle (kind 1) of the session with a copy of path and the
// mode; the pending time-out flags follow the session's windows flag.  NULL
// with -8 in the error record when memory runs out.
zvsd_cli_file *cli_file_new(zvsd_cli_ctx *s, const char *path, int mode);
// Puts an opened handle on the session's list: 0, or -1 with -8 in the
// error record (the handle is then freed).
int cli_file_add(zvsd_cli_ctx *s, zvsd_cli_file *f);
// Frees a handle that is on no list.
void cli_file_free(zvsd_cli_file *f);
// Takes the handle off its session's list and frees it.
void cli_file_drop(zvsd_cli_file *f);
// Request 11: closes the remote fd; the status.
int cli_close_fd(zvsd_cli_ctx *s, uint64_t fd);

// Request functions used by the control dispatcher (codes 0, 2, 6 and 7):
// statuses.
int cli_handle_info(zvsd_cli_ctx *s, uint64_t fd, os_file_info *info);
int cli_fstat(zvsd_cli_ctx *s, uint64_t fd, zvsd_stat *out);
int cli_set_times(zvsd_cli_ctx *s, uint64_t fd, const zvsd_times *t);
int cli_range(zvsd_cli_ctx *s, uint64_t fd, const zvsd_range *r);
