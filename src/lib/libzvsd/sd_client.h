// Client of the remote file service: the frame and the exchange of one
// request and its reply, the session (login, pack codec, server version,
// transfer block size), remote files and the control commands.
//
// Every object handed out begins with its kind (0 session, 1 file, 2
// directory); operations that need a session accept any of them.  A session
// and its handles are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libzvsd/msg_codec.h"
#include "roreri/basic/ptr_vector_mt.h"
#include "roreri/comm/verr.h"

struct net_abort;
struct os_file_info;

#define ZVSD_KIND_CTX 0
#define ZVSD_KIND_FILE 1
#define ZVSD_KIND_DIR 2

#define ZVSD_PORT 6688
#define ZVSD_SSL_PORT 6686

// Transport statuses of the request functions.
enum zvsd_status : int {
    ZVSD_ST_OK = 0,
    ZVSD_ST_NET = 1,
    ZVSD_ST_DATA = 2,
    ZVSD_ST_TIMEOUT = 3,
    ZVSD_ST_SRV = 4,
    ZVSD_ST_MEMORY = 5,
    ZVSD_ST_STOP = 6,
    ZVSD_ST_UNPACK = 7,
    ZVSD_ST_LEN = 8,
    ZVSD_ST_EMPTY_LIST = 9,
    ZVSD_ST_UNSUPPORTED = 10,
    ZVSD_ST_STEP = 11,  // a reply that does not answer the request sent
};

#define ZVSD_E_UPGRADE_TEXT "not supported, please upgrade zvsd to the latest version"

// Repair commands of request 8.
#define ZVSD_IOCTL2_CTX_ENABLE 101
#define ZVSD_IOCTL2_GET_CTX_ADDR 102
#define ZVSD_IOCTL2_GET_LAST_CMD_IDX 103
#define ZVSD_IOCTL2_ATTACH_CTX 104
#define ZVSD_IOCTL2_ATTACH_CTX_REPLY 105
#define ZVSD_IOCTL2_CTX_RUN_STATUS 106
#define ZVSD_IOCTL2_CTX_REQ_STOP 107

// The session.
struct zvsd_cli_ctx {
    int32_t kind;  // 0
    net_ctx net;
    uint8_t srv_proto_ver;  // byte 2 of the first reply head
    char lkey[41];
    char url[8192];  // used for every (re)connection; never logged
    char log_file[4096];
    char *host;
    int32_t port;
    int32_t read_timeout_ms;
    int32_t write_timeout_ms;
    pl_err *errp;
    char *user;
    char *password;
    int32_t os_type;
    int32_t last_srv_errno;
    char last_srv_error[4096];
    int32_t written;
    msg_buf send_buf;
    uint8_t *recv_buf;
    int32_t recv_cap;
    int32_t block_size;
    zcomp codec;
    char srv_ver[32];
    uint8_t is_182, is_153, is_164, is_185;
    uint8_t windows;
    uint8_t in_repair, repair_failed;
    int32_t last_code;
    uint64_t cmd_send_count;
    uint64_t ctx_id;
    ptr_vector_mt files;
    ptr_vector_mt dirs;
    int32_t state;  // 0 normal, 2 dry
    uint8_t repair_enabled;
    // The request code the awaited reply must carry in its head: the code
    // last sent, or the replayed request's after a repair's attach.
    int32_t reply_code;
    // A reply did not answer its request (status 11): the channel was
    // closed and every later request of the session fails with the cause.
    uint8_t out_of_step;
    // What went wrong with the last status 7 or 11, for the error record.
    char status_text[128];
};

// A remote file.
struct zvsd_cli_file {
    int32_t kind;  // 1
    zvsd_cli_ctx *session;
    char *path;
    int32_t mode;
    uint64_t fd;
    uint64_t pos;
    uint8_t rt_pending;
    uint8_t wt_pending;
};

