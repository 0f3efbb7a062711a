// Remote directories: open (plain or with a flag), the reading iterator over
// the listing text that the server sends packed, seek, tell and close; one
// listing line for a single path (command 10006); and the remote directory
// walker's control commands.
//
// A listing is text: lines of TAB-separated fields ending with "\n", an
// empty line at the end of the listing, and a NUL at the end of one reply's
// text.  The listing buffer always holds a NUL after the bytes received, so
// no search in it runs past its end.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_escape2.h"
#include "roreri/string/str_kv2.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

// Given to errp_set as the source path of an error record, beside the line and function name.
constexpr const char *k_src = "src/lib/libzvsd/sd_dir.cpp";

// Reply policies: errno and errno_str first, then the reply's own fields.
const msg_policy k_pol_fd[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}, {"fd", MSG_TYPE_INT64}};
const msg_policy k_pol_list[] = {{"errno", MSG_TYPE_INT32},
                                 {"errno_str", MSG_TYPE_STRING},
                                 {"len", MSG_TYPE_INT32},
                                 {"data", MSG_TYPE_BINARY}};

// The largest answer, 524288 bytes, that the single path query accepts from command 10006.
constexpr int k_stat_out_size = 0x80000;
// The limit on the first text of a two-text walker command, counted after escaping: a text of 5000
// tabs may pass as typed and still be refused once each tab takes more than one byte.
constexpr size_t k_escaped_max = 8191;

// The caller passes its own __LINE__ and __func__, so the record points at the check that failed
// and not at this helper.
void invalid(zvsd_cli_ctx *s, int line, const char *func)
{
    errp_set(s->errp, k_src, line, func, -2, "Invalid parameter.");
}

const char *nz(const char *t) { return t ? t : ""; }

// Request 41 (no flag) or 45 (with the flag): the new remote fd.
int cli_opendir_imp(zvsd_cli_ctx *s, int code, const char *path, const char *pattern, int flag, uint64_t *fd)
{
    if (cli_req_begin(s))
        return 5;
    // A missing pattern travels as an empty text, so the field is present in both requests; the
    // flag field goes out with request 45 alone.
    if (msg_add_string(&s->send_buf, "path", path) < 0 || msg_add_string(&s->send_buf, "pattern", nz(pattern)) < 0 ||
        (code == 45 && msg_add_u32(&s->send_buf, "flag", uint32_t(flag)) < 0))
        return 5;
    // The slots follow the order of k_pol_fd: 0 is errno, 1 is errno_str and 2 is the fd read
    // below.
    const msg_attr *tb[3] = {};
    int st = zvsd_cli_exchange(s, code, k_pol_fd, 3, tb);
    if (st == 2)
        SDCLI_ERR("[%s] error: parse data\n", path);
    // On any failure *fd keeps its old value, so callers must look at the status first.
    if (!st)
        *fd = msg_get_u64(tb[2]);
    return st;
}

// One request 42 or 44: the reply's listing text unpacked into the
// directory's buffer (capacity block size) with a NUL after it.
int cli_readdir(zvsd_cli_ctx *s, zvsd_cli_dir *dir)
{
    if (cli_req_begin(s))
        return 5;
    if (msg_add_u64(&s->send_buf, "fd", dir->fd) < 0 || msg_add_u32(&s->send_buf, "len", uint32_t(s->block_size)) < 0)
        return 5;
    const msg_attr *tb[4] = {};
    // Request 44 returns lines in the full form and 42 in the short one. zvsd_cli_readdir picks
    // the parser's form by the same is_153, so the two choices must change together.
    int st = zvsd_cli_exchange(s, s->is_153 ? 44 : 42, k_pol_list, 4, tb);
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    else if (st == 4)
        SDCLI_VERB("ctx->last_error=%d\n", s->last_srv_errno);
    else if (st)
        SDCLI_DBG("client_recv_response ret=%d\n", st);
    if (st)
        return st;
    int dlen = msg_data_len(tb[3]);
    // An empty data field skips the unpacker and gives an empty text. That is not the end of a
    // listing, which is an empty line: zvsd_cli_readdir finds no "\n" in it and reports a data
    // error.
    int n = dlen == 0 ? 0 : sdcomp_unpack(&s->codec, msg_data(tb[3]), dlen, dir->text, s->block_size);
    if (n < 0 || n > s->block_size) {
        SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", dlen, s->block_size, n);
        return cli_status(s, 7, "reply to request %d: a listing that does not unpack into %d bytes", s->last_code,
                          s->block_size);
    }
    // n may equal the block size, so this write needs the one extra byte that zvsd_cli_readdir
    // allocates.
    dir->text[n] = 0;
    dir->text_len = n;
    return 0;
}

