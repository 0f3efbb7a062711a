// The remote file service client beyond plain file I/O (sd_file_io.cpp):
// file status by path and by handle, file times, range operations, the
// server's device list and volume information, writing a small file in one
// request, the Windows-style and second opens, and the file-information
// commands.
#include <cstdio>
#include <cstring>
#include <string>

#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_escape2.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_zz.h"

namespace {

// Turns calls on a session or file handle into single exchanges with the server. A public function
// finds the session with cli_get_ctx, a request function fills the session's send buffer, runs the
// exchange and reads the reply by position in a policy table, and cli_finish makes the status 0 or
// -1. Status, times and ranges of an open file go round by zvsd_cli_ioctl, whose dispatcher comes
// back to cli_fstat, cli_set_times or cli_range with the fd. Send buffer and error record belong
// to the session, so one request must be exchanged before the next is begun.
constexpr const char *k_src = "src/lib/libzvsd/sd_file_status.cpp";

// The order is fixed, as cli_stat_get reads the reply by position: entries 0 and 1 are the error
// pair, 2 to 9 the rest of the short form, 10 to 18 what the full form adds. A new field can only
// go at the end, with k_stat_full and the reads in cli_stat_get changed to match.
constexpr msg_policy k_stat_pol[] = {
    {"errno", MSG_TYPE_INT32},          {"errno_str", MSG_TYPE_STRING},   {"type", MSG_TYPE_INT32},
    {"attrib_mode", MSG_TYPE_INT32},    {"uid", MSG_TYPE_INT32},          {"gid", MSG_TYPE_INT32},
    {"len", MSG_TYPE_INT64},            {"time_access", MSG_TYPE_INT64},  {"time_write", MSG_TYPE_INT64},
    {"time_create", MSG_TYPE_INT64},    {"time_access_ns", MSG_TYPE_INT32}, {"time_write_ns", MSG_TYPE_INT32},
    {"time_create_ns", MSG_TYPE_INT32}, {"st_nlink", MSG_TYPE_INT64},     {"st_dev", MSG_TYPE_INT64},
    {"st_rdev", MSG_TYPE_INT64},        {"st_ino", MSG_TYPE_INT64},       {"st_blksize", MSG_TYPE_INT64},
    {"st_blocks", MSG_TYPE_INT64},
};
constexpr int k_stat_full = 19;
constexpr int k_stat_short = 10;
static_assert(sizeof(k_stat_pol) / sizeof(k_stat_pol[0]) == k_stat_full);

constexpr msg_policy k_none_pol[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}};
constexpr msg_policy k_fd_pol[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}, {"fd", MSG_TYPE_INT64}};
constexpr msg_policy k_len_pol[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}, {"len", MSG_TYPE_INT32}};
constexpr msg_policy k_lsblk_pol[] = {
    {"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}, {"lsblk", MSG_TYPE_STRING}};
constexpr msg_policy k_vol_pol[] = {
    {"errno", MSG_TYPE_INT32},       {"errno_str", MSG_TYPE_STRING},   {"flags", MSG_TYPE_INT32},
    {"name_len", MSG_TYPE_INT32},    {"avail_bytes", MSG_TYPE_INT64},  {"free_bytes", MSG_TYPE_INT64},
    {"total_bytes", MSG_TYPE_INT64}, {"fs_name", MSG_TYPE_STRING},     {"vol_name", MSG_TYPE_STRING},
};

template <size_t N> constexpr int count(const msg_policy (&)[N]) { return int(N); }

uint32_t u32(const msg_attr *a) { return msg_get_u32(a); }
uint64_t u64(const msg_attr *a) { return msg_get_u64(a); }

bool add_fd(zvsd_cli_ctx *s, uint64_t fd) { return msg_add_u64(&s->send_buf, "fd", fd) >= 0; }

// Starts a request whose first field is the path (NULL as the empty text).
int begin_path(zvsd_cli_ctx *s, const char *path)
{
    int st = cli_req_begin(s);
    if (!st && msg_add_string(&s->send_buf, "path", path ? path : "") < 0)
        st = 5;
    return st;
}

// A request whose fields are only fd and the given 32/64-bit values, with
// no reply fields.
int cli_fd_fields(zvsd_cli_ctx *s, int code, uint64_t fd, std::initializer_list<std::pair<const char *, uint64_t>> f64,
                  std::initializer_list<std::pair<const char *, uint32_t>> f32)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (!add_fd(s, fd))
        return 5;
    for (const auto &kv : f64)
        if (msg_add_u64(&s->send_buf, kv.first, kv.second) < 0)
            return 5;
    for (const auto &kv : f32)
        if (msg_add_u32(&s->send_buf, kv.first, kv.second) < 0)
            return 5;
    const msg_attr *tb[2] = {};
    return zvsd_cli_exchange(s, code, k_none_pol, count(k_none_pol), tb);
}

// Reads a stat reply: the full form of 19 entries from servers of 1.5.3 on,
// else the first 10.  A short reply zeroes the nanoseconds and leaves the
// st_ fields as they were.
int cli_stat_get(zvsd_cli_ctx *s, int code, zvsd_stat *out)
{
    // Sized for the full form even when ten entries are parsed. The slots from 10 on stay null
    // then, which is why the short form returns before they are read.
    const msg_attr *tb[k_stat_full] = {};
    int where = 0;
    int st = cli_exchange_at(s, code, k_stat_pol, s->is_153 ? k_stat_full : k_stat_short, tb, &where);
    if (st && where == CLI_AT_RECV)
        SDCLI_DBG("client_recv_response ret=%d\n", st);
    if (st == 2 && where == CLI_AT_PARSE)
        SDCLI_ERR("cli_blobmsg_parse ret=%d\n", -1);
    if (st)
        return st;
    out->type = u32(tb[2]);
    out->attrib_mode = u32(tb[3]);
    out->uid = u32(tb[4]);
    out->gid = u32(tb[5]);
    out->len = u64(tb[6]);
    out->time_access = u64(tb[7]);
    out->time_write = u64(tb[8]);
    out->time_create = u64(tb[9]);
    // The same flag chose the entry count above. A caller that wants defined st_ fields from an
    // older server has to clear the record before the call.
    if (!s->is_153) {
        out->time_access_ns = out->time_write_ns = out->time_create_ns = 0;
        return 0;
    }
    out->time_access_ns = u32(tb[10]);
    out->time_write_ns = u32(tb[11]);
    out->time_create_ns = u32(tb[12]);
    out->st_nlink = u64(tb[13]);
    out->st_dev = u64(tb[14]);
    out->st_rdev = u64(tb[15]);
    out->st_ino = u64(tb[16]);
    out->st_blksize = u64(tb[17]);
    out->st_blocks = u64(tb[18]);
    return 0;
}

int cli_stat_path(zvsd_cli_ctx *s, int code, const char *path, zvsd_stat *out)
{
    int st = begin_path(s, path);
    if (st)
        return st;
    return cli_stat_get(s, code, out);
}

int cli_lsblk(zvsd_cli_ctx *s, char *buf, int size)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "param", "") < 0)
        return 5;
    const msg_attr *tb[3] = {};
    int where = 0;
    st = cli_exchange_at(s, 3, k_lsblk_pol, count(k_lsblk_pol), tb, &where);
    // Prints 0 when the send went through, even if the receive or the parse failed afterwards; st
    // is the status of the whole exchange.
    SDCLI_VERB("client_send_reqest ret=%d\n", where == CLI_AT_SEND ? st : 0);
    if (st && where == CLI_AT_RECV)
        SDCLI_DBG("client_recv_response ret=%d\n", st);
    if (!st)
        str_safecopy_trunc(buf, size_t(size), msg_get_string(tb[2]));
    return st;
}