// --- Frame and exchange ---------------------------------------------------
int zvsd_send_request(zvsd_cli_ctx *s, int code, const void *msg, int len);
int zvsd_recv_request_len(zvsd_cli_ctx *s, int *out);
// The 8-byte head of a reply and its padded root length: a status; 11
// (the session then ends) when its request code is not the awaited one.
int zvsd_recv_head(zvsd_cli_ctx *s, uint8_t head[8], int *padded);
// After a complete reply to request code: 0, or 11 (the session then ends)
// when further reply bytes already wait on the channel, which no request
// asked for.
int zvsd_check_quiet(zvsd_cli_ctx *s, int code);
// Receives a reply whose last attribute is the binary "data": its value
// (at most cap bytes) goes straight to dst and *direct = its length; the
// rest of the reply stays in the receive buffer without it (*out its
// padded length).  Any other layout is received whole (*direct = -1).
int zvsd_recv_data_direct(zvsd_cli_ctx *s, void *dst, int cap, int *out, int *direct);
int client_recv_response(zvsd_cli_ctx *s, int *out);
// Parses a reply's root value by policy: 0, or -1 when errno or errno_str
// is missing, or errno is 0 and another field is missing.
int cli_blobmsg_parse(const msg_policy *policy, int n, const msg_attr **table, const void *value, int len);
const char *zvsd_status_str(int status);
void zvsd_cli_set_last_error(zvsd_cli_ctx *s, int status);
int client_fix_last_error(zvsd_cli_ctx *s, int *out);
int zvsd_cli_fix_enable(zvsd_cli_ctx *s);
int zvsd_cli_fix_disable(zvsd_cli_ctx *s);
int zvsd_cli_set_state(zvsd_cli_ctx *s, int state);
int zvsd_cli_cancel(void *handle);
// Sends the request built in the session's send buffer and parses its
// reply by policy into table (n entries): the request family's status.
int zvsd_cli_exchange(zvsd_cli_ctx *s, int code, const msg_policy *policy, int n, const msg_attr **table);
int zvsd_cli_send_built(zvsd_cli_ctx *s, int code);
// Parses the reply of padded length L in the receive buffer: 0, 2 or 4.
int zvsd_cli_parse_reply(zvsd_cli_ctx *s, int L, const msg_policy *policy, int n, const msg_attr **table);

// --- Library and session --------------------------------------------------
int zvsd_cli_init();
void zvsd_cli_lib_exit();
zvsd_cli_ctx *zvsd_cli_connect3_imp(const char *url, net_abort *abort, int login, char *work, pl_err *errp);
zvsd_cli_ctx *zvsd_cli_connect3(const char *url, net_abort *abort, int login, pl_err *errp);
zvsd_cli_ctx *zvsd_cli_connect(const char *url, net_abort *abort, pl_err *errp);
zvsd_cli_ctx *zvsd_cli_connect1(const char *url, pl_err *errp);
zvsd_cli_ctx *zvsd_cli_connect0(const char *url, pl_err *errp);
int zvsd_cli_exit_imp(zvsd_cli_ctx *s, int logout);
int zvsd_cli_exit(zvsd_cli_ctx *s);
int zvsd_cli_exit_quiet(zvsd_cli_ctx *s);
void zvsd_cli_free(zvsd_cli_ctx *s);
int zvsd_cli_reconnect(zvsd_cli_ctx *s);
int zvsd_cli_login(zvsd_cli_ctx *s, const char *user, const char *password);
int zvsd_cli_ping(zvsd_cli_ctx *s);
zvsd_cli_ctx *cli_get_ctx(void *handle, uint64_t *fd);
const char *zvsd_cli_errstr(void *handle);
int zvsd_cli_errno(void *handle);
int zvsd_cli_set_last_errno(void *handle, int code);
void zvsd_cli_get_error(void *handle, pl_err *out);
int zvsd_cli_os_type(zvsd_cli_ctx *s, int *out);
const char *zvsd_cli_log_path(zvsd_cli_ctx *s);
int zvsd_cli_is_ver_1_8_2(void *handle);
int zvsd_cli_is_windows(zvsd_cli_ctx *s);
int zvsd_cli_pack_type(void *handle);
void zvsd_cli_clear_abort(zvsd_cli_ctx *s);
int zvsd_cli_info(zvsd_cli_ctx *s, char *buf, size_t size);

// --- Remote files ---------------------------------------------------------
zvsd_cli_file *zvsd_cli_open(zvsd_cli_ctx *s, const char *path, int mode);
int zvsd_cli_close(zvsd_cli_file *f);
int64_t zvsd_cli_pread(zvsd_cli_file *f, void *buf, int64_t len, uint64_t offset);
int64_t zvsd_cli_preadz(zvsd_cli_file *f, void *buf, int32_t len, uint32_t *packed_len, uint64_t offset);
int64_t zvsd_cli_pwrite(zvsd_cli_file *f, const void *buf, int64_t len, uint64_t offset);
int64_t zvsd_cli_pwritez(zvsd_cli_file *f, const void *buf, int32_t plain_len, int32_t packed_len, uint64_t offset);
int zvsd_cli_flush(zvsd_cli_file *f);
int64_t zvsd_cli_seek(zvsd_cli_file *f, int64_t offset, int whence);
int zvsd_cli_set_size(zvsd_cli_file *f, uint64_t len);
int64_t zvsd_cli_get_size(void *handle);
int64_t zvsd_cli_get_offset(void *handle);
int zvsd_cli_set_fd_read_timeout(zvsd_cli_file *f, int ms);
int zvsd_cli_set_fd_write_timeout(zvsd_cli_file *f, int ms);