// Request 8 with a text input sent with its NUL (NULL: no input); the
// output, up to olen bytes, into out and NUL-terminated when there is room.
// The output length or -1.
int cmd8(void *h, int cmd, const char *in, char *out, int olen)
{
    int n = 0;
    // The length -1 stands for a text that is sent with its NUL, while 0 goes with a NULL input.
    // An empty text and no input are therefore different requests.
    if (zvsd_cli_fd_ioctl(h, cmd, in, in ? -1 : 0, out, out ? olen : 0, &n) < 0)
        return -1;
    // With n equal to olen the output fills the buffer and gets no NUL, so a caller must rely on
    // the returned length and not on strlen.
    if (out && n < olen)
        out[n] = 0;
    return n;
}

// Formats in two passes: the first measures, the second writes into a string of just that size.
// "%s\t%x" with "/a" and 16 measures 5, gets 6 bytes for the NUL that vsnprintf adds, and is cut
// back to the 5 of "/a\t10". False means that vsnprintf failed.
[[gnu::format(printf, 2, 3)]] bool text_printf(std::string *out, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken before it.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    bool ok = n >= 0;
    if (ok) {
        out->assign(size_t(n) + 1, '\0');
        vsnprintf(out->data(), size_t(n) + 1, fmt, ap2);
        out->resize(size_t(n));
    }
    va_end(ap2);
    return ok;
}

// A tab-escaped copy of text (NULL: empty), owned by the guard.
struct escaped {
    char *p;
    // p is NULL when the allocation fails; users test it before formatting. Copying is deleted
    // because two guards with one p would free it twice.
    explicit escaped(const char *text) : p(str_escape_tab_alloc(nz(text))) {}
    ~escaped() { os_free(p); }
    escaped(const escaped &) = delete;
    escaped &operator=(const escaped &) = delete;
};

}  // namespace

// --- listing lines --------------------------------------------------------

namespace {

// The number fields of a listing line in their order: the short form has
// the first 8, the full form all 17; the two texts follow.
struct num_field {
    // Used in the refusal text, to name the field that did not parse.
    const char *name;
    // Exactly one of the two member pointers is set in each row. It selects both the place to
    // store the number and its upper limit, 32 or 64 bits.
    uint32_t zvsd_stat::*n32;
    uint64_t zvsd_stat::*n64;
};
// The row order is the wire order, so a row moved here reads a number into the wrong member. New
// rows must also keep the short form's fields in front.
constexpr num_field k_num_fields[] = {
    {"type", &zvsd_stat::type, nullptr},
    {"attrib_mode", &zvsd_stat::attrib_mode, nullptr},
    {"uid", &zvsd_stat::uid, nullptr},
    {"gid", &zvsd_stat::gid, nullptr},
    {"time_access", nullptr, &zvsd_stat::time_access},
    {"time_write", nullptr, &zvsd_stat::time_write},
    {"time_create", nullptr, &zvsd_stat::time_create},
    {"len", nullptr, &zvsd_stat::len},
    {"time_access_ns", &zvsd_stat::time_access_ns, nullptr},
    {"time_write_ns", &zvsd_stat::time_write_ns, nullptr},
    {"time_create_ns", &zvsd_stat::time_create_ns, nullptr},
    {"st_nlink", nullptr, &zvsd_stat::st_nlink},
    {"st_dev", nullptr, &zvsd_stat::st_dev},
    {"st_rdev", nullptr, &zvsd_stat::st_rdev},
    {"st_ino", nullptr, &zvsd_stat::st_ino},
    {"st_blksize", nullptr, &zvsd_stat::st_blksize},
    {"st_blocks", nullptr, &zvsd_stat::st_blocks},
};
constexpr int k_short_nums = 8;

}  // namespace

