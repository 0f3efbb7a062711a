// One line of a remote directory listing: the first byte chooses the form
// ('F' full, anything else short), the rest is the line.  Any line parses
// or is refused with a reason; a parsed entry's texts are terminated inside
// their fields and are the line's last two fields; a refused one is zeroed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "libzvsd/sd_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const bool full = data[0] == 'F';
    const std::string line = fuzz::text_of(data + 1, size - 1, 1 << 14);
    zvsd_dirent e;
    memset(&e, 0x5a, sizeof(e));
    char why[128];
    why[0] = 0;
    if (!cli_parse_listing_line(line, full, &e, why, sizeof(why))) {
        if (why[0] == 0 || strnlen(why, sizeof(why)) == sizeof(why)) abort();
        const zvsd_dirent zero{};
        if (memcmp(&e, &zero, sizeof(e)) != 0) abort();
        return 0;
    }
    const size_t n1 = strnlen(e.text1, sizeof(e.text1)), n2 = strnlen(e.text2, sizeof(e.text2));
    if (n1 == sizeof(e.text1) || n2 == sizeof(e.text2)) abort();
    // the line ends with TAB name TAB path
    const std::string tail = "\t" + std::string(e.text1) + "\t" + std::string(e.text2);
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) abort();
    return 0;
}
