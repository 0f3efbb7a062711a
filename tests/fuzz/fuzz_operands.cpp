// The readers of operand values: sizes and counts in exact arithmetic, the
// integer reader, the digest list.  An accepted size reads back the same
// from its decimal form; a plain decimal reads as strtoull does.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_size.h"
#include "roreri/tframe/file_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = fuzz::text_of(data, size, 300);
    uint64_t v = 0;
    const int r = str_parse_size_exact(text.c_str(), &v);
    if (r == 0) {
        char dec[32];
        snprintf(dec, sizeof(dec), "%" PRIu64, v);
        uint64_t again = 1;
        if (str_parse_size_exact(dec, &again) != 0 || again != v) abort();
    } else if (v != 0 || (r != STR_SIZE_E_SYNTAX && r != STR_SIZE_E_FRACTION && r != STR_SIZE_E_RANGE)) {
        abort();
    }
    if (!text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        const unsigned long long want = strtoull(text.c_str(), nullptr, 10);
        if (errno == 0 && (r != 0 || v != want)) abort();
        if (errno == ERANGE && r != STR_SIZE_E_RANGE) abort();
    }
    str_parse_size(text.c_str());
    int32_t n = 0;
    str_atoi_chk(text.c_str(), &n);
    file_hash_str_2_flags(text.c_str());
    return 0;
}