// Splits the line at its tabs, checks the field count, then converts the numbers and copies the
// two texts. A full line has 17 + 2 = 19 fields, a short one 8 + 2 = 10. A refused line leaves
// *out zeroed, never half filled, and its reason in why.
bool cli_parse_listing_line(std::string_view line, bool full, zvsd_dirent *out, char *why, size_t why_size)
{
    // The zeroes also supply the NUL after each text, since the copies at the end bring none, and
    // leave 0 in the members that the short form lacks.
    memset(out, 0, sizeof(*out));
    const int nums = full ? int(std::size(k_num_fields)) : k_short_nums;
    std::string_view f[std::size(k_num_fields) + 2];
    int n = 0;
    for (;;) {
        size_t tab = line.find('\t');
        // Fields past the expected number are counted but not stored. This keeps the writes inside
        // f and still lets the refusal give the true count.
        if (n < nums + 2)
            f[n] = line.substr(0, tab);
        n++;
        // The field without a tab after it is the last one. An empty line thus counts as one empty
        // field, and a tab at the end adds an empty field.
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
    if (n != nums + 2) {
        snprintf(why, why_size, "%d fields where %d belong", n, nums + 2);
        return false;
    }
    for (int i = 0; i < nums; i++) {
        const num_field &d = k_num_fields[i];
        uint64_t v = 0;
        // The limit makes a number too large for its member fail here: 4294967296 in "uid" is
        // refused and does not wrap to 0.
        if (!cli_parse_u64(f[i], 10, d.n32 ? UINT32_MAX : UINT64_MAX, &v)) {
            snprintf(why, why_size, "field %d (%s) is not a decimal number of %d bits", i + 1, d.name,
                     d.n32 ? 32 : 64);
            memset(out, 0, sizeof(*out));
            return false;
        }
        if (d.n32)
            out->st.*d.n32 = uint32_t(v);
        else
            out->st.*d.n64 = v;
    }
    // the first text is the name, the second its path: refused when longer
    // than their fields, never cut
    const std::string_view name = f[nums], path = f[nums + 1];
    // A text as long as its array is refused as well, because one byte must stay for the NUL.
    if (name.size() >= sizeof(out->text1) || path.size() >= sizeof(out->text2)) {
        const bool first = name.size() >= sizeof(out->text1);
        // Field numbers count from 1: in a full line the name is field 18 and its path field 19.
        // If both are too long, the name is reported.
        snprintf(why, why_size, "field %d of %zu bytes is longer than %zu", nums + (first ? 1 : 2),
                 first ? name.size() : path.size(), (first ? sizeof(out->text1) : sizeof(out->text2)) - 1);
        memset(out, 0, sizeof(*out));
        return false;
    }
    memcpy(out->text1, name.data(), name.size());
    memcpy(out->text2, path.data(), path.size());
    return true;
}

namespace {

// A listing line that does not parse: the error record names it (its
// place in the listing or its path, its start) and the reason.
void line_refused(zvsd_cli_ctx *s, const char *which, const char *line, const char *why)
{
    // Callers cut the line with a NUL before this point. The record shows at most its first 120
    // bytes.
    SDCLI_ERR("parse data error\n");
    errp_set(s->errp, k_src, __LINE__, __func__, -466, "listing line %s refused, %s: [%.120s]", which, why, line);
}

}  // namespace

// --- directories ----------------------------------------------------------

int cli_opendir(zvsd_cli_ctx *s, const char *path, const char *pattern, uint64_t *fd)
{
    return cli_opendir_imp(s, 41, path, pattern, 0, fd);
}

int cli_opendir2(zvsd_cli_ctx *s, const char *path, const char *pattern, int flag, uint64_t *fd)
{
    return cli_opendir_imp(s, 45, path, pattern, flag, fd);
}

int cli_closedir(zvsd_cli_ctx *s, uint64_t fd) { return cli_fd_only(s, 43, fd); }

// Frees local memory alone. It neither closes the remote fd nor takes the directory out of
// s->dirs, so both must be done before it.
void cli_free_dir_ctx(zvsd_cli_dir *dctx)
{
    PL_ASSERT_IMP(SDCLI_LOG_TAG, dctx != nullptr, "expr[%s]: assert failed\n", "dctx!=NULL");
    os_free(dctx->text);
    os_free(dctx);
}

// Checks the arguments, builds the local directory, opens the remote one and puts it on the
// session's list. The result belongs to the caller until zvsd_cli_closedir. NULL means failure,
// with nothing kept locally.
zvsd_cli_dir *zvsd_cli_opendir(void *handle, const char *path, const char *pattern, int flag)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return nullptr;
    if (!path) {
        invalid(s, __LINE__, __func__);
        return nullptr;
    }
    // A flag that an older server cannot be told is refused, not dropped; flag 0 loses nothing, as
    // request 41 then says the same.
    if (flag != 0 && !s->is_185) {
        zvsd_cli_set_last_error(s, ZVSD_ST_UNSUPPORTED);
        return nullptr;
    }
    zvsd_cli_dir *d = static_cast<zvsd_cli_dir *>(os_malloc0(sizeof(zvsd_cli_dir)));
    if (!d) {
        zvsd_cli_set_last_error(s, ZVSD_ST_MEMORY);
        return nullptr;
    }
    d->kind = ZVSD_KIND_DIR;
    d->session = s;
    // A cursor below 0 means that no unread listing text is held, so the first read asks the
    // server. The 0 from os_malloc0 would mean text waiting at the start of the buffer.
    d->cursor = -1;
    int st = s->is_185 ? cli_opendir2(s, path, pattern, flag, &d->fd) : cli_opendir(s, path, pattern, &d->fd);
    if (!st && ptr_vector_mt_push_back(&s->dirs, d) < 0)
        st = ZVSD_ST_MEMORY;
    zvsd_cli_set_last_error(s, st);
    if (st) {
        cli_free_dir_ctx(d);
        return nullptr;
    }
    return d;
}