// --- Control requests -----------------------------------------------------
// Request 20 (no output); len -1: strlen(data) + 1.
int cli_file_ioctl(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len);
// Request 8: up to olen output bytes into out (when not NULL), *out_len.
int cli_ioctl_out_copy(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, void *out, int olen,
                       int *out_len);
// The same with the output left in the session's receive buffer: *out
// points at it (up to olen bytes, valid until the next request).
int cli_ioctl_out_ref(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, const void **out, int olen,
                      int *out_len);
// Sends the request 8 built in the send buffer and takes its output (copied
// into out, and pointed at by *ref when ref is given).
// *whole (when given) is the output's length as the server sent it.
int cli_ioctl_out_run(zvsd_cli_ctx *s, int cmd, void *out, int olen, int *out_len, const void **ref = nullptr,
                      int *whole = nullptr);
int zvsd_cli_fd_ioctl(void *handle, int cmd, const void *data, int len, void *out, int olen, int *out_len);
int zvsd_cli_fd_ioctl_ref(void *handle, int cmd, const void *data, int len, const void **out, int olen,
                          int *out_len);
// Codes: 0 handle information into an os_file_info; 1 the class of the
// last server error (i32, no request); 2 stat by handle into a zvsd_stat;
// 6 set times from a zvsd_times; 7 range operation of a zvsd_range; 3-5
// and >= 8 request 20.
int zvsd_cli_ioctl(void *handle, int code, void *arg, int arg_len);
int zvsd_cli_hash_init(zvsd_cli_file *f, uint32_t kinds, uint32_t block_size, int use_pool, const char *text);
int zvsd_cli_hash_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size);
int zvsd_cli_hash_get(zvsd_cli_file *f, uint32_t kinds, void *out, uint32_t out_size);
int zvsd_cli_hash_get2(zvsd_cli_file *f, void *out, uint32_t out_size);
int zvsd_cli_hash_algo(zvsd_cli_file *f, uint64_t *kinds);
int zvsd_cli_bcount_init(zvsd_cli_file *f, int mode, uint32_t block_size, int use_pool, const char *text);
int zvsd_cli_bcount_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size);
int zvsd_cli_pwritex_init(zvsd_cli_file *f, uint32_t pattern, uint32_t block_size);
int64_t zvsd_cli_pwritex(zvsd_cli_file *f, uint32_t pattern, uint32_t len, uint64_t offset);
// Chained batches; base_add is added to the batch's base in the request
// message (an overflow gives -2).
int64_t zvsd_cli_chain_pread(zvsd_cli_file *f, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                             uint64_t base_add = 0);
int64_t zvsd_cli_chain_pwrite(zvsd_cli_file *f, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                              uint64_t base_add = 0);
int zvsd_cli_allow_set_readonly(zvsd_cli_ctx *s, int *out);
int zvsd_cli_query_11(void *handle, const char *text);
int zvsd_cli_smart_a(zvsd_cli_ctx *s, const char *dev, char *out, int olen);
int zvsd_cli_smart_t(zvsd_cli_ctx *s, const char *test, const char *dev, char *out, int olen);
int zvsd_cli_smart_x(zvsd_cli_ctx *s, const char *dev, char *out, int olen);

