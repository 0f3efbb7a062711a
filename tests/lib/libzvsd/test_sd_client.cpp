// The remote file service client: the frame and the receive over a socket
// pair with hand-made replies, then sessions, files, the repair and the
// control requests against the python stand-in and its request log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libzvcli/conf_client.h"
#include "libzvsd/sd_client.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/zvsd_standin.h"

namespace {

// Root of the settings for the whole run: SetUp makes it, write_ini writes into it, TearDown
// removes it. The tests share it, so a test that changes the settings has to put the empty ones
// back before it ends.
std::string g_conf_dir;

// Writes the settings file with conf as the lines of its [conf] section. An empty conf leaves just
// the section head, so the defaults apply. Each line passed in needs its own newline at the end.
void write_ini(const std::string &conf)
{
    test_files::write_file(g_conf_dir + "/zv_client.ini", "[conf]\n" + conf);
}

class sd_env : public testing::Environment {
public:
    void SetUp() override
    {
        // Order matters here: the directory must exist before its name goes into the environment
        // and before write_ini uses it, and the file stands ready before the settings path is set
        // and the client library is initialised.
        g_conf_dir = test_files::temp_dir::make("zv_sd_conf.");
        setenv("ZV_ENV_CONF_DIR", g_conf_dir.c_str(), 1);
        write_ini("");
        zv_conf_set_path(g_conf_dir.c_str());
        zvsd_cli_init();
    }
    void TearDown() override
    {
        if (!test_files::temp_dir::remove_tree(g_conf_dir))
            perror("rm");
    }
};
// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may free it; the
// pointer exists only to make the call happen.
[[maybe_unused]] testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new sd_env);

// --- frame and receive over a socket pair ---------------------------------

