// The program's own query keys: each place strips its own subset, and
// nothing else of the query.
#include <gtest/gtest.h>

#include <string>

#include "libblock/block/bd_keys.h"

namespace {

// Runs the in-place key stripper on a private copy of a URL and compares the text left for each
// place value, so removed keys and the order of the rest are checked together. The copy is sized
// to URL_BUF_SIZE first because the stripper gets a bare pointer and no length; returning through
// c_str() ends the result at the first NUL and drops the padding.
std::string strip(std::string url, uint32_t places)
{
    url.resize(URL_BUF_SIZE);
    bd_keys_strip(url.data(), places);
    return url.c_str();
}

const char k_all[] =
    "http://h/a.img?alg=aes&key=00&flags=d&sector_size=4096&vol_idx=1&sector_off=8&connect_timeout=1&"
    "read_timeout=2&write_timeout=3&proxy=p&proxy_url=u&username=n&password=w&cookie=c&ftpport=-&debug=1&"
    "fsize=9&acquiry_soft_ver=v&wcache=w.zvi&other=1";

TEST(BdKeys, EachPlaceStripsItsOwnSubset)
{
    struct row {
        uint32_t place;
        const char *left;
    };
    const row rows[] = {
        {BD_KEY_URL, "http://h/a.img?wcache=w.zvi&other=1"},
        {BD_KEY_ZVI_SOURCE,
         "http://h/a.img?sector_size=4096&connect_timeout=1&read_timeout=2&write_timeout=3&proxy=p&proxy_url=u&"
         "username=n&password=w&cookie=c&ftpport=-&debug=1&fsize=9&acquiry_soft_ver=v&wcache=w.zvi&other=1"},
        {BD_KEY_ZVI_NAME,
         "http://h/a.img?alg=aes&key=00&flags=d&vol_idx=1&sector_off=8&connect_timeout=1&read_timeout=2&"
         "write_timeout=3&proxy=p&proxy_url=u&username=n&password=w&cookie=c&ftpport=-&debug=1&wcache=w.zvi&"
         "other=1"},
        {BD_KEY_ZVI_DESC,
         "http://h/a.img?sector_size=4096&vol_idx=1&sector_off=8&connect_timeout=1&read_timeout=2&"
         "write_timeout=3&proxy=p&proxy_url=u&username=n&password=w&cookie=c&ftpport=-&debug=1&fsize=9&"
         "acquiry_soft_ver=v&other=1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.place);
        EXPECT_EQ(strip(k_all, r.place), r.left);
    }
}

TEST(BdKeys, EveryItemOfAKey)
{
    // Repeated keys are removed at both ends of the query, and the kept item moves up to follow
    // the question mark.
    EXPECT_EQ(strip("http://h/a?alg=1&x=2&alg=3", BD_KEY_URL), "http://h/a?x=2");
    EXPECT_EQ(strip("/p/a?alg=1&x=2&alg=3&wcache=w", BD_KEY_ZVI_SOURCE), "/p/a?x=2&wcache=w");
}

}  // namespace