// Numbered commands: request 20 (no output; 0 or -1) and request 8 (with
// output).  h is a session or a file handle.
struct zvsd_cli_times {
    uint64_t atime, wtime, ctime;           // seconds
    uint32_t atime_ns, wtime_ns, ctime_ns;  // their nanoseconds
};
int zvsd_cli_cmd_10013(void *h, const char *text);
int zvsd_cli_cmd_10014(void *h, const char *text);
int zvsd_cli_cmd_10015(void *h, const char *text);
int zvsd_cli_cmd_10042(void *h, const char *text);
int zvsd_cli_cmd_10016(void *h, const char *a, const char *b, uint32_t v);
int zvsd_cli_cmd_10018(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10019(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10020(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10022(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10025(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10026(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10101(void *h, const char *a, uint32_t v);
int zvsd_cli_cmd_10021(void *h, const char *a, uint32_t v, uint64_t w);
// b travels first
int zvsd_cli_cmd_10023(void *h, const char *a, const char *b);
int zvsd_cli_cmd_10024(void *h, const char *a, const char *b);
int zvsd_cli_cmd_10027(void *h, const char *a, uint32_t v, uint32_t w);
int zvsd_cli_cmd_10028(void *h, const char *a, uint32_t v, uint32_t w);
int zvsd_cli_cmd_10029(void *h, const char *path, const zvsd_cli_times *t);
int zvsd_cli_cmd_10030(void *h, const char *path, const zvsd_cli_times *t);
int zvsd_cli_cmd_10035(void *h, const char *a, int64_t v);
int zvsd_cli_cmd_10102(void *h, uint32_t v);
int zvsd_cli_cmd_10103(void *h, uint32_t v, uint32_t w);
int zvsd_cli_cmd_10104(void *h, uint32_t v);
int zvsd_cli_cmd_10200(void *h);
// servers from 1.7.8 (else -1 with -12 in the error record, nothing sent)
int zvsd_cli_rmdir2(void *h, const char *path, int flags);
int zvsd_cli_remove2(void *h, const char *path, int flags);
// Outputs are copied up to olen bytes and NUL-terminated when there is room.
int zvsd_cli_query_10(void *h, char *out, int olen);  // output length or -1
int zvsd_cli_query_12(void *h, const char *a, const char *b, char *out, int olen);
int zvsd_cli_query_10001(void *h, const char *text, uint64_t vals[11]);
int zvsd_cli_query_10002(void *h, const char *text, char *out, int olen);           // output length or -1
int zvsd_cli_query_10003(void *h, const char *a, char *out, int olen);              // output length or -1
int zvsd_cli_query_10004(void *h, const char *a, const char *b, char *out, int olen);  // output length or -1
int zvsd_cli_query_10005(void *h, const char *a, const char *b);
// the output replaces the text in a
int zvsd_cli_query_10007(void *h, char *a, int a_size, const char *b);
int zvsd_cli_query_10008(void *h, const char *a, const char *b, char *out, int olen);
int zvsd_cli_query_10009(void *h, uint32_t v, uint32_t *out);
int zvsd_cli_query_10101(void *h, const char *text, char *out, int olen);
// servers from 1.6.7 (else -1 with -12 in the error record, nothing sent)
int zvsd_cli_vss_mount(void *h, const char *text, char *out, int olen);

// --- Status, times, directories and the other requests --------------------
// The file status filled by the stat replies.  A short reply
// fills type to time_create and zeroes the three nanosecond fields; the
// st_ fields are then left as they were.
struct zvsd_stat {
    uint32_t type;
    uint32_t attrib_mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t len;
    uint64_t time_access;
    uint32_t time_access_ns;
    uint64_t time_write;
    uint32_t time_write_ns;
    uint64_t time_create;
    uint32_t time_create_ns;
    uint64_t st_nlink;
    uint64_t st_dev;
    uint64_t st_rdev;
    uint64_t st_ino;
    uint64_t st_blksize;
    uint64_t st_blocks;
};

// Set-times record (48 bytes).
struct zvsd_times {
    uint64_t time_access;
    uint32_t time_access_ns;
    uint64_t time_write;
    uint32_t time_write_ns;
    uint64_t time_create;
    uint32_t time_create_ns;
};
static_assert(sizeof(zvsd_times) == 48, "zvsd_times is 48 bytes");

// Range-operation record (24 bytes).
struct zvsd_range {
    uint32_t type;
    uint64_t offset;
    uint64_t len;
};
static_assert(sizeof(zvsd_range) == 24, "zvsd_range is 24 bytes");

struct zvsd_vol_info {
    uint32_t flags;
    uint32_t name_len;
    uint64_t avail_bytes;
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_name[16];
    char vol_name[256];
};

// One entry of a directory listing: the status fields, then the line's
// second text field (text2) and its first (text1).
struct zvsd_dirent {
    zvsd_stat st;
    char text2[4096];
    char text1[512];
};

// A remote directory (kind 2).
struct zvsd_cli_dir {
    int32_t kind;  // 2
    zvsd_cli_ctx *session;
    uint64_t fd;
    uint8_t *text;     // listing buffer: block size + 1 bytes, allocated at the first read
    int32_t cursor;    // next line in text; -1: fetch from the server
    int32_t text_len;  // listing bytes received last
    zvsd_dirent entry;  // the entry returned by the last read
    uint64_t count;     // entries returned so far, or the position set by a seek
};

// Input of the file-information commands 10038-10043.  Text form:
// "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u" with kind, hex1, hex2, wide3,
// wide2, wide1, dec1, dec2.
struct zvsd_file_info {
    char *text;  // owned; used by 10040 and 10041 only
    int32_t kind;
    uint32_t hex1;
    uint32_t hex2;
    uint32_t dec1;
    uint32_t dec2;
    uint64_t wide1;
    uint64_t wide2;
    uint64_t wide3;
};

// Set-up record of the remote directory walker (command 10120): two
// numbers and five texts (NULL sent as empty).
struct zvsd_rdir_args {
    uint32_t num1;  // sent as %x
    int32_t num2;   // sent as %d
    const char *text[5];
};

// File status, times and ranges.
int zvsd_cli_stat(void *handle, const char *path, zvsd_stat *out);   // request 7 or 6
int zvsd_cli_stat2(void *handle, const char *path, zvsd_stat *out);  // request 28
int zvsd_cli_fstat(void *handle, zvsd_stat *out);                    // ioctl code 2: request 26 or 21
int zvsd_cli_set_times(void *handle, const zvsd_times *t);           // ioctl code 6: request 27 or 22
int zvsd_cli_range_op(void *handle, uint32_t type, uint64_t offset, uint64_t len);  // ioctl code 7: request 23
int zvsd_cli_lsblk(void *handle, char *buf, int size);                               // request 3
int zvsd_cli_volume_info(void *handle, const char *path, zvsd_vol_info *out);      // request 5
int zvsd_cli_put(void *handle, const char *path, const char *name, const void *data, int len, int flags);  // 9
zvsd_cli_file *zvsd_cli_wopen(void *handle, const char *path, uint32_t desire_access, uint32_t share_mode,
                              const char *sec_attrib, uint32_t creat_disp, uint32_t flag_attrib,
                              uint32_t temp_handle);                                   // request 24
zvsd_cli_file *zvsd_cli_open2(void *handle, const char *path, int flag, int mode);  // request 25

// Directories.
zvsd_cli_dir *zvsd_cli_opendir(void *handle, const char *path, const char *pattern, int flag);  // 45 or 41
zvsd_cli_dir *zvsd_cli_opendir1(void *handle, const char *path);
zvsd_dirent *zvsd_cli_readdir(zvsd_cli_dir *dir);  // 44 or 42
int zvsd_cli_closedir(zvsd_cli_dir *dir);          // 43
uint64_t zvsd_cli_telldir(zvsd_cli_dir *dir);
int zvsd_cli_seekdir(zvsd_cli_dir *dir, uint64_t position);  // command 10050
int zvsd_cli_stat_10006(void *handle, const char *path, uint32_t flags, zvsd_dirent *out);
// Request functions of the directories (statuses).  A directory handle is
// freed with cli_free_dir_ctx, for which NULL is a hard stop.
int cli_opendir(zvsd_cli_ctx *s, const char *path, const char *pattern, uint64_t *fd);             // 41
int cli_opendir2(zvsd_cli_ctx *s, const char *path, const char *pattern, int flag, uint64_t *fd);  // 45
int cli_closedir(zvsd_cli_ctx *s, uint64_t fd);                                                      // 43
void cli_free_dir_ctx(zvsd_cli_dir *dctx);

// File-information commands (request 20).
int zvsd_cli_fileinfo_10038(void *handle, const char *path, const zvsd_file_info *rec);
int zvsd_cli_fileinfo_10039(void *handle, const zvsd_file_info *rec);
int zvsd_cli_fileinfo_10040(void *handle, const char *path, const zvsd_file_info *rec);
// paths: NUL-terminated names ending with an empty name
int zvsd_cli_fileinfo_10041(void *handle, const char *paths, const zvsd_file_info *rec);
int zvsd_cli_fileinfo_10043(zvsd_cli_file *f, const zvsd_file_info *rec);
// Closes the file with command 10043 in place of the plain close.
int zvsd_cli_close_info(zvsd_cli_file *f, const zvsd_file_info *rec);

// Remote directory walker (request 8).
int zvsd_cli_rdir_open(void *handle, const char *path, const zvsd_rdir_args *args);  // 10120, from 1.8.5
int zvsd_cli_rdir_10121(void *handle);
int zvsd_cli_rdir_10122(void *handle, const char *text);
int zvsd_cli_rdir_10123(void *handle, char *buf, int size);  // output length or -1
int zvsd_cli_rdir_10130(void *handle, const int32_t rec[7]);
int zvsd_cli_rdir_10131(void *handle);
int zvsd_cli_rdir_10132(void *handle, char *buf, int size, const char *text);  // output length or -1
int zvsd_cli_rdir_send2(void *handle, int cmd, const char *a, const char *b);
int zvsd_cli_rdir_10133(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_10134(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_10135(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_10136(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_10138(void *handle, const char *a);
int zvsd_cli_rdir_10140(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_10141(void *handle, const char *a, const char *b);
int zvsd_cli_rdir_stub(void *handle);
