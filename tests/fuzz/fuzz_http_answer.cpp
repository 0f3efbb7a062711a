// The URL driver's checks of an HTTP answer, without a transfer: the input's
// first line is the request ("first last size whole", decimal), every
// further line one header line of the answer as the transfer library hands
// it over.  Whatever the peer sent, an answer that is taken names at most
// the bytes asked (within the resource when it gives a total) with a length
// that agrees, and a Content-Range that parses reads back the same.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

#include "fuzz_common.h"
#include "libblock/bd_curl/bd_curl.h"

namespace {

// A refusal's reason: a NUL inside the buffer, and some text.
void check_why(const char *why, size_t size)
{
    if (memchr(why, 0, size) == nullptr || why[0] == '\0') abort();
}

void check_head(const curl_answer_head *h)
{
    if (h->length < -1 || h->range_total < -1 || h->code < 0 || h->code >= 1000) abort();
    if (h->range == 1) {
        if (h->range_first > h->range_last) abort();
        if (h->range_total >= 0 && h->range_last >= uint64_t(h->range_total)) abort();
    } else if (h->range == 2) {
        if (h->range_first != 0 || h->range_last != 0 || h->range_total < 0) abort();
    } else if (h->range != 0 && h->range != -1) {
        abort();
    }
    if (h->range < 1) return;
    // what parsed is written back and parses the same
    char text[96];
    if (h->range == 2)
        snprintf(text, sizeof(text), "bytes */%" PRId64, h->range_total);
    else if (h->range_total < 0)
        snprintf(text, sizeof(text), "bytes %" PRIu64 "-%" PRIu64 "/*", h->range_first, h->range_last);
    else
        snprintf(text, sizeof(text), "bytes %" PRIu64 "-%" PRIu64 "/%" PRId64, h->range_first, h->range_last,
                 h->range_total);
    uint64_t a = 1, b = 1;
    int64_t t = 1;
    if (curl_parse_content_range(text, strlen(text), &a, &b, &t) != h->range || a != h->range_first ||
        b != h->range_last || t != h->range_total)
        abort();
}

// An answer taken for "Range: bytes=first-last" of a resource of size bytes.
void check_taken(const curl_answer_head *h, uint64_t first, uint64_t last, uint64_t size, bool whole_ok)
{
    if (!h->ended || h->multipart || h->conflict) abort();
    if (h->code == 200) {
        if (!whole_ok || (h->length >= 0 && uint64_t(h->length) != size)) abort();
        return;
    }
    if (h->code != 206 || h->range != 1 || h->range_first != first || h->range_last > last) abort();
    if (h->range_total >= 0 && (uint64_t(h->range_total) != size || h->range_last >= size)) abort();
    if (h->range_last != last && h->range_total < 0) abort();  // only a known end may clip
    if (h->length >= 0 && uint64_t(h->length) != h->range_last - h->range_first + 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::setup();
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const size_t eol = in.find('\n');
    const std::string request(in.substr(0, eol));
    unsigned long long first = 0, last = 0, total = 0;
    int whole = 0;
    if (sscanf(request.c_str(), "%llu %llu %llu %d", &first, &last, &total, &whole) != 4) return 0;
    curl_answer_head h;
    curl_head_reset(&h);
    for (size_t at = eol == std::string_view::npos ? size : eol + 1; at < size;) {
        size_t end = in.find('\n', at);
        end = end == std::string_view::npos ? size : end + 1;
        // a line in a buffer of its own size, so a read past it is caught
        std::string line(in.substr(at, end - at));
        const bool status = line.size() >= 5 && strncasecmp(line.c_str(), "HTTP/", 5) == 0;
        const int r = curl_head_line(&h, line.data(), line.size());
        if (r != (status ? 1 : 0)) abort();
        check_head(&h);
        at = end;
    }
    // reasons are cut to the buffer given, down to a few bytes
    const size_t why_size = 8 + size % 120;
    char why[128];
    memset(why, 'x', sizeof(why));
    const int r = curl_check_range(&h, first, last, total, whole != 0, why, why_size);
    if (r == 0)
        check_taken(&h, first, last, total, whole != 0);
    else if (r == -1)
        check_why(why, why_size);
    else
        abort();
    memset(why, 'x', sizeof(why));
    const int64_t len = curl_check_probe(&h, why, why_size);
    if (len == -2) {
        check_why(why, why_size);
    } else if (!h.ended) {
        if (len != -1) abort();
    } else if (len < -1 || h.multipart || h.conflict) {
        abort();
    } else if (h.code == 206) {
        if (h.range != 1 || len != h.range_total) abort();
        if (h.length >= 0 && uint64_t(h.length) != h.range_last - h.range_first + 1) abort();
    } else if (len != h.length) {
        abort();
    }
    return 0;
}