int cli_volume(zvsd_cli_ctx *s, const char *path, zvsd_vol_info *out)
{
    int st = begin_path(s, path);
    if (st)
        return st;
    const msg_attr *tb[9] = {};
    st = zvsd_cli_exchange(s, 5, k_vol_pol, count(k_vol_pol), tb);
    if (st)
        return st;
    out->flags = u32(tb[2]);
    out->name_len = u32(tb[3]);
    out->avail_bytes = u64(tb[4]);
    out->free_bytes = u64(tb[5]);
    out->total_bytes = u64(tb[6]);
    str_safecopy_trunc(out->fs_name, sizeof(out->fs_name), msg_get_string(tb[7]));
    str_safecopy_trunc(out->vol_name, sizeof(out->vol_name), msg_get_string(tb[8]));
    return 0;
}

int cli_put(zvsd_cli_ctx *s, const char *path, const char *name, const void *data, int len, int flags)
{
    int st = begin_path(s, path);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "name", name ? name : "") < 0 ||
        msg_add_u32(&s->send_buf, "flags", uint32_t(flags)) < 0 || msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0)
        return 5;
    st = cli_add_packed(s, data, len);
    if (st)
        return st;
    const msg_attr *tb[3] = {};
    st = zvsd_cli_exchange(s, 9, k_len_pol, count(k_len_pol), tb);
    // the server tells how much of the file it wrote: less is no success
    if (!st && u32(tb[2]) != uint32_t(len)) {
        // The exchange itself succeeded here. With len 100 and a reply of 60 the caller gets
        // ZVSD_ST_LEN, which cli_finish turns into -1; an empty file passes, 0 against 0.
        SDCLI_ERR("[%s] put len=%d written=%u\n", name ? name : "", len, u32(tb[2]));
        return ZVSD_ST_LEN;
    }
    return st;
}

