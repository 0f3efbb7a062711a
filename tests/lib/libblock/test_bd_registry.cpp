// Registry: size types, sector sizes, driver choice order, init once.
#include <gtest/gtest.h>

#include <cstring>

#include "bd_test_env.h"
#include "libblock/block/bd_builtin.h"
#include "libblock/block/block.h"
#include "support/fake_bdrv.h"

// These tests check the registry's lookup tables and the way a driver is chosen for a path. The
// table tests compare fixed inputs with expected answers, including values just outside the valid
// range. The choice tests register fake drivers and watch which one bd_probe_type or
// bd_find_driver returns. Those that reorder or empty the driver lists run in a child process,
// because the lists are shared by the whole process.
TEST(BdRegistry, SizeTypeOfRawType)
{
    struct {
        uint32_t raw;
        uint32_t size_type;
        const char *name;
    } cases[] = {
        {0, 3, "unlimited size type"}, {1, 3, "unlimited size type"},  {2, 2, "extensible size type"},
        {3, 3, "unlimited size type"}, {4, 3, "unlimited size type"},  {5, 1, "fixed size type"},
        {6, 1, "fixed size type"},     {7, 3, "unlimited size type"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bd_size_type_of(c.raw), c.size_type) << "raw " << c.raw;
        EXPECT_STREQ(bd_size_type_name(bd_size_type_of(c.raw)), c.name) << "raw " << c.raw;
    }
    // Valid size types run from 1 to 3, so 0 and 4 are the nearest values outside.
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
    EXPECT_STREQ(bd_size_type_name(4), "error size type");
}

TEST(BdRegistry, SectorSizes)
{
    struct {
        int64_t n;
        int valid;
    } valid[] = {{512, 1}, {1024, 1}, {2048, 1}, {4096, 1}, {0, 0}, {256, 0}, {1000, 0}, {8192, 0}, {-512, 0}};
    for (const auto &c : valid) EXPECT_EQ(bd_sector_size_valid(c.n), c.valid) << c.n;
    // Indexes 1 to 4 give the sizes; 0, 5 and the negative index below give 0, which is not a
    // valid sector size.
    const int32_t by_index[] = {0, 512, 1024, 2048, 4096, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(bd_sector_size_by_index(i), by_index[i]) << i;
    EXPECT_EQ(bd_sector_size_by_index(-1), 0);
    EXPECT_STREQ(bd_sector_size_list(), "512 1024 2048 4096");
}

TEST(BdRegistry, ProbeByPath)
{
    // The fake drivers must be registered before their schemes can be probed.
    fake_bdrv_register();
    EXPECT_EQ(bd_probe_type("fake:///tmp/x"), FAKE_BDRV_TYPE);
    EXPECT_STREQ(bd_probe_name("fake:///tmp/x"), "fake");
    EXPECT_EQ(bd_probe_type("fakero:///tmp/x"), FAKE_BDRV_RO_TYPE);
    EXPECT_EQ(bd_probe_driver(nullptr), nullptr);
}

namespace {

int g_plugin_probes = 0;
// Accepts only if the scheme, the read-only flag and the opaque pointer all match. A wrong flag or
// pointer passed by the registry therefore shows up as a declined path. The counter's own address
// serves as the opaque value.
int plugin_probe(const char *path, uint32_t oflag, void *opaque)
{
    g_plugin_probes++;
    return strncmp(path, "fake://", 7) == 0 && oflag == BD_O_RDONLY && opaque == &g_plugin_probes ? 0 : -1;
}

}  // namespace

// The driver choice asks plug-ins (load order) before the built-ins, and the
// built-ins from the last registered back; probing runs read-only.
TEST(BdRegistryDeathTest, PluginsBeforeBuiltinsLastFirst)
{
    // Exit code 1 means the later built-in, type 77, did not win over the first. Code 2 means the
    // plug-in was not chosen or was not asked exactly once; the probe made before its registration
    // does not count. Code 3 means a declined path did not reach the built-ins.
    EXPECT_EXIT(
        {
            fake_bdrv_register();
            static bd_drv second = *fake_bdrv_desc();
            second.type = 77;
            second.name = "second";
            bd_register_builtin(&second);  // registered later: asked first
            if (bd_probe_type("fake:///x") != 77) exit(1);
            static bd_drv plug = *fake_bdrv_desc();
            plug.type = BD_TYPE_PLUGIN;
            plug.name = "plug";
            plug.probe = plugin_probe;
            plug.opaque = &g_plugin_probes;
            bd_register_plugin(&plug);
            if (bd_probe_type("fake:///x") != BD_TYPE_PLUGIN || g_plugin_probes != 1) exit(2);
            // a path the plug-in declines falls through to the built-ins
            if (bd_probe_type("fakero:///x") != FAKE_BDRV_RO_TYPE) exit(3);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BdRegistryDeathTest, InitRunsOnceEvenAfterExit)
{
    // The second path is a plain file name, which the file driver would normally take. Finding no
    // driver for it shows that the second bd_init did not bring back even the ordinary built-ins.
    EXPECT_EXIT(
        {
            bd_init();
            size_t n = 0;
            bd_builtin_list(&n);
            bd_exit();
            bd_init();
            // nothing is registered again: the lists stay empty
            if (bd_find_driver("fake:///x", BD_O_RDONLY) != nullptr) exit(1);
            if (bd_find_driver("/tmp/x", BD_O_RDONLY) != nullptr) exit(2);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}