zvsd_cli_dir *zvsd_cli_opendir1(void *handle, const char *path) { return zvsd_cli_opendir(handle, path, nullptr, 0); }

// Serves one line per call from the held text and sends a request only when that text is used up.
// The entry lies inside the directory, so the next call overwrites it and zvsd_cli_closedir frees
// it. NULL means either the end, with last error 0, or a failure.
zvsd_dirent *zvsd_cli_readdir(zvsd_cli_dir *dir)
{
    if (!dir)
        return nullptr;
    zvsd_cli_ctx *s = dir->session;
    // The buffer is made at the first read and kept for later ones; a directory opened but never
    // read does not need it.
    if (!dir->text) {
        dir->text = static_cast<uint8_t *>(os_malloc(size_t(s->block_size) + 1));
        if (!dir->text) {
            zvsd_cli_set_last_error(s, ZVSD_ST_MEMORY);
            return nullptr;
        }
        dir->text[0] = 0;
        dir->text_len = 0;
    }
    if (dir->cursor < 0) {
        int st = cli_readdir(s, dir);
        if (st) {
            zvsd_cli_set_last_error(s, st);
            // the reply stream can no longer be trusted
            net_close(&s->net);
            return nullptr;
        }
        dir->cursor = 0;
    }
    char *text = reinterpret_cast<char *>(dir->text);
    char *line = text + dir->cursor;
    // The search stops at a NUL inside the text or at the end of what was received, whichever
    // comes first, so bytes left from an earlier, longer reply are not taken for lines.
    size_t rest = strnlen(line, size_t(dir->text_len - dir->cursor));
    char *nl = static_cast<char *>(memchr(line, '\n', rest));
    if (!nl) {
        SDCLI_ERR("error: info=[%s]\n", line);
        zvsd_cli_set_last_error(s, ZVSD_ST_DATA);
        return nullptr;
    }
    // The cursor stays on the empty line, so further calls report the end again without a request,
    // until zvsd_cli_seekdir resets it.
    if (nl == line) {
        zvsd_cli_set_last_error(s, 0);
        return nullptr;
    }
    *nl = 0;
    int next = int(nl + 1 - text);
    // A NUL right after the line means that this reply is used up, and the next call fetches more.
    // For "a\nb\n" the first call moves the cursor to 2; the second finds the NUL at 4 and sets
    // -1. The index is at most text_len, where cli_readdir put a NUL.
    dir->cursor = text[next] == 0 ? -1 : next;
    char why[128];
    // The cursor has already moved past the line, so a refused one is not parsed again by the next
    // call. It is not added to count.
    if (!cli_parse_listing_line(line, s->is_153, &dir->entry, why, sizeof(why))) {
        char which[32];
        // Places count from 1: after four delivered lines a refused line is reported as 5.
        snprintf(which, sizeof(which), "%llu", (unsigned long long)dir->count + 1);
        line_refused(s, which, line, why);
        return nullptr;
    }
    dir->count++;
    zvsd_cli_set_last_error(s, 0);
    return &dir->entry;
}

