// UDP log sink.
#include "liblog/logbsv.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "roreri/os/os_socket.h"
#include "roreri/os/os_thread.h"
#include "roreri/string/str_url.h"

// Sends log packets over UDP, with the socket opened on a separate thread so that log_bsv_udp_open
// returns without waiting for it. Opening publishes a link in the sink, installs the packet hook
// and starts the opener; until the opener is through, the link holds one packet. The sink and the
// opener each own a reference to the link, and its mutex settles the order between opening,
// sending and closing. The socket is atomic as well, so the crash path can read it without the
// mutex.
struct bsv_udp_link {
    std::atomic<int> refs{2};  // the sink and the opener
    std::atomic<os_socket> sock{nullptr};
    std::mutex mx;             // guards the fields below
    bool opening = true;
    bool closed = false;
    bool done = false;         // the opener has finished
    os_thread *thread = nullptr;
    int pending_len = 0;
    int pending_level = 0;
    uint8_t pending[8192];
    char host[8192];
    int port = 0;
};

namespace {

// The caller that takes the count from 1 to 0 deletes the link, so l must not be touched after
// this call.
void drop(bsv_udp_link *l)
{
    if (l->refs.fetch_sub(1) == 1)
        delete l;
}

int opener(void *arg)
{
    bsv_udp_link *l = static_cast<bsv_udp_link *>(arg);
    os_socket s = os_udp_open(l->host, l->port);
    os_thread *self = nullptr;
    {
        std::lock_guard<std::mutex> g(l->mx);
        l->opening = false;
        if (l->closed) {
            // The sink went meanwhile: the socket is closed here.
            if (s != nullptr)
                os_udp_close(s);
        } else if (s != nullptr) {
            // The held packet is sent with mx still locked. An ordinary sender has to take mx
            // first, so it cannot overtake that packet.
            l->sock.store(s);
            if (l->pending_len > 0)
                os_udp_send(s, l->pending, static_cast<size_t>(l->pending_len));
        }
        l->pending_len = 0;
        l->done = true;
        // A null thread means log_bsv_udp_open has not stored the handle yet; it will then see
        // done and release the handle itself.
        self = l->thread;
        l->thread = nullptr;
    }
    if (self != nullptr)
        os_thread_exit(self);
    drop(l);
    return 0;
}

} // namespace

void log_bsv_udp_init(log_bsv_udp *s)
{
    memset(s, 0, sizeof(*s));
    s->port = LOG_BSV_UDP_DEFAULT_PORT;
}

void log_bsv_udp_send(uint32_t level_flags, const void *packet, int len, void *sink)
{
    log_bsv_udp *s = static_cast<log_bsv_udp *>(sink);
    if (s == nullptr || packet == nullptr || len <= 0)
        return;
    bsv_udp_link *l = std::atomic_ref<bsv_udp_link *>(s->link).load();
    if (l == nullptr)
        return;
    if (log2_crash_active()) {
        // Inside the crash handler: one send on a socket that is open.
        os_socket sock = l->sock.load();
        if (sock != nullptr)
            os_udp_send(sock, packet, static_cast<size_t>(len));
        return;
    }
    {
        std::lock_guard<std::mutex> g(l->mx);
        if (l->opening) {
            // Only the first packet waits for the socket.
            if (l->pending_len == 0 && static_cast<size_t>(len) <= sizeof(l->pending)) {
                memcpy(l->pending, packet, static_cast<size_t>(len));
                l->pending_len = len;
                l->pending_level = static_cast<int>(level_flags);
            }
            return;
        }
    }
    os_socket sock = l->sock.load();
    if (sock != nullptr)
        os_udp_send(sock, packet, static_cast<size_t>(len));
}

int log_bsv_udp_close(log_bsv_udp *s)
{
    // No send runs into this sink once its hook is cleared.
    bsv_clear_udp_hook(s);
    // The exchange detaches the link, so a repeated close finds null and does not drop the
    // reference twice.
    bsv_udp_link *l = std::atomic_ref<bsv_udp_link *>(s->link).exchange(nullptr);
    if (l != nullptr) {
        os_socket sock = nullptr;
        {
            std::lock_guard<std::mutex> g(l->mx);
            // Tells an opener that is still running to close its own socket. If the socket was
            // already stored, the exchange below takes it out, so one side closes it, not both.
            l->closed = true;
            l->pending_len = 0;
            sock = l->sock.exchange(nullptr);
        }
        if (sock != nullptr)
            os_udp_close(sock);
        drop(l);
    }
    s->url[0] = '\0';
    return 0;
}

int log_bsv_udp_open(log_bsv_udp *s, const char *url)
{
    log_bsv_udp_close(s);
    char hidden[URL_BUF_SIZE];
    url_safe_hide_fmt(url != nullptr ? url : "", hidden);
    str_url u;
    char buf[8192];
    if (url == nullptr || url_parse(&u, buf, sizeof(buf), url) != 0 || u.host == nullptr || u.host[0] == '\0') {
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "url_parser%s failed\n", hidden);
        return -1;
    }
    if (u.port != 0)
        s->port = u.port;
    snprintf(s->host, sizeof(s->host), "%s", u.host);
    if (u.protocol != nullptr && strcasecmp(u.protocol, "udps") == 0)
        bsv_net_set_rc4(1);
    bsv_udp_link *l = new (std::nothrow) bsv_udp_link();
    if (l == nullptr)
        return -1;
    snprintf(l->host, sizeof(l->host), "%s", s->host);
    l->port = s->port;
    std::atomic_ref<bsv_udp_link *>(s->link).store(l);
    bsv_set_udp_hook(log_bsv_udp_send, s);
    snprintf(s->url, sizeof(s->url), "%s", url);
    os_thread *t = os_thread_init("bsvnet", opener, l, 0);
    if (t == nullptr) {
        // No opener: the sink stays silent.
        std::lock_guard<std::mutex> g(l->mx);
        l->opening = false;
        l->done = true;
        // Gives up the opener's reference, leaving the sink's. This is not a drop() because the
        // guard still holds l->mx, so the link must survive this block.
        l->refs.fetch_sub(1);
        return 0;
    }
    bool finished;
    {
        std::lock_guard<std::mutex> g(l->mx);
        // Under mx exactly one side ends up with the thread handle: this call if the opener has
        // finished, otherwise the opener through l->thread. The sink's reference keeps l valid
        // here even after the opener has dropped its own.
        finished = l->done;
        if (!finished)
            l->thread = t;
    }
    if (finished)
        os_thread_exit(t);
    return 0;
}

const char *log_bsv_udp_get_url(log_bsv_udp *s)
{
    return s->url;
}