// The reply of an open: the server's fd.
int open_reply(zvsd_cli_ctx *s, int code, uint64_t *fd)
{
    const msg_attr *tb[3] = {};
    int st = zvsd_cli_exchange(s, code, k_fd_pol, count(k_fd_pol), tb);
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    // fd is written on success only, so a caller has to test the status before it uses the value.
    if (!st)
        *fd = u64(tb[2]);
    return st;
}

int cli_wopen(zvsd_cli_ctx *s, const char *path, uint32_t desire_access, uint32_t share_mode, uint32_t creat_disp,
              uint32_t flag_attrib, uint32_t temp_handle, uint64_t *fd)
{
    int st = begin_path(s, path);
    if (st)
        return st;
    // The security attributes never leave this side: always the empty text.
    if (msg_add_u32(&s->send_buf, "desire_access", desire_access) < 0 ||
        msg_add_u32(&s->send_buf, "share_mode", share_mode) < 0 || msg_add_string(&s->send_buf, "sec_attrib", "") < 0 ||
        msg_add_u32(&s->send_buf, "creat_disp", creat_disp) < 0 ||
        msg_add_u32(&s->send_buf, "flag_attrib", flag_attrib) < 0 ||
        msg_add_u64(&s->send_buf, "temp_handle", uint64_t(temp_handle)) < 0)
        return 5;
    return open_reply(s, 24, fd);
}

int cli_open2(zvsd_cli_ctx *s, const char *path, int flag, int mode, uint64_t *fd)
{
    int st = begin_path(s, path);
    if (st)
        return st;
    if (msg_add_u32(&s->send_buf, "flag", uint32_t(flag)) < 0 ||
        msg_add_u32(&s->send_buf, "mode", uint32_t(mode)) < 0)
        return 5;
    return open_reply(s, 25, fd);
}

// A new handle of mode on the session's list once open(handle's fd) gives
// status 0; NULL otherwise, with the status in the error record.
template <typename Open> zvsd_cli_file *open_handle(void *handle, const char *path, int mode, Open open)
{
    // handle may be the session or one of its file or directory handles; the new file joins that
    // same session's list. A bad handle has no error record to write to, hence the bare NULL.
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return nullptr;
    if (!path) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return nullptr;
    }
    // The local handle is made before the remote open, so running out of memory at this point
    // leaves no fd open on the server.
    zvsd_cli_file *f = cli_file_new(s, path, mode);
    if (!f)
        return nullptr;
    int st = open(s, &f->fd);
    // Recorded before cli_file_add, so that the -8 of a failed add is not overwritten by the 0 of
    // a good open.
    zvsd_cli_set_last_error(s, st);
    if (st) {
        cli_file_free(f);
        return nullptr;
    }
    // cli_file_add frees the handle itself when it fails, so f must not be touched or freed after
    // a negative result.
    return cli_file_add(s, f) < 0 ? nullptr : f;
}

// The text form of a file-information record.
std::string info_text(const zvsd_file_info *r)
{
    // With 32-bit int the longest text has 11 + 2 * 8 + 3 * 16 + 2 * 10 characters and 7 tabs, 102
    // in all, and the NUL. A further field has to be added to this sum.
    char t[160];
    // The wide values go out from wide3 down to wide1. Kind 1, hex1 16, hex2 255, wide3 0, wide2
    // 0, wide1 10, dec1 5 and dec2 6 give, with blanks for the tabs, 1 10 ff 0 0 a 5 6.
    snprintf(t, sizeof(t), "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", r->kind, r->hex1, r->hex2,
             (unsigned long long)r->wide3, (unsigned long long)r->wide2, (unsigned long long)r->wide1, r->dec1,
             r->dec2);
    return t;
}

constexpr size_t k_any_len = 0;