// The directory is gone after this call whatever it returns; a failed remote close shows in the
// result alone.
int zvsd_cli_closedir(zvsd_cli_dir *dir)
{
    if (!dir)
        return -1;
    zvsd_cli_ctx *s = dir->session;
    int r = 0;
    // A failed read closes the connection, and a remote close cannot be sent without one. In that
    // case the local side is still released and the result is 0.
    if (s->net.handle)
        r = cli_finish(s, cli_closedir(s, dir->fd));
    // It leaves the session's list before it is freed, or the list would hold a dead pointer.
    ptr_vector_mt_remove(&s->dirs, dir);
    cli_free_dir_ctx(dir);
    return r;
}

// Counts the lines delivered so far, starting from the position last set by zvsd_cli_seekdir. A
// NULL directory gives 0, the same as one not yet read.
uint64_t zvsd_cli_telldir(zvsd_cli_dir *dir) { return dir ? dir->count : 0; }

int zvsd_cli_seekdir(zvsd_cli_dir *dir, uint64_t position)
{
    if (!dir)
        return -1;
    char t[32];
    snprintf(t, sizeof(t), "%llu", (unsigned long long)position);
    // The server moves first. If it refuses, the count and the unread text stay as they were and
    // reading can go on from the old place.
    if (cmd8(dir, 10050, t, nullptr, 0) < 0)
        return -1;
    dir->count = position;
    // Drops the unread lines of the old position, so the next read asks the server again.
    dir->cursor = -1;
    return 0;
}

// Sends the escaped path and the flags in hexadecimal: "/a" with 16 goes out as "/a\t10". The
// answer is one line in the full form whatever the session's version, cut at its first "\n" if
// there is one.
int zvsd_cli_stat_10006(void *handle, const char *path, uint32_t flags, zvsd_dirent *out)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    if (!path || !out) {
        invalid(s, __LINE__, __func__);
        return -1;
    }
    escaped p(path);
    std::string in;
    if (!p.p || !text_printf(&in, "%s\t%x", p.p, flags))
        return cli_finish(s, ZVSD_ST_MEMORY);
    const void *ans = nullptr;
    int n = 0;
    if (zvsd_cli_fd_ioctl_ref(handle, 10006, in.c_str(), -1, &ans, k_stat_out_size, &n) < 0)
        return -1;
    // the line is parsed from a terminated copy of the bytes received
    char *line = static_cast<char *>(os_malloc(size_t(n) + 1));
    if (!line)
        return cli_finish(s, ZVSD_ST_MEMORY);
    if (n > 0)
        memcpy(line, ans, size_t(n));
    // Also makes an empty answer a valid empty text, which the parser then refuses for its field
    // count.
    line[n] = 0;
    char *nl = strchr(line, '\n');
    if (nl)
        *nl = 0;
    char why[128];
    bool ok = cli_parse_listing_line(line, true, out, why, sizeof(why));
    // Must come before os_free, as the record quotes the line.
    if (!ok)
        line_refused(s, "of the path", line, why);
    os_free(line);
    return ok ? cli_finish(s, 0) : -1;
}

// --- remote directory walker ---------------------------------------------------

