// The URL parser and the masking of display forms: any text parses, and a
// password the parser found never shows in the masked form.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "roreri/string/str_url.h"

namespace {

// A password that can be told apart from the words of a masked form: long,
// plain letters and digits, found once in the input.
bool checkable(const std::string &text, const char *pw)
{
    const size_t n = strlen(pw);
    if (n < 6) return false;
    for (const char *p = pw; *p; p++) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    const size_t first = text.find(pw);
    return first != std::string::npos && text.find(pw, first + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = fuzz::text_of(data, size, URL_BUF_SIZE - 1);
    char buf[URL_BUF_SIZE];
    str_url u;
    url_parse(&u, buf, sizeof(buf), text.c_str());
    char safe[URL_BUF_SIZE];
    char keyed[URL_BUF_SIZE];
    url_safe_hide_fmt(text.c_str(), safe);
    url_hide_key_fmt(text.c_str(), keyed);
    if (u.passwd[0] != '\0' && checkable(text, u.passwd)) {
        if (strstr(safe, u.passwd) != nullptr || strstr(keyed, u.passwd) != nullptr) abort();
    }
    char part[URL_PART_SIZE];
    url_get_proto(text.c_str(), part);
    url_get_host(text.c_str(), part);
    char path[URL_BUF_SIZE];
    url_get_path(text.c_str(), path, sizeof(path));
    url_get_query_int64(text.c_str(), "size", 0);
    url_is_plain_path(text.c_str());
    return 0;
}
