// The plug-in loader and the comm adaptor, with the stand-in modules of
// tests/support/plug_module.cpp.  A loaded module stays registered for the
// rest of the process; each stand-in takes only its own scheme, so the
// other tests keep their drivers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/bd_plug/bd_plug.h"
#include "libblock/block/bd_builtin.h"
#include "libblock/block/block.h"
#include "support/log_capture.h"

namespace {

// The tests load modules from ZV_PLUG_DIR in two ways. bd_load_plugins and bd_load_conf_plugins
// take lists, after which devices are opened by scheme through the block layer. libplugin_init
// instead hands a descriptor straight to the test, which calls its functions itself and releases
// it with libplugin_free. Tests that need the registered modules call load_fixed_and_ext first, so
// they can run alone or in any order. What a module or the loader did inside is read from captured
// log lines and from the process's memory map.
std::string module(const char *variant)
{
    return std::string(ZV_PLUG_DIR) + "/zv_plug_" + variant + ".so";
}

// The fixed and the extensible module, loaded once per process.
void load_fixed_and_ext()
{
    // The flag is set before the load, so a failed load is reported once and not tried again. The
    // ASSERT only leaves this helper; the calling test goes on.
    static bool done = false;
    if (done) return;
    done = true;
    std::string list = module("fixed") + "|" + module("ext");
    ASSERT_EQ(bd_load_plugins(list.c_str()), 0);
}

// The pid is put into the command as a number because "self" would name the cat process and not
// this one.
bool mapped(const char *name)
{
    std::string maps;
    bd_test_run("cat /proc/" + std::to_string(getpid()) + "/maps", &maps);
    return maps.find(name) != std::string::npos;
}

// Counts lines and not occurrences: a line holding the text twice adds 1.
int count_lines(const std::vector<captured_line> &lines, const std::string &text)
{
    int n = 0;
    for (const auto &l : lines) n += l.text.find(text) != std::string::npos;
    return n;
}

// A failed open is reported here with its error text, but the null pointer is still returned, so
// callers need their own ASSERT_NE before using it.
bd_dev *open_dev(const char *path, uint32_t oflag = BD_O_RDWR)
{
    pl_err err = {};
    bd_dev *dev = bd_open2s(path, oflag, nullptr, &err);
    EXPECT_NE(dev, nullptr) << path << ": " << errp_str(&err);
    return dev;
}

}  // namespace

TEST(BdPlug, LoadsListInOrderAndProbes)
{
    // The capture has to start before the load, or the loader's lines are missed.
    log_capture cap;
    load_fixed_and_ext();
    auto lines = cap.take();
    std::string order;
    for (const auto &l : lines)
        if (l.text.find("plugin_name=[") == 0) order += l.text;
    // If an earlier test already loaded the modules, load_fixed_and_ext returns at once and
    // nothing is captured, so the order can only be checked when there are lines.
    if (!lines.empty()) {
        // loaded here, not by an earlier test of this process
        EXPECT_EQ(order, "plugin_name=[plugfixed]\nplugin_name=[plugext]\n") << log_capture::join(lines);
    }
    EXPECT_EQ(bd_probe_type("plugfixed://disk"), BD_TYPE_PLUGIN);
    EXPECT_STREQ(bd_probe_name("plugfixed://disk"), "plugfixed");
    EXPECT_STREQ(bd_probe_name("plugext://disk"), "plugext");
    EXPECT_EQ(bd_probe_type("/tmp/plain"), BD_TYPE_FILE);
}

TEST(BdPlug, ConfListTakesDigitKeysInOrder)
{
    std::string ini = bd_test_path("plugins.ini");
    // The key x stands between the two digit keys and names a valid module, so its absence from
    // the log shows that the key was skipped and not that the load failed.
    std::string text = "[bd_plugins_load]\n0=" + module("nosync") + "\nx=" + module("ext") + "\n1=" + module("fixed") +
                       "\n";
    test_files::write_file(ini, std::vector<uint8_t>(text.begin(), text.end()));
    log_capture cap;
    EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    auto lines = cap.take();
    std::string loaded;
    for (const auto &l : lines)
        if (l.text.find(" ==>\n") != std::string::npos) loaded += l.text;
    EXPECT_EQ(loaded, "[" + module("nosync") + "] ==>\n[" + module("fixed") + "] ==>\n") << log_capture::join(lines);
    EXPECT_EQ(count_lines(lines, "bd_plug_list=[" + module("nosync") + "|" + module("fixed") + "]"), 1);
    EXPECT_EQ(bd_load_conf_plugins(bd_test_path("missing.ini").c_str()), -1);
}