int zvsd_cli_rdir_open(void *handle, const char *path, const zvsd_rdir_args *args)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    if (!cli_ver_gate(s, "1.8.5"))
        return -1;
    zvsd_rdir_args a{};
    if (args)
        a = *args;
    escaped p(path), t0(a.text[0]), t1(a.text[1]), t2(a.text[2]), t3(a.text[3]), t4(a.text[4]);
    std::string in;
    if (!p.p || !t0.p || !t1.p || !t2.p || !t3.p || !t4.p ||
        !text_printf(&in, "%s\t%x\t%d\t%s\t%s\t%s\t%s\t%s", p.p, a.num1, a.num2, t0.p, t1.p, t2.p, t3.p, t4.p))
        return cli_finish(s, ZVSD_ST_MEMORY);
    return cmd8(handle, 10120, in.c_str(), nullptr, 0) < 0 ? -1 : 0;
}

int zvsd_cli_rdir_10121(void *handle) { return cmd8(handle, 10121, nullptr, nullptr, 0) < 0 ? -1 : 0; }

// NULL is sent as an empty text, so this command always has an input, unlike 10121.
int zvsd_cli_rdir_10122(void *handle, const char *text)
{
    return cmd8(handle, 10122, nz(text), nullptr, 0) < 0 ? -1 : 0;
}

// Returns the output's length, not 0, or -1 on failure.
int zvsd_cli_rdir_10123(void *handle, char *buf, int size) { return cmd8(handle, 10123, nullptr, buf, size); }

// The first three numbers go as signed decimals and the other four as unsigned hexadecimal: {1,
// -2, 3, 16, -1, 0, 255} becomes "1\t-2\t3\t10\tffffffff\t0\tff". The longest such text is 71
// bytes, well within the buffer.
int zvsd_cli_rdir_10130(void *handle, const int32_t rec[7])
{
    char t[128];
    snprintf(t, sizeof(t), "%d\t%d\t%d\t%x\t%x\t%x\t%x", rec[0], rec[1], rec[2], uint32_t(rec[3]), uint32_t(rec[4]),
             uint32_t(rec[5]), uint32_t(rec[6]));
    return cmd8(handle, 10130, t, nullptr, 0) < 0 ? -1 : 0;
}

int zvsd_cli_rdir_10131(void *handle) { return cmd8(handle, 10131, nullptr, nullptr, 0) < 0 ? -1 : 0; }

int zvsd_cli_rdir_10132(void *handle, char *buf, int size, const char *text)
{
    return cmd8(handle, 10132, nz(text), buf, size);
}

// A missing text shapes the input: "a\tb" with both, "a" alone when b is NULL, and "\tb" when a is
// NULL, where the leading tab keeps b in second place.
int zvsd_cli_rdir_send2(void *handle, int cmd, const char *a, const char *b)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    escaped eb(b);
    if (!eb.p)
        return cli_finish(s, ZVSD_ST_MEMORY);
    std::string in;
    bool ok;
    if (a) {
        escaped ea(a);
        if (!ea.p)
            return cli_finish(s, ZVSD_ST_MEMORY);
        // a longer text is refused rather than cut
        if (strlen(ea.p) > k_escaped_max) {
            invalid(s, __LINE__, __func__);
            return -1;
        }
        ok = b ? text_printf(&in, "%s\t%s", ea.p, eb.p) : text_printf(&in, "%s", ea.p);
    } else {
        ok = text_printf(&in, "\t%s", eb.p);
    }
    if (!ok)
        return cli_finish(s, ZVSD_ST_MEMORY);
    return cmd8(handle, cmd, in.c_str(), nullptr, 0) < 0 ? -1 : 0;
}

int zvsd_cli_rdir_10133(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10133, a, b); }
int zvsd_cli_rdir_10134(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10134, a, b); }
int zvsd_cli_rdir_10135(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10135, a, b); }
int zvsd_cli_rdir_10136(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10136, a, b); }
// Passes "" and not NULL as the second text, so the input ends with a tab: "a\t" and not "a".
int zvsd_cli_rdir_10138(void *handle, const char *a) { return zvsd_cli_rdir_send2(handle, 10138, a, ""); }
int zvsd_cli_rdir_10140(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10140, a, b); }
int zvsd_cli_rdir_10141(void *handle, const char *a, const char *b) { return zvsd_cli_rdir_send2(handle, 10141, a, b); }

// Fails at once, without looking at the handle or setting an error.
int zvsd_cli_rdir_stub(void *) { return -1; }
