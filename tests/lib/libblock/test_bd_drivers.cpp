// The layer over its own drivers: what the layer logs while opening a local
// file never shows secret query values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/log_capture.h"

TEST(BdDrivers, KeyNeverLogged)
{
    bd_init();
    test_files::write_file(bd_test_dir() + "/f", bd_test_bytes(4096, 1));
    log_capture cap;
    pl_err err = {};
    bd_dev *dev = bd_open2s("f?key=00112233&passwd=pw123456", BD_O_RDONLY, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(bd_drv_name(dev), "file");
    bd_close(dev);
    auto lines = cap.take();
    bool saw_open = false;
    for (const auto &l : lines) {
        EXPECT_EQ(l.text.find("00112233"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("pw123456"), std::string::npos) << l.text;
        if (l.text.rfind("open [", 0) == 0) saw_open = true;
    }
    EXPECT_TRUE(saw_open) << log_capture::join(lines);
}