// The fixed-size module device: size fixed at 1000, writes cut there.
TEST(BdPlug, FixedDeviceIo)
{
    load_fixed_and_ext();
    bd_dev *dev = open_dev("plugfixed://disk");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_size(dev), 1000);
    char buf[512];
    memset(buf, 0x5a, sizeof(buf));
    // 800 + 512 would end at 1312; only the 200 bytes up to 1000 are taken.
    EXPECT_EQ(bd_pwrite(dev, buf, 512, 800), 200);
    {
        log_capture cap;
        // The driver's own entry is called instead of bd_pwrite, so the adaptor itself meets the
        // offset past the end. It answers 0 and logs the reason.
        EXPECT_EQ(dev->drv->write(dev, dev->handle, 1001, buf, 512), 0);
        EXPECT_EQ(count_lines(cap.take(), "roffset=1001 > fsize=1000"), 1);
    }
    EXPECT_EQ(dev->drv->read(dev, dev->handle, 1000, buf, 512), 0);
    memset(buf, 0, sizeof(buf));
    // The buffer was cleared, so 0x5a can only come from the device. The read starts at 700, which
    // makes buf[99] offset 799, never written, and buf[100] offset 800, the first byte written
    // above.
    EXPECT_EQ(bd_pread(dev, buf, 512, 700), 300);
    EXPECT_EQ(buf[99], 0);
    EXPECT_EQ(buf[100], 0x5a);

    os_file_info info = {};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, BD_RAW_VIRTUAL);
    EXPECT_STREQ(info.model, "bd_type=plugfixed");
    // Preset to 9 so that the 0 checked below must have been stored by the call.
    uint32_t pack = 9;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0u);
    EXPECT_EQ(bd_sync(dev), 0);
    uint64_t to = 10;
    EXPECT_EQ(dev->drv->ioctl(dev, dev->handle, BLOCK_TRUNCATE, &to, sizeof(to)), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_STREQ(bd_errstr(dev), "Not supported.");
    EXPECT_EQ(bd_close(dev), 0);
}

TEST(BdPlug, ExtensibleDevicePassesWritesPastItsSize)
{
    load_fixed_and_ext();
    bd_dev *dev = open_dev("plugext://disk");
    ASSERT_NE(dev, nullptr);
    char buf[512] = {};
    // The same offset and length gave 0 on the fixed device; here the whole 512 bytes are
    // accepted.
    EXPECT_EQ(dev->drv->write(dev, dev->handle, 1001, buf, 512), 512);
    os_file_info info = {};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, BD_RAW_FILE);
    bd_close(dev);
}