// text tab-escaped; false (with "Invalid parameter.") when the escaped text
// needs more than max characters (k_any_len: no limit).
bool escape_into(zvsd_cli_ctx *s, const char *text, size_t max, std::string *out)
{
    const char *t = text ? text : "";
    size_t need = str_escape_tab_imp(t, strlen(t), nullptr, 0);  // with the NUL
    // need counts the NUL and max does not: with max 8191 a text of 8191 escaped characters needs
    // 8192 and passes, one character more is refused.
    if (max != k_any_len && need > max + 1) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return false;
    }
    out->assign(need, '\0');
    str_escape_tab_imp(t, strlen(t), out->data(), need);
    // Cuts the string back to the text, as need also covered the NUL. Callers append a tab and
    // more, and a NUL left here would sit in the middle of the command text.
    out->resize(strlen(out->c_str()));
    return true;
}

// Command cmd of request 20 on handle with the text and its NUL.
int info_cmd(void *handle, int cmd, const std::string &text)
{
    return zvsd_cli_ioctl(handle, cmd, const_cast<char *>(text.c_str()), int(text.size() + 1));
}

bool rec_ok(void *handle, const zvsd_file_info *rec)
{
    if (rec)
        return true;
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (s)
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
    return false;
}

// 10040 and 10041: the escaped path (or list), the escaped record text,
// then the record's numbers.
int info_cmd_text(void *handle, int cmd, const std::string &esc_path, const zvsd_file_info *rec)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    std::string esc_text;
    if (!escape_into(s, rec->text, k_any_len, &esc_text))
        return -1;
    // Since path and text are escaped, a tab inside them is not taken for a separator. Path, text
    // and the eight numbers make ten fields.
    return info_cmd(handle, cmd, esc_path + "\t" + esc_text + "\t" + info_text(rec));
}

}  // namespace

// --- request functions of the control dispatcher ------------------------------

int cli_fstat(zvsd_cli_ctx *s, uint64_t fd, zvsd_stat *out)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (!add_fd(s, fd))
        return 5;
    // The code has to agree with the reply form: cli_stat_get parses 19 entries after request 26
    // and 10 after request 21, by the same flag.
    return cli_stat_get(s, s->is_153 ? 26 : 21, out);
}

int cli_set_times(zvsd_cli_ctx *s, uint64_t fd, const zvsd_times *t)
{
    // Request 22 has no nanosecond fields, so on an older server those parts of t are dropped
    // without an error.
    if (!s->is_153)
        return cli_fd_fields(s, 22, fd,
                             {{"time_access", t->time_access}, {"time_write", t->time_write},
                              {"time_create", t->time_create}},
                             {});
    return cli_fd_fields(
        s, 27, fd,
        {{"time_access", t->time_access}, {"time_write", t->time_write}, {"time_create", t->time_create}},
        {{"time_access_ns", t->time_access_ns}, {"time_write_ns", t->time_write_ns}, {"time_create_ns", t->time_create_ns}});
}

int cli_range(zvsd_cli_ctx *s, uint64_t fd, const zvsd_range *r)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (!add_fd(s, fd) || msg_add_u32(&s->send_buf, "type", r->type) < 0 ||
        msg_add_u64(&s->send_buf, "offset", r->offset) < 0 || msg_add_u64(&s->send_buf, "len", r->len) < 0)
        return 5;
    const msg_attr *tb[2] = {};
    return zvsd_cli_exchange(s, 23, k_none_pol, count(k_none_pol), tb);
}

// --- status, times, ranges ------------------------------------------------------

int zvsd_cli_stat(void *handle, const char *path, zvsd_stat *out)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    return cli_finish(s, cli_stat_path(s, s->is_153 ? 7 : 6, path, out));
}

int zvsd_cli_stat2(void *handle, const char *path, zvsd_stat *out)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    // Request 28 goes to older and newer servers alike, unlike the pair 6 and 7 of zvsd_cli_stat;
    // is_153 still decides how many reply entries are read.
    return cli_finish(s, cli_stat_path(s, 28, path, out));
}

// Control code 2 ends in cli_fstat with the fd that belongs to handle. The size passed is that of
// the whole record.
int zvsd_cli_fstat(void *handle, zvsd_stat *out) { return zvsd_cli_ioctl(handle, 2, out, int(sizeof(*out))); }

int zvsd_cli_set_times(void *handle, const zvsd_times *t)
{
    return zvsd_cli_ioctl(handle, 6, const_cast<zvsd_times *>(t), int(sizeof(*t)));
}

int zvsd_cli_range_op(void *handle, uint32_t type, uint64_t offset, uint64_t len)
{
    zvsd_range r{type, offset, len};
    return zvsd_cli_ioctl(handle, 7, &r, int(sizeof(r)));
}

// --- device list, volume, put ----------------------------------------------------