// A session whose channel is one end of a socket pair; the test holds the
// other end.
struct wire_session {
    zvsd_cli_ctx *s = nullptr;
    pl_err err{};
    int peer = -1;
    // Builds by hand what a connect would otherwise set up: a TCP type channel, a timeout and the
    // two lists of open handles. If socketpair fails, s stays null and peer stays -1, which is why
    // the first test asserts on s.
    wire_session()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return;
        s = new zvsd_cli_ctx{};
        s->net.type = NET_TCP_TYPE;
        s->net.handle = os_socket_from_fd(sv[0]);
        s->net.timeout_ms = 2000;
        // The client writes its errors into this object's own err, so a wire_session must stay
        // where it was built: in a copy, errp would still point into the old object.
        s->errp = &err;
        // Set before the init call below, which gets the list with the flag already in place.
        s->files.use_lock = 1;
        ptr_vector_mt_init(&s->files);
        ptr_vector_mt_init(&s->dirs);
        peer = sv[1];
    }
    // The responder is joined first, because it reads and writes peer through this object, and
    // because destroying a joinable std::thread ends the process. Only then are the session and
    // the peer's end closed.
    ~wire_session()
    {
        if (responder.joinable())
            responder.join();
        zvsd_cli_exit_quiet(s);
        if (peer >= 0)
            close(peer);
    }
    // Sends everything in one write; a short write fails the test. The replies used here are small
    // enough to wait in the socket buffer, so a test may put them before the client reads. The
    // assertion leaves only this helper, not the calling test.
    void put(const std::vector<uint8_t> &b) { ASSERT_EQ(write(peer, b.data(), b.size()), ssize_t(b.size())); }
    // Reads until n bytes have come, since a stream socket may hand them over in pieces. End of
    // stream or an error stops it early, so a result shorter than n is how callers notice a closed
    // channel.
    std::vector<uint8_t> take(size_t n)
    {
        std::vector<uint8_t> b(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(peer, b.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    // Looks without waiting and without taking the byte, so a later take still gets it. A closed
    // channel gives false too, as recv then returns 0.
    bool peer_has_data()
    {
        uint8_t c;
        return recv(peer, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }
    // One request as it came: its head and message (empty when none came).
    std::vector<uint8_t> take_request()
    {
        // Eight bytes are the 4 byte frame head and the 4 byte head of the root attribute, which
        // is enough to learn how much follows.
        std::vector<uint8_t> head = take(8);
        if (head.size() != 8)
            return {};
        // The low 24 bits of the big-endian root word are its length, which counts the word
        // itself. With 24 there, the body is 24 rounded up to 4, less the 4 already read: 20 more
        // bytes, 28 for the whole request.
        uint32_t raw = uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
        std::vector<uint8_t> body = take(((raw + 3) & ~3u) - 4);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    // Answers the next request with bytes, from a thread of its own (the
    // peer speaks only once it was asked); joined by the destructor.
    void answer(std::vector<uint8_t> bytes)
    {
        // The bytes are captured by copy, as the parameter is gone once answer returns. If the
        // channel closes before a request comes, nothing is written. One answer at a time:
        // assigning over a thread that is still joinable would end the process. The test must then
        // send a request or close the channel, or the join waits on the read.
        responder = std::thread([this, bytes] {
            if (!take_request().empty())
                put(bytes);
        });
    }
    std::thread responder;
    // Lets a test wait for the responder before it looks at the result. Afterwards the thread is
    // no longer joinable, so the destructor skips its own join.
    void join()
    {
        if (responder.joinable())
            responder.join();
    }
};

// A reply message to request code built with the codec: frame head +
// message.
std::vector<uint8_t> reply(std::initializer_list<std::pair<const char *, int32_t>> ints, bool with_errno_str = true,
                           uint8_t proto = 2, uint8_t code = 0)
{
    msg_buf b{};
    msgbuf_init(&b, MSG_TYPE_TABLE);
    bool first = true;
    for (auto &kv : ints) {
        msg_add_u32(&b, kv.first, uint32_t(kv.second));
        // errno_str goes in right after the first number, so the usual reply reads errno,
        // errno_str, then the rest. Passing false leaves it out, which is how the tests build a
        // reply that lacks a required field.
        if (first && with_errno_str)
            msg_add_string(&b, "errno_str", "");
        first = false;
    }
    // The buffer begins with the root attribute, so its padded length is the size of the whole
    // message. The 4 byte frame head is put in front of it and is not counted in that length.
    int len = attr_pad_len(reinterpret_cast<msg_attr *>(b.data));
    std::vector<uint8_t> out = {'Z', 'V', proto, code};
    out.insert(out.end(), b.data, b.data + len);
    msgbuf_free(&b);
    return out;
}

TEST(sd_wire, close_of_fd5_is_28_bytes)
{
    wire_session w;
    ASSERT_NE(w.s, nullptr);
    // The handle is made without an open request. It is zeroed, so the path of two zero bytes is
    // an empty string, and it is put in the session's list as an opened file would be.
    auto *f = static_cast<zvsd_cli_file *>(os_malloc0(sizeof(zvsd_cli_file)));
    f->kind = ZVSD_KIND_FILE;
    f->session = w.s;
    f->fd = 5;
    f->path = static_cast<char *>(os_malloc0(2));
    ptr_vector_mt_push_back(&w.s->files, f);
    std::vector<uint8_t> request;
    // The peer needs its own thread because zvsd_cli_close waits for the reply. The reply carries
    // code 11, the code of the close request, as a reply with another code is refused.
    std::thread peer([&] {
        request = w.take_request();
        w.put(reply({{"errno", 0}}, true, 2, 11));
    });
    EXPECT_EQ(zvsd_cli_close(f), 0);
    // The join also makes the thread's write to request visible here; comparing before it would be
    // a data race.
    peer.join();
    // Frame: Z, V, protocol 1, request 0x0B = 11. Root: type 2, length 0x18 = 24. Field: 0x85 is
    // the named bit 0x80 with type 5, length 0x14 = 20, made of the 4 byte head, a 2 byte name
    // length, "fd", 4 zero bytes and the 8 byte big-endian value 5. 4 + 24 gives 28.
    const std::vector<uint8_t> want = {0x5A, 0x56, 0x01, 0x0B, 0x02, 0x00, 0x00, 0x18, 0x85, 0x00, 0x00, 0x14, 0x00, 0x02,
                                       0x66, 0x64, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(request, want);
    EXPECT_FALSE(w.peer_has_data());
}

// Every row's bytes are in the socket before the receive starts, so no second thread is needed. On
// a failure the length handed in must stay at its -1.
TEST(sd_wire, receive_table)
{
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        // Closes the peer's sending side after the bytes, so the receiver meets the end of the
        // stream instead of waiting. Rows that are refused for their head alone leave it open and
        // must fail with status 2 without waiting for a body.
        bool close_after;
        int status;
        int out_len;
    };
    std::vector<uint8_t> body16(16, 0), body20(20, 0);
    // Frame head with protocol 2 and code 0, then the root word in big-endian order. Its top byte
    // holds the named bit and the type, the rest the length: 0x02000016 is type 2 and 22 bytes,
    // which is padded to 24, so that row sends a body of 20.
    auto head = [](uint8_t a, uint8_t b, uint32_t root) {
        return std::vector<uint8_t>{a, b, 2, 0, uint8_t(root >> 24), uint8_t(root >> 16), uint8_t(root >> 8),
                                    uint8_t(root)};
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const row rows[] = {
        {"bad first magic", cat(head('X', 'V', 0x02000014), body16), false, 2, -1},
        {"bad second magic", cat(head('Z', 'X', 0x02000014), body16), false, 2, -1},
        {"raw 20", cat(head('Z', 'V', 0x02000014), body16), false, 0, 20},
        {"raw 22", cat(head('Z', 'V', 0x02000016), body20), false, 0, 24},
        {"truncated body", cat(head('Z', 'V', 0x02000014), std::vector<uint8_t>(8, 0)), true, 8, -1},
        {"raw below 4", head('Z', 'V', 0x02000002), false, 2, -1},
        {"raw 0", head('Z', 'V', 0x02000000), false, 2, -1},
        {"named root", cat(head('Z', 'V', 0x82000014), body16), false, 2, -1},
        {"array root", cat(head('Z', 'V', 0x01000014), body16), false, 2, -1},
        {"short head", {'Z', 'V', 2}, true, 8, -1},
        {"closed", {}, true, 1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wire_session w;
        // Shorter than the default of the wire session, so a row that runs into the timeout costs
        // half a second at most for each wait.
        w.s->net.timeout_ms = 500;
        if (!r.bytes.empty())
            w.put(r.bytes);
        if (r.close_after)
            shutdown(w.peer, SHUT_WR);
        int out = -1;
        int st = zvsd_recv_request_len(w.s, &out);
        // For a channel closed before a byte came, either status 1 or status 3 is accepted; the
        // other rows must match exactly.
        if (r.status == 1)
            EXPECT_TRUE(st == 1 || st == 3) << st;
        else
            EXPECT_EQ(st, r.status);
        EXPECT_EQ(out, r.out_len);
    }
}

// The server's error is looked at before the other fields. With errno 2 the missing fd does not
// matter and the status is 4; with errno 0 the same gap makes the reply a content error, status 2,
// and so does a missing errno_str.
TEST(sd_wire, reply_policy_and_protocol_byte)
{
    const msg_policy pol[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}, {"fd", MSG_TYPE_INT64}};
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        int status;
    };
    const row rows[] = {
        {"errno set, fields missing", reply({{"errno", 2}}, true, 2, 11), 4},
        {"errno 0, field missing", reply({{"errno", 0}}, true, 2, 11), 2},
        {"no errno_str", reply({{"errno", 0}}, false, 2, 11), 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wire_session w;
        w.answer(r.bytes);
        // The caller prepares send_buf and adds the fields before each exchange; the exchange
        // takes the request code and the policy of the reply. Code 11 is used here since the
        // replies above carry 11.
        msgbuf_init(&w.s->send_buf, MSG_TYPE_TABLE);
        msg_add_u64(&w.s->send_buf, "fd", 1);
        const msg_attr *tb[3];
        EXPECT_EQ(zvsd_cli_exchange(w.s, 11, pol, 3, tb), r.status);
    }
    // Both replies lie in the socket at once, so the first receive must take exactly its own
    // frame. The protocol bytes are 2 and then 1, and the session must still hold 2 after the
    // second.
    wire_session w;
    w.put(reply({{"errno", 0}}, true, 2));
    w.put(reply({{"errno", 0}}, true, 1));
    int out = 0;
    ASSERT_EQ(zvsd_recv_request_len(w.s, &out), 0);
    ASSERT_EQ(zvsd_recv_request_len(w.s, &out), 0);
    EXPECT_EQ(w.s->srv_proto_ver, 2);
}

// In state 2 a request is counted but not written: the call returns status 1, the counter grows by
// one and the peer sees no byte. Status 1 still turns into a negative error code.
TEST(sd_wire, dry_state_counts_and_sends_nothing)
{
    wire_session w;
    zvsd_cli_set_state(w.s, 2);
    uint64_t before = w.s->cmd_send_count;
    EXPECT_EQ(cli_file_ioctl(w.s, 0, 10002, nullptr, 0), 1);
    EXPECT_EQ(w.s->cmd_send_count, before + 1);
    EXPECT_FALSE(w.peer_has_data());
    zvsd_cli_set_last_error(w.s, 1);
    EXPECT_LT(w.err.code, 0);
}

TEST(sd_wire, status_table)
{
    wire_session w;
    struct row {
        int status;
        int code;
        const char *text;
    };
    // Prepared for the rows below: statuses 7 and 11 take their text from status_text, and the
    // unknown status 42 names last_code in its message.
    w.s->last_code = 29;
    strcpy(w.s->status_text, "what went wrong");
    const row rows[] = {
        {2, -466, "read data content error"},
        {8, -466, "read data content error"},
        {3, -40, "read data timeout"},
        {5, -8, "memory allocation failed"},
        {6, -1, "stopped by the user"},
        {7, -1, "what went wrong"},
        {9, -1, "an empty list of paths: nothing was sent"},
        {11, -466, "what went wrong"},
        {42, -1, "request 29 failed with status 42"},
        {0, 0, ""},
    };
    // One session serves all rows, so each call has to overwrite the error of the row before.
    // Status 0 comes last on purpose of the check: it must clear the code and the text that 42
    // left behind.
    for (const row &r : rows) {
        zvsd_cli_set_last_error(w.s, r.status);
        EXPECT_EQ(w.err.code, r.code) << r.status;
        EXPECT_STREQ(w.err.msg, r.text) << r.status;
    }
    // Status 4 stands for an error the server reported, so its own number and text are passed on
    // unchanged: 13 and "denied".
    w.s->last_srv_errno = 13;
    strcpy(w.s->last_srv_error, "denied");
    zvsd_cli_set_last_error(w.s, 4);
    EXPECT_EQ(w.err.code, 13);
    EXPECT_STREQ(w.err.msg, "denied");
    zvsd_cli_set_last_error(w.s, 10);
    EXPECT_EQ(w.err.code, -37);
}

// A file handle of a wire session (freed with the session).
zvsd_cli_file *wire_file(wire_session &w, uint64_t fd)
{
    // Zeroed memory, so fields not set here, such as pos, start at 0. Pushing the handle into the
    // list hands it to the session; a test must not free it.
    auto *f = static_cast<zvsd_cli_file *>(os_malloc0(sizeof(zvsd_cli_file)));
    f->kind = ZVSD_KIND_FILE;
    f->session = w.s;
    f->fd = fd;
    f->path = static_cast<char *>(os_malloc0(2));
    ptr_vector_mt_push_back(&w.s->files, f);
    return f;
}

TEST(sd_wire, a_reply_answers_the_request_sent)
{
    // the head of a reply names the request it answers
    wire_session w;
    zvsd_cli_file *f = wire_file(w, 5);
    // The reply is well formed and says errno 0; only its code, 14 where the close sent 11, is
    // wrong. That alone has to fail the close.
    w.answer(reply({{"errno", 0}}, true, 2, 14));
    EXPECT_EQ(zvsd_cli_close(f), -1);
    w.join();
    EXPECT_EQ(w.err.code, -466);
    EXPECT_STREQ(w.err.msg, "reply to request 14 where 11 was asked");
    // the session has ended: its channel is closed, nothing more is sent
    EXPECT_EQ(w.s->out_of_step, 1);
    EXPECT_EQ(w.s->net.handle, nullptr);
    msgbuf_init(&w.s->send_buf, MSG_TYPE_TABLE);
    const msg_policy pol[] = {{"errno", MSG_TYPE_INT32}, {"errno_str", MSG_TYPE_STRING}};
    const msg_attr *tb[2];
    // The code now agrees with the earlier stray reply, yet the exchange must be turned down
    // before it touches the channel, whose handle is null by now. A session that lost step does
    // not recover.
    EXPECT_EQ(zvsd_cli_exchange(w.s, 14, pol, 2, tb), ZVSD_ST_STEP);
    EXPECT_FALSE(w.peer_has_data());
}

TEST(sd_wire, bytes_no_request_asked_for_end_the_session)
{
    {
        // before a request: nothing is sent
        wire_session w;
        // The waiting reply even carries the right code, 11. It is still refused, because it was
        // there before the request was sent and so cannot be the answer to it.
        w.put(reply({{"errno", 0}}, true, 2, 11));
        zvsd_cli_file *f = wire_file(w, 5);
        EXPECT_EQ(zvsd_cli_close(f), -1);
        EXPECT_STREQ(w.err.msg, "unasked reply bytes before request 11");
        EXPECT_EQ(w.err.code, -466);
        EXPECT_EQ(w.s->net.handle, nullptr);
        shutdown(w.peer, SHUT_WR);
        // A read that yields nothing shows two things at once: no request was written, and the
        // client has closed its end, as the read would otherwise wait.
        EXPECT_EQ(w.take(1).size(), 0u);
    }
    {
        // after the reply to a read: its data is not taken
        wire_session w;
        // No connect has run on this session, so the block size is set by hand. It equals the
        // buffer below, which makes the read a single request.
        w.s->block_size = 4096;
        zvsd_cli_file *f = wire_file(w, 5);
        // Built here and not with reply(), which can add only numbers and the empty errno_str,
        // while the answer to a read needs a binary field. Code 12 is the read at the server's
        // position.
        msg_buf b{};
        msgbuf_init(&b, MSG_TYPE_TABLE);
        msg_add_u32(&b, "errno", 0);
        msg_add_string(&b, "errno_str", "");
        msg_add_u32(&b, "len", 4);
        msg_add_u32(&b, "flags", 0);
        msg_add_field(&b, MSG_TYPE_BINARY, "data", "abcd", 4);
        int len = attr_pad_len(reinterpret_cast<msg_attr *>(b.data));
        std::vector<uint8_t> one = {'Z', 'V', 2, 12};
        one.insert(one.end(), b.data, b.data + len);
        msgbuf_free(&b);
        // Two identical replies go out in one write, so the second is already waiting when the
        // first has been read. The first is a correct answer, but with bytes left over its data
        // must not be used: the read fails and pos stays 0.
        std::vector<uint8_t> two = one;
        two.insert(two.end(), one.begin(), one.end());
        w.answer(two);
        char buf[4096];
        EXPECT_EQ(zvsd_cli_pread(f, buf, sizeof(buf), UINT64_MAX), -1);
        EXPECT_STREQ(w.err.msg, "unasked reply bytes after the reply to request 12");
        EXPECT_EQ(f->pos, 0u);
    }
}

// --- sessions against the stand-in ------------------------------------------

struct session {
    pl_err err{};
    zvsd_cli_ctx *s = nullptr;
    // The address of err goes into the session, so this object must not be copied or moved while
    // the session lives. A failed connect leaves s null and the reason in err.
    session(const std::string &url, int login = 1) { s = zvsd_cli_connect3(url.c_str(), nullptr, login, &err); }
    // Also runs with s null, after a failed connect or when the test has closed the session. A
    // test that closes it itself must set s to null, or it would be closed twice.
    ~session() { zvsd_cli_exit_quiet(s); }
};

TEST(sd_session, login_table)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string cred;
        bool ok;
        // The first request codes the server should have logged. After request 1, protocol byte 1
        // leads to a second request 1 and protocol byte 2 to request 90, then 91. Where server and
        // byte disagree, the login stops with an error.
        std::vector<int> login_codes;
    };
    const row rows[] = {
        {"none, proto 1", {"--login", "none", "--proto-byte", "1"}, "a:b", true, {1}},
        {"none, proto 2", {"--login", "none", "--proto-byte", "2"}, "a:b", true, {1}},
        {"old, proto 1", {"--login", "old", "--proto-byte", "1", "--user", "alice", "--password", "pw"}, "alice:pw",
         true, {1, 1}},
        {"key, proto 2", {"--login", "key", "--proto-byte", "2", "--user", "alice", "--password", "pw"}, "alice:pw",
         true, {1, 90, 91}},
        {"old with proto 2", {"--login", "old", "--proto-byte", "2", "--user", "alice", "--password", "pw"},
         "alice:pw", false, {1, 90}},
        {"key with proto 1", {"--login", "key", "--proto-byte", "1", "--user", "alice", "--password", "pw"},
         "alice:pw", false, {1, 1}},
        {"wrong password", {"--login", "key", "--user", "alice", "--password", "pw"}, "alice:nope", false,
         {1, 90, 91}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zvsd_standin sd(r.args);
        session ss(sd.url("/", r.cred));
        EXPECT_EQ(ss.s != nullptr, r.ok) << ss.err.msg;
        std::vector<int> codes = sd.codes();
        // Cuts the log to the length of the expected list, so requests sent after the login do not
        // count. If fewer came, the shorter list makes the comparison fail.
        codes.resize(std::min(codes.size(), r.login_codes.size()));
        EXPECT_EQ(codes, r.login_codes);
        if (!r.ok) {
            EXPECT_EQ(ss.err.code, 13);
            EXPECT_NE(std::string(ss.err.msg).find("login failed"), std::string::npos) << ss.err.msg;
        }
    }
    // what went on the wire: the digest and the key
    {
        // The old login sends the password as a digest field. The first request 1 goes without it,
        // so exactly one log line may hold it.
        zvsd_standin sd({"--login", "old", "--proto-byte", "1", "--user", "alice", "--password", "pw"});
        session ss(sd.url("/", "alice:pw"));
        ASSERT_NE(ss.s, nullptr);
        // python: "{SHA}" + base64(sha1(b"pw"))
        EXPECT_EQ(sd.find({"\"passwd\": \"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=\""}).size(), 1u);
    }
}

// One server with a fixed tag, and a new settings file per row. The tag must be ten hexadecimal
// digits in either case: a well-formed but different tag reaches the server's refusal, 13, while
// eight digits or letters outside hexadecimal give -2.
TEST(sd_session, login_tag_from_settings)
{
    struct row {
        const char *ini;
        bool ok;
        int code;
    };
    // tag "zvlk1" is 7a766c6b31; the stand-in is given another one
    const row rows[] = {
        {"login_tag=0102030405\n", true, 0},
        {"login_tag=0A0b0C0d0E\n", false, 13},
        {"", false, 13},
        {"login_tag=01020304\n", false, -2},
        {"login_tag=01020304zz\n", false, -2},
    };
    zvsd_standin sd({"--login", "key", "--user", "u", "--password", "p", "--tag", "0102030405"});
    for (const row &r : rows) {
        SCOPED_TRACE(r.ini);
        // Has to come before the connect, as each session is expected to follow the settings that
        // are in the file when it starts.
        write_ini(r.ini);
        log_capture cap;
        session ss(sd.url("/", "u:p"));
        EXPECT_EQ(ss.s != nullptr, r.ok);
        if (!r.ok) {
            EXPECT_EQ(ss.err.code, r.code);
        }
        // The log must name the setting that is wrong but must not show its value, since the tag
        // is part of the login.
        if (r.code == -2) {
            std::string all = log_capture::join(cap.take());
            EXPECT_NE(all.find("login_tag"), std::string::npos);
            EXPECT_EQ(all.find("01020304"), std::string::npos);
        }
    }
    // Back to the defaults: the file is shared, and a tag left here would change the logins of
    // later tests.
    write_ini("");
}

TEST(sd_session, codec_timeouts_and_flags)
{
    zvsd_standin sd({"--ver", "1.6.4"});
    struct row {
        const char *query;
        bool ok;
        // Expected codec number: 1 without a pack option, 0 for none. An unknown name fails the
        // connect and does not fall back to another codec.
        int pack_id;
        // Expected read timeout in milliseconds. The option is in seconds, and 600 is still taken,
        // giving 600000; 0 and 601 lie outside the range and give the default of 15000.
        int read_ms;
    };
    const row rows[] = {
        {"", true, 1, 15000},
        {"?pack=none", true, 0, 15000},
        {"?pack=lz5", false, 0, 0},
        {"?pack=aaaaaaaaaaaaaaaa", false, 0, 0},
        {"?read_timeout=0", true, 1, 15000},
        {"?read_timeout=601", true, 1, 15000},
        {"?read_timeout=600", true, 1, 600000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        session ss(sd.url(std::string("/") + r.query));
        ASSERT_EQ(ss.s != nullptr, r.ok) << ss.err.msg;
        if (!r.ok)
            continue;
        EXPECT_EQ(zvsd_cli_pack_type(ss.s), r.pack_id);
        EXPECT_EQ(ss.s->read_timeout_ms, r.read_ms);
        EXPECT_EQ(ss.s->net.timeout_ms, r.read_ms);
        // The version flags are cumulative: 1.6.4 sets the ones for 1.5.3 and 1.6.4 but not the
        // one for 1.8.2.
        EXPECT_TRUE(ss.s->is_153 && ss.s->is_164);
        EXPECT_FALSE(ss.s->is_182);
        EXPECT_GT(ss.s->block_size, 0);
    }
    zvsd_standin refuse({"--refuse-codec"});
    session bad(refuse.url("/"));
    EXPECT_EQ(bad.s, nullptr);
    EXPECT_NE(std::string(bad.err.msg).find("refused"), std::string::npos);

    // Version parts compare as numbers: 1.10.0 is newer than 1.8.5, though as text it would sort
    // before it. The platform "Windows" with a capital letter does not set the windows flag, and
    // the log path is the Unix one.
    zvsd_standin newer({"--ver", "1.10.0", "--plat", "Windows", "--ping-unsupported"});
    session n(newer.url("/"));
    ASSERT_NE(n.s, nullptr);
    EXPECT_TRUE(n.s->is_185);
    EXPECT_FALSE(n.s->windows);
    EXPECT_STREQ(zvsd_cli_log_path(n.s), "/var/log/zvsd/zvsd.log");
}

TEST(sd_session, version_gates_send_nothing)
{
    zvsd_standin sd({"--ver", "1.6.2"});
    sd.write_file("f", "x");
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    EXPECT_EQ(zvsd_cli_open(ss.s, "/f", 0x10000 | 1), nullptr);
    EXPECT_EQ(ss.err.code, -12);
    EXPECT_STREQ(ss.err.msg, ZVSD_E_UPGRADE_TEXT);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 1);
    ASSERT_NE(f, nullptr);
    // Count of requests after the open. The calls from here to the next count must be answered or
    // refused by the client alone, so the number may not grow.
    size_t n = sd.codes().size();
    // 0x400 is the first bit above the mask 0x3FF that this server version is taken to have. The
    // client refuses it itself; the same call with 0x3FF further down is sent and adds one
    // request.
    EXPECT_EQ(zvsd_cli_hash_init(f, 0x400, 4096, 0, ""), -1);
    EXPECT_EQ(ss.err.code, -12);
    uint64_t kinds = 0;
    EXPECT_EQ(zvsd_cli_hash_algo(f, &kinds), 0);
    EXPECT_EQ(kinds, 0x3FFu);
    EXPECT_EQ(zvsd_cli_log_path(ss.s), nullptr);
    int32_t cls = -5;
    // A marker: the ioctl returns 0, and finding 77 afterwards shows that it left the stored error
    // alone.
    ss.err.code = 77;
    EXPECT_EQ(zvsd_cli_ioctl(f, 1, &cls, 4), 0);
    EXPECT_EQ(ss.err.code, 77);
    EXPECT_EQ(zvsd_cli_query_11(ss.s, "user=a\npasswd=b"), -1);
    EXPECT_EQ(ss.err.code, -2);
    // Device names that start with a dash, are empty or contain a space or a tab are refused by
    // all three calls before anything is sent.
    for (const char *bad : {"-x1", "a b", "", "a\tb"}) {
        EXPECT_EQ(zvsd_cli_smart_a(ss.s, bad, nullptr, 0), -1) << bad;
        EXPECT_EQ(zvsd_cli_smart_x(ss.s, bad, nullptr, 0), -1) << bad;
        EXPECT_EQ(zvsd_cli_smart_t(ss.s, bad, "sda", nullptr, 0), -1) << bad;
    }
    EXPECT_EQ(sd.codes().size(), n);
    EXPECT_EQ(zvsd_cli_hash_init(f, 0x3FF, 4096, 0, ""), 0);
    EXPECT_EQ(sd.codes().size(), n + 1);
}

TEST(sd_session, exit_with_and_without_logout)
{
    zvsd_standin sd;
    sd.write_file("f", "abc");
    {
        session ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        ASSERT_NE(zvsd_cli_open(ss.s, "/f", 1), nullptr);
        size_t n = sd.codes().size();
        zvsd_cli_exit_quiet(ss.s);
        ss.s = nullptr;
        // Waits until the server has logged the end of the connection. Counting earlier could miss
        // a request that was still on its way.
        ASSERT_TRUE(sd.wait_for({"\"ev\": \"close\""}));
        EXPECT_EQ(sd.codes().size(), n);
    }
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    ASSERT_NE(zvsd_cli_open(ss.s, "/f", 1), nullptr);
    // Unlike the quiet exit, this one closes the file still open with request 11 and then logs out
    // with request 2, in that order; the last two codes in the log show it.
    zvsd_cli_exit(ss.s);
    ss.s = nullptr;
    ASSERT_TRUE(sd.wait_for({"\"code\": 2}"}));
    std::vector<int> c = sd.codes();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], 11);
    EXPECT_EQ(c.back(), 2);
}

TEST(sd_session, null_errp_is_a_hard_stop)
{
    EXPECT_HARD_STOP(zvsd_cli_connect3("zvp://127.0.0.1:1/x", nullptr, 1, nullptr), "");
}

// --- files ------------------------------------------------------------------

std::string pattern_data(size_t n)
{
    std::string d(n, '\0');
    // Within a block the bytes step by 131, and each further 4096 bytes shift the sequence by one:
    // byte 0 is 0 and byte 4096 is 1. Data from a neighbouring block therefore does not compare
    // equal.
    for (size_t i = 0; i < n; i++)
        d[i] = char((i * 131 + i / 4096) & 0xff);
    return d;
}

TEST(sd_file, chunked_reads_and_request_forms)
{
    const size_t MiB = 1 << 20;
    std::string data = pattern_data(5 * MiB);
    struct row {
        const char *name;
        std::vector<std::string> args;
        uint64_t offset;
        int64_t want;
        // Requests the read may cause. 5 MiB in blocks of 2 MiB make three: 2, 2 and 1 MiB. Code
        // 29 carries an offset, 12 reads at the server's position, and a 1.6.3 server gets one
        // seek, 15, followed by plain reads. A short second answer ends the loop after two.
        std::vector<int> codes;
        const char *query;
    };
    const row rows[] = {
        {"three chunks at an offset", {}, 0, int64_t(5 * MiB), {29, 29, 29}, ""},
        {"short second answer", {"--short-read-after", "1"}, 0, int64_t(2 * MiB + 100), {29, 29}, ""},
        {"at the server's position", {}, UINT64_MAX, int64_t(5 * MiB), {12, 12, 12}, ""},
        {"1.6.3 seeks first", {"--ver", "1.6.3"}, 0, int64_t(5 * MiB), {15, 12, 12, 12}, ""},
        {"unpacked", {}, 0, int64_t(5 * MiB), {29, 29, 29}, "?pack=none"},
        {"unpacked, short", {"--short-read-after", "1"}, 0, int64_t(2 * MiB + 100), {29, 29}, "?pack=none"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zvsd_standin sd(r.args);
        sd.write_file("d", data);
        session ss(sd.url(std::string("/") + r.query));
        ASSERT_NE(ss.s, nullptr);
        // Set after the connect, which gives the session a block size of its own; the expected
        // number of requests depends on this value.
        ss.s->block_size = int(2 * MiB);
        zvsd_cli_file *f = zvsd_cli_open(ss.s, "/d", 1);
        ASSERT_NE(f, nullptr);
        // Leaves out the requests of the connect and the open, so only those of the read are
        // compared.
        size_t n0 = sd.codes().size();
        std::string buf(5 * MiB, '\0');
        EXPECT_EQ(zvsd_cli_pread(f, buf.data(), int64_t(buf.size()), r.offset), r.want);
        EXPECT_EQ(buf.substr(0, size_t(r.want)), data.substr(0, size_t(r.want)));
        std::vector<int> c = sd.codes();
        EXPECT_EQ(std::vector<int>(c.begin() + long(n0), c.end()), r.codes);
        EXPECT_EQ(f->pos, uint64_t(r.want));
        // The second chunk must ask for offset 2 MiB = 2097152, which shows that the client moves
        // the offset on by what it has received.
        if (r.codes[0] == 29) {
            EXPECT_EQ(sd.find({"\"code\": 29", "\"offset\": 2097152"}).size(), 1u);
        }
    }
}

TEST(sd_file, writes_end_of_file_and_windows_timeouts)
{
    for (const char *pack : {"lz4", "none"}) {
        for (bool empty_eof : {false, true}) {
            SCOPED_TRACE(std::string(pack) + (empty_eof ? " empty-eof" : ""));
            std::vector<std::string> args = {"--plat", "windows"};
            if (empty_eof)
                args.push_back("--empty-eof");
            zvsd_standin sd(args);
            session ss(sd.url(std::string("/?pack=") + pack));
            ASSERT_NE(ss.s, nullptr);
            // Makes the write below take several requests: 200000 bytes are three blocks of 65536
            // and a rest of 3392.
            ss.s->block_size = 64 * 1024;
            zvsd_cli_file *f = zvsd_cli_open(ss.s, "/w", 2 | 4 | 8);
            ASSERT_NE(f, nullptr);
            std::string data = pattern_data(200000);
            EXPECT_EQ(zvsd_cli_pwrite(f, data.data(), int64_t(data.size()), 0), int64_t(data.size()));
            // UINT64_MAX means the current position. The ten bytes are the file's own first ten,
            // and the file must stay as it was at 200000 bytes, so this write has to land at 0:
            // the write at a given offset before it did not move that position.
            EXPECT_EQ(zvsd_cli_pwrite(f, data.data(), 10, UINT64_MAX), 10);
            EXPECT_EQ(sd.read_file("w"), data.substr(0, 10) + data.substr(10));
            char buf[100];
            // A read that starts at the end gives 0, not an error, with both ways the server can
            // report the end. Starting ten bytes earlier gives those ten.
            EXPECT_EQ(zvsd_cli_pread(f, buf, sizeof(buf), 200000), 0);
            EXPECT_EQ(zvsd_cli_pread(f, buf, sizeof(buf), 199990), 10);
            // With a windows server the client sends a write timeout of 8000 and a read timeout of
            // 14000, once each per file.
            EXPECT_EQ(sd.find({"\"cmd\": 10105", "\"text\": \"8000\""}).size(), 1u);
            EXPECT_EQ(sd.find({"\"cmd\": 10100", "\"text\": \"14000\""}).size(), 1u);
            // The number is cut before its last digit, so it matches both 10100 and 10105 and the
            // total covers the two together.
            EXPECT_EQ(sd.find({"\"cmd\": 1010"}).size(), 2u);  // later reads and writes send neither
        }
    }
}

TEST(sd_file, set_size_seek_info_and_refusals)
{
    zvsd_standin sd({"--refuse-truncate"});
    sd.write_file("f", pattern_data(10000));
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zvsd_cli_seek(f, 300, 0), 300);
    // The server refuses to cut the file. The failed call must leave the position at 300 and the
    // size at 10000, which the next checks confirm.
    EXPECT_EQ(zvsd_cli_set_size(f, 10), -1);
    EXPECT_EQ(f->pos, 300u);
    EXPECT_EQ(zvsd_cli_get_size(f), 10000);
    EXPECT_EQ(zvsd_cli_get_offset(f), 300);
    os_file_info info{};
    EXPECT_EQ(zvsd_cli_ioctl(f, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(zvsd_cli_flush(f), 0);
    EXPECT_EQ(zvsd_cli_open(ss.s, "/../etc/passwd", 1), nullptr);
    EXPECT_EQ(zvsd_cli_open(ss.s, "/missing", 1), nullptr);
    size_t n = sd.codes().size();
    // The path begins with a zero byte, so with flag 0x80000 there is no path to open. The client
    // fails this with -1 and sends nothing.
    EXPECT_EQ(zvsd_cli_open(ss.s, "\0", 0x80000 | 1), nullptr);
    EXPECT_EQ(ss.err.code, -1);
    EXPECT_EQ(sd.codes().size(), n);
}

TEST(sd_file, packed_blocks_pass_through)
{
    zvsd_standin sd;
    std::string data = pattern_data(70000);
    sd.write_file("f", data);
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
    ASSERT_NE(f, nullptr);
    // Twice the plain size, because packed data can come out larger than its input.
    std::vector<uint8_t> packed(2 * 65536);
    uint32_t plen = 0;
    // Returns the plain length, 65536, while plen receives the number of packed bytes. The
    // position is not moved, as an offset was given.
    EXPECT_EQ(zvsd_cli_preadz(f, packed.data(), 65536, &plen, 0), 65536);
    std::string plain(65536, '\0');
    ASSERT_EQ(sdcomp_unpack(&ss.s->codec, packed.data(), int(plen), plain.data(), 65536), 65536);
    EXPECT_EQ(plain, data.substr(0, 65536));
    EXPECT_EQ(f->pos, 0u);
    // Writes the bytes back still packed, at 100000 and so beyond the 70000 bytes of the file.
    // Only the packed size goes in with them; the return value is again the plain length.
    EXPECT_EQ(zvsd_cli_pwritez(f, packed.data(), 65536, int32_t(plen), 100000), 65536);
    EXPECT_EQ(sd.read_file("f").substr(100000), data.substr(0, 65536));
}

// --- repair -------------------------------------------------------------------

TEST(sd_repair, lost_reply_and_lost_request_are_replayed_once)
{
    for (const char *mode : {"--drop-after", "--drop-before"}) {
        SCOPED_TRACE(mode);
        // request 13 of the connection is the fourth write below
        zvsd_standin sd({mode, "14"});
        session ss(sd.url("/?pack=none"));
        ASSERT_NE(ss.s, nullptr);
        zvsd_cli_file *f = zvsd_cli_open(ss.s, "/r", 2 | 8);
        ASSERT_NE(f, nullptr);
        // Comes before the first write, so the repair is already on when the connection drops.
        ASSERT_EQ(zvsd_cli_fix_enable(ss.s), 0);
        std::string want;
        for (int i = 0; i < 6; i++) {
            // Each write has a letter of its own, so a write that was lost or carried out twice
            // shows up in the 6000 bytes of the file.
            std::string chunk(1000, char('a' + i));
            ASSERT_EQ(zvsd_cli_pwrite(f, chunk.data(), int64_t(chunk.size()), UINT64_MAX), 1000) << i << ss.err.msg;
            want += chunk;
        }
        EXPECT_EQ(sd.read_file("r"), want);
        // The reconnect differs by what got lost: 105 when the server had carried out the request
        // and only the reply was missing, 104 when the request itself was lost. The comma ends the
        // number, so longer ones such as 10510 do not match.
        const char *attach = strcmp(mode, "--drop-after") == 0 ? "\"cmd\": 105," : "\"cmd\": 104,";
        EXPECT_EQ(sd.find({attach}).size(), 1u);
    }
}

TEST(sd_repair, failed_repair_stays_failed)
{
    zvsd_standin sd({"--drop-before", "10", "--no-reconnect"});
    // A connect timeout of one second keeps the repair attempts short, as this server takes no new
    // connection.
    session ss(sd.url("/?pack=none&connect_timeout=1"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/r", 2 | 8);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zvsd_cli_fix_enable(ss.s), 0);
    char c = 'x';
    EXPECT_EQ(zvsd_cli_pwrite(f, &c, 1, UINT64_MAX), -1);
    EXPECT_EQ(ss.s->repair_failed, 1);
    // The second write must fail as well, with the session still marked as failed and -40 as its
    // code.
    EXPECT_EQ(zvsd_cli_pwrite(f, &c, 1, UINT64_MAX), -1);
    EXPECT_EQ(ss.err.code, -40);
}

// --- control requests ----------------------------------------------------------

TEST(sd_control, request_8_and_20_and_olen)
{
    zvsd_standin sd;
    sd.write_file("f", std::string(8192, '\x11'));  // pattern writes land at 8000..8099
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
    ASSERT_NE(f, nullptr);
    // the same number in both requests
    EXPECT_EQ(zvsd_cli_set_fd_write_timeout(f, 8000), 0);
    // The order is fixed: choose the kinds, feed the range, then fetch the digest. Kind 1 gives 16
    // bytes.
    EXPECT_EQ(zvsd_cli_hash_init(f, 1, 4096, 0, ""), 0);
    char out[64] = {0};
    EXPECT_EQ(zvsd_cli_hash_cal(f, 0, 8192, out, sizeof(out)), 0);
    uint8_t md5[16];
    EXPECT_EQ(zvsd_cli_hash_get(f, 1, md5, sizeof(md5)), 0);
    // Number 10105 means different things in the two requests: under request 20 it sets the write
    // timeout, under request 8 it fetches a digest. The log must show each exactly once with its
    // own text.
    EXPECT_EQ(sd.find({"\"code\": 20,", "\"cmd\": 10105", "8000"}).size(), 1u);
    EXPECT_EQ(sd.find({"\"code\": 8,", "\"cmd\": 10105", "\"text\": \"1\""}).size(), 1u);
    uint8_t cut[4] = {0};
    int n = -1;
    // Room for only 4 of the 16 digest bytes: here the call succeeds, reports 4 and fills in the
    // first four. The checked wrapper zvsd_cli_hash_get is the one that insists on the full
    // length.
    EXPECT_EQ(zvsd_cli_fd_ioctl(f, 10105, "1", -1, cut, 4, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(memcmp(cut, md5, 4), 0);
    uint64_t kinds = 0;
    EXPECT_EQ(zvsd_cli_hash_algo(f, &kinds), 0);
    EXPECT_EQ(kinds, 0xFFFu);
    EXPECT_EQ(zvsd_cli_pwritex_init(f, 0x55, 4096), 0);
    EXPECT_EQ(zvsd_cli_pwritex(f, 0x55, 100, 8000), 100);
    std::string d = sd.read_file("f");
    EXPECT_EQ(d.size(), 8192u);
    // One byte before and one after the 100 written at 8000 are included, so a write that starts
    // early or runs over its end is noticed.
    EXPECT_EQ(d.substr(7999, 102), '\x11' + std::string(100, '\x55') + '\x11');
    EXPECT_EQ(zvsd_cli_fd_ioctl(f, 4242, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_NE(std::string(ss.err.msg).find("unsupported request 4242"), std::string::npos);
}

TEST(sd_control, answers_that_do_not_fit_their_command_fail)
{
    struct row {
        const char *lie;
        std::function<int(zvsd_cli_file *)> call;
        const char *msg;  // the start of the error text
    };
    auto digest = [](zvsd_cli_file *f) {
        uint8_t md5[16];
        return zvsd_cli_hash_get(f, 1, md5, sizeof(md5));
    };
    auto step = [](zvsd_cli_file *f) {
        char out[64];
        return zvsd_cli_hash_cal(f, 0, 100, out, sizeof(out));
    };
    // A failed preparation returns -2, so it cannot pass for the -1 that the refused answer must
    // give.
    auto count = [](zvsd_cli_file *f) {
        char out[4096];
        return zvsd_cli_bcount_init(f, 0, 4096, 0, "") < 0 ? -2 : zvsd_cli_bcount_cal(f, 0, 100, out, sizeof(out));
    };
    // 77 marks the output. If the call fails but has changed it, the result becomes -2 and the row
    // fails.
    auto kinds = [](zvsd_cli_file *f) {
        uint64_t k = 77;
        int r = zvsd_cli_hash_algo(f, &k);
        return r == 0 || k == 77 ? r : -2;  // refused: left as it was
    };
    auto pattern = [](zvsd_cli_file *f) {
        return zvsd_cli_pwritex_init(f, 0x55, 4096) < 0 ? -2 : int(zvsd_cli_pwritex(f, 0x55, 100, 0));
    };
    const row rows[] = {
        {"digest-refuse", digest, "digest of kinds 1 refused"},
        {"digest-short", digest, "answer to command 10105 refused: 3 bytes where 16 were asked"},
        {"digest-long", digest, "answer to command 10105 refused: 20 bytes where 16 were asked"},
        {"cal-fill", step, "answer to command 10104 refused: 63 bytes fill the 63 bytes of room"},
        {"count-text", count, "answer to command 10107 refused: [0,0,0,"},
        {"count-junk", count, "answer to command 10107 refused: [0,0,0,"},
        {"algo-text", kinds,
         "answer to command 10110 refused: [fffx] is not one hexadecimal number up to 18446744073709551615"},
        {"pwritex-count", pattern, "answer to command 10108 refused: [101] is not one decimal number up to 100"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lie);
        zvsd_standin sd({"--lie", r.lie});
        sd.write_file("f", std::string(8192, 'a'));
        session ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(zvsd_cli_hash_init(f, 1, 4096, 0, ""), 0);
        // Feeds a first range before the call under test. It is left out for cal-fill, where this
        // step is itself the call that must fail, and for digest-refuse, where the digest is asked
        // for straight away.
        if (strcmp(r.lie, "digest-refuse") != 0 && strcmp(r.lie, "cal-fill") != 0) {
            char out[64];
            ASSERT_EQ(zvsd_cli_hash_cal(f, 0, 100, out, sizeof(out)), 0);
        }
        EXPECT_EQ(r.call(f), -1);
        std::string msg = ss.err.msg;
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the beginning of the text.
        EXPECT_EQ(msg.rfind(r.msg, 0), 0u) << msg;
        if (strncmp(r.lie, "count-", 6) == 0) {
            EXPECT_NE(msg.find("is not 256 hexadecimal counts"), std::string::npos) << msg;
        }
    }
    // the honest answers, a digest of no block included: zeros of its length
    zvsd_standin sd;
    sd.write_file("f", "");
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zvsd_cli_hash_init(f, 1 | 4, 4096, 0, ""), 0);
    uint8_t d[16];
    // Filled with another value first, so the zeros checked below must have been written by the
    // call.
    memset(d, 0x5a, sizeof(d));
    EXPECT_EQ(zvsd_cli_hash_get(f, 4, d, sizeof(d)), 0) << ss.err.msg;
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(zvsd_cli_hash_get(f, 1, d, sizeof(d)), 0) << ss.err.msg;
    EXPECT_EQ(d[0], 0xd4);  // the MD5 of nothing
    char counts[4096];
    ASSERT_EQ(zvsd_cli_bcount_init(f, 0, 4096, 0, ""), 0);
    EXPECT_EQ(zvsd_cli_bcount_cal(f, 0, 0, counts, sizeof(counts)), 0) << ss.err.msg;
    EXPECT_EQ(std::string(counts, 4), "0,0,");
}

TEST(sd_control, chained_batches_add_the_base)
{
    zvsd_standin sd({"--ver", "1.8.2"});
    sd.write_file("f", pattern_data(20000));
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 4);
    ASSERT_NE(f, nullptr);
    // base 100, pieces at +0 (10 bytes) and +1000 (5 bytes), read at base + 4096
    uint8_t req[24] = {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0xe8, 0x03, 0, 0, 5, 0, 0, 0};
    // Keeps a copy: the client adds the offset to the base for the request it sends, and the
    // caller's buffer must come back unchanged.
    uint8_t before[24];
    memcpy(before, req, sizeof(req));
    uint8_t ans[64];
    // Each piece comes back with 4 bytes in front: 4 + 10 + 4 + 5 = 23. The data therefore starts
    // at 4 and at 18, and comes from 100 + 4096 = 4196 and from 1000 further on, 5196.
    EXPECT_EQ(zvsd_cli_chain_pread(f, req, sizeof(req), ans, sizeof(ans), 4096), 4 + 10 + 4 + 5);
    EXPECT_EQ(memcmp(req, before, sizeof(req)), 0);
    std::string data = pattern_data(20000);
    EXPECT_EQ(memcmp(ans + 4, data.data() + 4196, 10), 0);
    EXPECT_EQ(memcmp(ans + 18, data.data() + 5196, 5), 0);
    // Adding the base of 100 to this offset would pass the largest 64 bit number, so the call is
    // refused with -2.
    EXPECT_EQ(zvsd_cli_chain_pread(f, req, sizeof(req), ans, sizeof(ans), UINT64_MAX - 50), -1);
    EXPECT_EQ(ss.err.code, -2);
    // Base 0x10 in 8 bytes, then piece offset 0 and length 3, then the data itself. With 0x100
    // added, the three bytes land at 0x110.
    uint8_t wreq[8 + 8 + 3] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
    EXPECT_EQ(zvsd_cli_chain_pwrite(f, wreq, sizeof(wreq), ans, sizeof(ans), 0x100), 4);
    EXPECT_EQ(sd.read_file("f").substr(0x110, 3), "xyz");
}

}  // namespace

namespace {

TEST(sd_file, oversized_packed_reply_is_status_7)
{
    zvsd_standin sd({"--pad-packed", "70000"});
    sd.write_file("f", pattern_data(65536));
    struct row {
        size_t room;
        const char *msg;
    };
    // The server adds 70000 bytes to a block of 65536, 135536 in all. With room for 65536 that is
    // more than was asked for and counts as packed data that does not unpack. With room for 200000
    // it fits, but contradicts the length the reply gives.
    for (const row &r : {row{65536, "reply to request 29: packed data that does not unpack to its length of 65536"},
                         row{200000, "reply to request 29: 135536 bytes of data for a length of 65536"}}) {
        // unpacked data longer than asked for, or longer than it says
        session ss(sd.url("/?pack=none"));
        ASSERT_NE(ss.s, nullptr);
        ss.s->block_size = 1 << 21;  // one request of the whole room, whatever the round trip
        zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 1);
        ASSERT_NE(f, nullptr);
        std::string plain(r.room, '\0');
        EXPECT_EQ(zvsd_cli_pread(f, plain.data(), int64_t(plain.size()), 0), -1);
        EXPECT_STREQ(ss.err.msg, r.msg);
        EXPECT_EQ(ss.err.code, -1);
    }
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    zvsd_cli_file *f = zvsd_cli_open(ss.s, "/f", 1);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> packed(2 * 65536);
    uint32_t plen = 0;
    EXPECT_EQ(zvsd_cli_preadz(f, packed.data(), 65536, &plen, 0), -1);
    EXPECT_EQ(std::string(ss.err.msg).rfind("reply to request 29: ", 0), 0u) << ss.err.msg;
    // The packed size in the message depends on the codec, so the text before and after that
    // number is checked in two parts.
    EXPECT_NE(std::string(ss.err.msg).find(" packed bytes of length 65536 where 65536 were asked"), std::string::npos)
        << ss.err.msg;
    std::string plain(65536, '\0');
    EXPECT_EQ(zvsd_cli_pread(f, plain.data(), 65536, 0), -1);  // the padding does not unpack
    EXPECT_EQ(ss.err.code, -1);
}

TEST(sd_control, allow_set_readonly_is_inverted)
{
    struct row {
        const char *ver;
        const char *value;
        int want;
        bool sends;
    };
    // Only the exact text "0" gives 1; "1" and even "00" give 0, so the answer is compared as text
    // and not as a number. A 1.6.0 server is not asked at all, and the result is 0.
    const row rows[] = {{"1.8.5", "0", 1, true}, {"1.8.5", "1", 0, true}, {"1.8.5", "00", 0, true},
                        {"1.6.0", "0", 0, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ver) + " " + r.value);
        zvsd_standin sd({"--ver", r.ver, "--allow-set-readonly", r.value});
        session ss(sd.url("/"));
        ASSERT_NE(ss.s, nullptr);
        size_t n = sd.codes().size();
        int out = -1;
        EXPECT_EQ(zvsd_cli_allow_set_readonly(ss.s, &out), 0);
        EXPECT_EQ(out, r.want);
        EXPECT_EQ(sd.codes().size(), n + (r.sends ? 1 : 0));
    }
}

}  // namespace

namespace {

TEST(sd_session, malformed_replies_fail_the_connect_as_content_errors)
{
    const std::vector<std::vector<std::string>> rows = {
        {"--bad-magic"}, {"--raw-len-lt4"}, {"--named-root"}, {"--array-root"},
        {"--omit-field", "errno_str"}, {"--short-body"}};
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0]);
        zvsd_standin sd(args);
        // The short timeout bounds the wait for a reply whose body does not arrive in full.
        session ss(sd.url("/?read_timeout=2"));
        EXPECT_EQ(ss.s, nullptr);
        EXPECT_EQ(ss.err.code, -466) << ss.err.msg;
    }
}

}  // namespace

// Every numbered-command wrapper: the request, the command number and the
// exact text on the wire, the output handed back, and the version gates
// that refuse before anything is sent.
TEST(sd_control, numbered_command_wrappers)
{
    // Static, so the lambdas without a capture can use them. The rows share them, which is why out
    // is cleared before each call.
    static char out[64];
    static uint64_t vals[11];
    static uint32_t x32;
    const zvsd_cli_times tm{1, 2, 3, 4, 5, 6};
    struct row {
        std::function<int(void *)> call;
        int code, cmd;
        std::string text;
        // What the wrapper returns. For 10002 and 10004 it is 4, one more than the three
        // characters of the text; for 10003 the room of 3 is the limit.
        int result;
        const char *gate;  // the first server version that has it
    };
    // The text is the arguments joined by tabs, mostly in the order given. 10023 and 10024 send
    // the second argument first, 10009 sends its number in hexadecimal, and a signed value keeps
    // its minus.
    const row rows[] = {
        {[](void *h) { return zvsd_cli_cmd_10013(h, "a b"); }, 20, 10013, "a b", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10014(h, "t14"); }, 20, 10014, "t14", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10015(h, "t15"); }, 20, 10015, "t15", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10042(h, "t42"); }, 20, 10042, "t42", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10016(h, "a", "b", 7); }, 20, 10016, "a\tb\t7", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10018(h, "p18", 1); }, 20, 10018, "p18\t1", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10019(h, "p19", 2); }, 20, 10019, "p19\t2", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10020(h, "p20", 3); }, 20, 10020, "p20\t3", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10022(h, "p22", 4); }, 20, 10022, "p22\t4", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10025(h, "p25", 5); }, 20, 10025, "p25\t5", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10026(h, "p26", 4294967295u); }, 20, 10026, "p26\t4294967295", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10101(h, "p101", 9); }, 20, 10101, "p101\t9", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10021(h, "p21", 1, 1ull << 40); }, 20, 10021, "p21\t1\t1099511627776", 0,
         nullptr},
        {[](void *h) { return zvsd_cli_cmd_10023(h, "first", "second"); }, 20, 10023, "second\tfirst", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10024(h, "x", "y"); }, 20, 10024, "y\tx", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10027(h, "p27", 1, 2); }, 20, 10027, "p27\t1\t2", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10028(h, "p28", 3, 4); }, 20, 10028, "p28\t3\t4", 0, nullptr},
        {[&](void *h) { return zvsd_cli_cmd_10029(h, "/d", &tm); }, 20, 10029, "/d\t1\t2\t3\t4\t5\t6", 0, nullptr},
        {[&](void *h) { return zvsd_cli_cmd_10030(h, "/e", &tm); }, 20, 10030, "/e\t1\t2\t3\t4\t5\t6", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10035(h, "p35", -5); }, 20, 10035, "p35\t-5", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10102(h, 12); }, 20, 10102, "12", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10103(h, 1, 2); }, 20, 10103, "1\t2", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10104(h, 3); }, 20, 10104, "3", 0, nullptr},
        {[](void *h) { return zvsd_cli_cmd_10200(h); }, 20, 10200, "", 0, nullptr},
        {[](void *h) { return zvsd_cli_rmdir2(h, "/r", 1); }, 20, 10036, "/r\t1", 0, "1.7.8"},
        {[](void *h) { return zvsd_cli_remove2(h, "/q", 0); }, 20, 10037, "/q\t0", 0, "1.7.8"},
        {[](void *h) { return zvsd_cli_query_10(h, out, sizeof(out)); }, 8, 10, "", 32, nullptr},
        {[](void *h) { return zvsd_cli_query_12(h, "a", "b", out, sizeof(out)); }, 8, 12, "a\tb", 0, nullptr},
        {[](void *h) { return zvsd_cli_query_10001(h, "v", vals); }, 8, 10001, "v", 0, nullptr},
        {[](void *h) { return zvsd_cli_query_10002(h, "two", out, sizeof(out)); }, 8, 10002, "two", 4, nullptr},
        {[](void *h) { return zvsd_cli_query_10003(h, "three", out, 3); }, 8, 10003, "three", 3, nullptr},
        {[](void *h) { return zvsd_cli_query_10004(h, "a", "b", out, sizeof(out)); }, 8, 10004, "a\tb", 4, nullptr},
        {[](void *h) { return zvsd_cli_query_10005(h, "c", "d"); }, 8, 10005, "c\td", 0, nullptr},
        {[](void *h) {
             // This buffer is both input and output: its text is sent as the first argument and
             // then replaced by the answer. It is filled inside the lambda because the loop clears
             // it just before the call.
             strcpy(out, "in");
             return zvsd_cli_query_10007(h, out, sizeof(out), "b");
         },
         8, 10007, "in\tb", 0, nullptr},
        {[](void *h) { return zvsd_cli_query_10008(h, "e", "f", out, sizeof(out)); }, 8, 10008, "e\tf", 0, nullptr},
        {[](void *h) { return zvsd_cli_query_10009(h, 0xbeef, &x32); }, 8, 10009, "beef", 0, nullptr},
        {[](void *h) { return zvsd_cli_query_10101(h, "q", out, sizeof(out)); }, 8, 10101, "q", 0, nullptr},
        {[](void *h) { return zvsd_cli_vss_mount(h, "C:", out, sizeof(out)); }, 8, 10111, "C:", 0, "1.6.7"},
    };
    // The log holds a tab as a backslash and a t, so the expected text needs the same form.
    // Stepping on by 2 skips the two characters just put in.
    auto esc = [](std::string t) {
        for (size_t p = 0; (p = t.find('\t', p)) != std::string::npos; p += 2)
            t.replace(p, 1, "\\t");
        return t;
    };
    zvsd_standin sd;
    session ss(sd.url("/"));
    ASSERT_NE(ss.s, nullptr);
    // Older than both gates in the table, 1.6.7 and 1.7.8, so every gated row must be refused on
    // this second session.
    zvsd_standin old({"--ver", "1.6.6"});
    session so(old.url("/"));
    ASSERT_NE(so.s, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        size_t n = sd.codes().size();
        memset(out, 0, sizeof(out));
        EXPECT_EQ(r.call(ss.s), r.result);
        EXPECT_EQ(sd.codes().size(), n + 1);
        // All three parts must be in one log line. The last includes the closing quote and brace,
        // so text added at the end would not match.
        EXPECT_EQ(sd.find({"{\"code\": " + std::to_string(r.code) + ",", "\"cmd\": " + std::to_string(r.cmd) + ",",
                           "\"text\": \"" + esc(r.text) + "\"}"})
                      .size(),
                  1u);
        if (r.gate) {
            size_t m = old.codes().size();
            // Cleared first, so the -12 below can only come from this call.
            so.err.code = 0;
            EXPECT_EQ(r.call(so.s), -1);
            EXPECT_EQ(so.err.code, -12);
            EXPECT_EQ(old.codes().size(), m);
        }
        // outputs are the input texts, echoed back
        if (r.code == 8 && r.cmd != 10 && r.cmd != 10001 && r.cmd != 10005 && r.cmd != 10009) {
            // Leaves out the commands that do not hand a text back in out. The 10003 row has room
            // for three bytes and so gets "thr"; the clearing before the call ends that string.
            EXPECT_EQ(std::string(out), r.text.substr(0, r.result == 3 ? 3 : std::string::npos));
        }
    }
    EXPECT_EQ(vals[0], 1u);
    EXPECT_EQ(vals[10], 11u);
    EXPECT_EQ(x32, 0xbeefu);
    // a failing command reports the server's error
    EXPECT_EQ(zvsd_cli_query_10101(ss.s, "x", nullptr, 0), 0);
    EXPECT_EQ(zvsd_cli_cmd_10013(ss.s, std::string(5000, 'a').c_str()), -1);
    EXPECT_EQ(ss.err.code, -2);
}