TEST(BdPlug, ModuleErrors)
{
    load_fixed_and_ext();
    // This path opens normally and fails only on the read, so the module's ENOSPC has to travel
    // through the adaptor into the device's error.
    bd_dev *dev = open_dev("plugfixed://enospc");
    ASSERT_NE(dev, nullptr);
    char buf[512];
    EXPECT_EQ(bd_pread(dev, buf, 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), os_verr_get(ENOSPC));
    EXPECT_STREQ(bd_errstr(dev), verr2str(os_verr_get(ENOSPC)));
    bd_close(dev);

    pl_err err = {};
    // When the open itself fails there is no device to ask, so the code and the module's text
    // arrive in the caller's err.
    EXPECT_EQ(bd_open2s("plugfixed://fail_open", BD_O_RDONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(errp_str(&err), "plug device cannot be opened");
}

TEST(BdPlug, ModuleWithoutSync)
{
    // The descriptor is not registered here. The test owns it and must close the handle before
    // libplugin_free, since close is reached through the descriptor.
    bd_drv *drv = libplugin_init(module("nosync").c_str());
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->type, BD_TYPE_PLUGIN);
    EXPECT_STREQ(drv->name, "plugnosync");
    EXPECT_STREQ(drv->exts, ".plugnosync");
    EXPECT_EQ(drv->support_open, 3);
    // A bare record stands in for the one the block layer would supply. The adaptor reaches it
    // through args and fills in fsize on open and err on failure.
    bd_dev dev_rec = {};
    bd_open_args args = {nullptr, BD_O_RDWR, 0, &dev_rec, drv->opaque, "plugnosync://d"};
    void *h = drv->open("plugnosync://d", &args);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dev_rec.fsize, 1000u);
    EXPECT_EQ(drv->ioctl(&dev_rec, h, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(dev_rec.err.code, -37);
    EXPECT_STREQ(errp_str(&dev_rec.err), "Not supported.");
    drv->close(h);
    libplugin_free(drv);
}

// A module that lacks a required export runs none of its code and is
// closed again.
TEST(BdPlug, ModuleWithoutPwriteIsRefusedAndUnmapped)
{
    log_capture cap;
    // Three traces are checked below: the missing symbol is named in the log, the module's init
    // line is absent, and the file is gone from the memory map.
    EXPECT_EQ(libplugin_init(module("nopwrite").c_str()), nullptr);
    auto lines = cap.take();
    EXPECT_EQ(count_lines(lines, "os_dlsym zv_disk_plug_pwrite failed\n"), 1) << log_capture::join(lines);
    EXPECT_EQ(count_lines(lines, "module init"), 0);
    EXPECT_FALSE(mapped("zv_plug_nopwrite.so"));
    EXPECT_EQ(libplugin_init(module("absent").c_str()), nullptr);
}

TEST(BdPlug, FirstAcceptingProbeLogsOnce)
{
    bd_drv *drv = libplugin_init("zv_plug_rel.so");  // beside the executable
    ASSERT_NE(drv, nullptr);
    // Capturing starts after the load, so only the probes count. One is declined and two are
    // accepted, yet a single "use plugin" line is expected.
    log_capture cap;
    EXPECT_NE(drv->probe("other://x", BD_O_RDONLY, drv->opaque), 0);
    EXPECT_EQ(drv->probe("plugrel://x", BD_O_RDONLY, drv->opaque), 0);
    EXPECT_EQ(drv->probe("plugrel://y", BD_O_RDONLY, drv->opaque), 0);
    auto lines = cap.take();
    EXPECT_EQ(count_lines(lines, "use plugin ["), 1) << log_capture::join(lines);
    EXPECT_EQ(count_lines(lines, "zv_plug_rel.so] [plugrel]"), 1);
    libplugin_free(drv);
}

// Run by the test below with LD_LIBRARY_PATH naming the modules' folder.
TEST(BdPlugChild, DISABLED_BareNameNotSearched)
{
    // Without the variable the load would fail for a trivial reason and the test would prove
    // nothing.
    ASSERT_NE(getenv("LD_LIBRARY_PATH"), nullptr);
    EXPECT_EQ(libplugin_init("zv_plug_ext.so"), nullptr);
    EXPECT_FALSE(mapped("zv_plug_ext.so"));
}

TEST(BdPlug, BareNameNotSearchedInLibraryPath)
{
    std::string out;
    // A new process is needed because the dynamic loader reads LD_LIBRARY_PATH at program start.
    // The /proc path runs this same executable again.
    int st = bd_test_run(std::string("LD_LIBRARY_PATH=") + ZV_PLUG_DIR + " /proc/" + std::to_string(getpid()) +
                             "/exe --gtest_also_run_disabled_tests --gtest_filter=BdPlugChild.DISABLED_BareNameNotSearched 2>&1",
                         &out);
    EXPECT_EQ(st, 0) << out;
    // A filter that matches no test can also exit with 0, so the output must show that one test
    // ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

namespace {
int static_probe(const char *path, uint32_t, void *)
{
    return strncmp(path, "staticplug://", 13) == 0 ? 0 : -1;
}
}  // namespace

// bd_exit frees the loader's descriptors and leaves a registered static one
// alone; the child ends clean under the leak checker.
TEST(BdPlugDeathTest, ExitFreesOnlyLoaderDescriptors)
{
    // The body runs in a child process, so bd_exit does not strip the drivers from the other
    // tests. Exit codes 1 to 4 tell which step failed.
    EXPECT_EXIT(
        {
            static bd_drv mine = {};
            mine.type = BD_TYPE_PLUGIN;
            mine.name = "staticplug";
            mine.probe = static_probe;
            mine.opaque = &mine;
            bd_register_plugin(&mine);
            bd_drv *loaded = libplugin_init(module("ext").c_str());
            if (!loaded || bd_register_plugin(loaded) != 0) exit(1);
            if (bd_probe_type("staticplug://x") != BD_TYPE_PLUGIN) exit(2);
            bd_exit();
            if (libplugin_owns(loaded)) exit(3);
            if (strcmp(mine.name, "staticplug") != 0 || mine.opaque != &mine) exit(4);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}