int zvsd_cli_lsblk(void *handle, char *buf, int size)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    // A negative size has to stop here, because cli_lsblk converts it to size_t, where -1 would
    // become a huge length.
    if (!buf || size <= 0) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    return cli_finish(s, cli_lsblk(s, buf, size));
}

int zvsd_cli_volume_info(void *handle, const char *path, zvsd_vol_info *out)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    return cli_finish(s, cli_volume(s, path, out));
}

int zvsd_cli_put(void *handle, const char *path, const char *name, const void *data, int len, int flags)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    // Length 0 is allowed, with or without data. A negative one must not get through: cli_put
    // sends len as an unsigned 32-bit value, so -1 would go out as 4294967295.
    if (len < 0 || (len > 0 && !data)) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    return cli_finish(s, cli_put(s, path, name, data, len, flags));
}

// --- the two further opens ---------------------------------------------------------

zvsd_cli_file *zvsd_cli_wopen(void *handle, const char *path, uint32_t desire_access, uint32_t share_mode,
                              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib, uint32_t temp_handle)
{
    (void)sec_attrib;  // never sent
    // There is no mode parameter, so the local handle gets mode 0. Capturing by reference works
    // because open_handle calls the lambda before it returns.
    return open_handle(handle, path, 0, [&](zvsd_cli_ctx *s, uint64_t *fd) {
        return cli_wopen(s, path, desire_access, share_mode, creat_disp, flag_attrib, temp_handle, fd);
    });
}

zvsd_cli_file *zvsd_cli_open2(void *handle, const char *path, int flag, int mode)
{
    return open_handle(handle, path, mode,
                       [&](zvsd_cli_ctx *s, uint64_t *fd) { return cli_open2(s, path, flag, mode, fd); });
}

// --- file-information commands ------------------------------------------------------

int zvsd_cli_fileinfo_10038(void *handle, const char *path, const zvsd_file_info *rec)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s || !rec_ok(handle, rec))
        return -1;
    std::string esc;
    // This command limits the path to 8191 characters, counted after escaping; 10040 passes
    // k_any_len instead.
    if (!escape_into(s, path, 8191, &esc))
        return -1;
    return info_cmd(handle, 10038, esc + "\t" + info_text(rec));
}

int zvsd_cli_fileinfo_10039(void *handle, const zvsd_file_info *rec)
{
    if (!cli_get_ctx(handle, nullptr) || !rec_ok(handle, rec))
        return -1;
    return info_cmd(handle, 10039, info_text(rec));
}

int zvsd_cli_fileinfo_10040(void *handle, const char *path, const zvsd_file_info *rec)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s || !rec_ok(handle, rec))
        return -1;
    std::string esc;
    if (!escape_into(s, path, k_any_len, &esc))
        return -1;
    return info_cmd_text(handle, 10040, esc, rec);
}

int zvsd_cli_fileinfo_10041(void *handle, const char *paths, const zvsd_file_info *rec)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s || !rec_ok(handle, rec))
        return -1;
    int n = paths ? str_zz_end(paths, 0) : 0;
    // Two characters of room for each of n + 2 bytes, and 8 to spare: n 10 gives 2 * 12 + 8 = 32.
    // The test for n > 0 keeps a negative n from turning into a huge size_t.
    std::string esc(2 * (size_t(n > 0 ? n : 0) + 2) + 8, '\0');
    if (paths)
        str_escape_tab_zz_buf(paths, 0, esc.data(), esc.size());
    else
        esc = "\\0\\0";
    esc.resize(strlen(esc.c_str()));
    // These are four plain characters, a backslash and a zero twice, not NUL bytes. A null list
    // was given the same text above, so it leaves here like an empty one. The error record is not
    // written on this way out.
    if (esc == "\\0\\0")
        return ZVSD_ST_EMPTY_LIST;  // nothing to describe: no request
    return info_cmd_text(handle, 10041, esc, rec);
}

int zvsd_cli_fileinfo_10043(zvsd_cli_file *f, const zvsd_file_info *rec)
{
    if (!f || !rec_ok(f, rec))
        return -1;
    return info_cmd(f, 10043, info_text(rec));
}

int zvsd_cli_close_info(zvsd_cli_file *f, const zvsd_file_info *rec)
{
    if (!f)
        return -1;
    int r = 0;
    // With the channel closed the command cannot be sent; r stays 0 and the handle is dropped all
    // the same.
    if (f->session->net.handle)
        r = zvsd_cli_fileinfo_10043(f, rec);
    // Runs whatever the command gave, so f is gone even when -1 is returned and must not be closed
    // again. It comes last because the command still needs f and its session.
    cli_file_drop(f);
    return r;
}
