// Opening by path and URL, archive volumes through a fake volume driver, and
// reopening.  The volume driver is process-wide and cannot be taken back,
// so the tests that set it run in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "vfile_test_util.h"
#include "../../../support/hard_stop.h"
#include "../../../support/log_capture.h"
#include "roreri/basic/pl_vector.h"
#include "roreri/comm/verr.h"
#include "roreri/vfile/zvfile_imp.h"

using vftest::temp_dir;

namespace {

// A driver over a string that records the paths and flags it was opened with.
struct recorder {
    static std::vector<std::string> &paths() {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<uint32_t> &flags() {
        static std::vector<uint32_t> v;
        return v;
    }
    static int &closes() {
        static int n;
        return n;
    }
    static uintptr_t open(uintptr_t ctx, const char *path, uint32_t oflag) {
        paths().push_back(path);
        flags().push_back(oflag);
        auto *c = reinterpret_cast<vftest::counting *>(ctx);
        return c ? reinterpret_cast<uintptr_t>(c) : 0;
    }
    static int close(uintptr_t) {
        ++closes();
        return 0;
    }
    static zvfile_drv make(vftest::counting *c) {
        zvfile_drv d = *vftest::counting::drv();
        d.open = open;
        d.close = close;
        d.context = reinterpret_cast<uintptr_t>(c);
        return d;
    }
    static void reset() {
        paths().clear();
        flags().clear();
        closes() = 0;
    }
};

// The fake volume driver: an archive is any path the test lists; each holds
// files whose content names the archive and the file.
struct fake_vol {
    std::string archive;
    bool mounted = true;
};
struct fake_file {
    std::string data;
    size_t pos = 0;
};
struct fake {
    std::vector<std::string> mounts;    // archive paths asked for
    std::vector<std::string> umounts;   // archive paths of unmounted volumes
    std::vector<std::string> opens;     // inner paths asked for
    std::vector<fake_vol *> vols;       // every volume made (freed by the test)
    int null_volume_opens = 0;

    static fake &g() {
        static fake f;
        return f;
    }
    static std::string content(const std::string &archive, const std::string &inner) {
        return "[" + archive + "|" + inner + "]";
    }
    static uintptr_t mount(const char *path, pl_err *errp, uintptr_t, uintptr_t) {
        g().mounts.push_back(path);
        if (strstr(path, "missing")) {
            ERRP_SET(errp, -102, "no archive at this place");
            return 0;
        }
        auto *v = new fake_vol{path};
        g().vols.push_back(v);
        return reinterpret_cast<uintptr_t>(v);
    }
    static void umount(uintptr_t h) {
        auto *v = reinterpret_cast<fake_vol *>(h);
        g().umounts.push_back(v->archive);
        v->mounted = false;
    }
    static uintptr_t open(uintptr_t vol, const char *inner, uint32_t) {
        g().opens.push_back(inner);
        if (!vol) {
            ++g().null_volume_opens;
            return 0;
        }
        auto *v = reinterpret_cast<fake_vol *>(vol);
        if (!v->mounted || strstr(inner, "absent")) return 0;
        return reinterpret_cast<uintptr_t>(new fake_file{content(v->archive, inner)});
    }
    static int close(uintptr_t h) {
        delete reinterpret_cast<fake_file *>(h);
        return 0;
    }
    static int64_t size(uintptr_t h) { return (int64_t)reinterpret_cast<fake_file *>(h)->data.size(); }
    static int64_t seek(uintptr_t h, int64_t off, int whence) {
        auto *f = reinterpret_cast<fake_file *>(h);
        int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)f->pos : (int64_t)f->data.size();
        if (base + off < 0) return -1;
        f->pos = (size_t)(base + off);
        return (int64_t)f->pos;
    }
    static int64_t read(uintptr_t h, void *buf, uint32_t len) {
        auto *f = reinterpret_cast<fake_file *>(h);
        if (f->pos >= f->data.size()) return 0;
        size_t n = std::min<size_t>(len, f->data.size() - f->pos);
        memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        return (int64_t)n;
    }
    static zvfile_drv *drv() {
        static zvfile_drv d = {.mount = mount,
                               .umount = umount,
                               .open = open,
                               .close = close,
                               .size = size,
                               .seek = seek,
                               .read = read,
                               .write = nullptr,
                               .flush = nullptr,
                               .context = 0};
        return &d;
    }
    void clear() {
        mounts.clear();
        umounts.clear();
        opens.clear();
    }
    ~fake() {
        for (auto *v : vols) delete v;
    }
};

std::string slurp(zvfile_ctx *f) { return vftest::drain(f, 4096); }

}  // namespace

// Local paths and URL forms: the path part is opened, the query is not part
// of it.
TEST(ZvSopen, PathsAndUrls) {
    vftest::start();
    temp_dir t;
    ostest::write_file(t / "plain", "plain data\n");
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {t / "plain", true},
        {t / "plain?key=abc&alg=x", true},        // no crypt callback: key ignored
        {t / "plain?vol_idx=3", true},
        {"file://" + t / "plain", true},
        {"file://" + t / "plain?key=1", true},
        {"  " + t / "plain", true},               // blanks around are no part of a path
        {t / "missing", false},
        {t / "missing?x=1", false},
    };
    for (const auto &c : cases) {
        zvfile_ctx *f = zvopen(c.path.c_str(), "r");
        EXPECT_EQ(f != nullptr, c.opens) << c.path;
        if (!f) continue;
        EXPECT_EQ(f->code_page, 65001u) << c.path;  // path opens are UTF-8
        EXPECT_EQ(f->cipher, 0u);
        EXPECT_EQ(slurp(f), "plain data\n") << c.path;
        EXPECT_EQ(zvclose(f), 0);
    }
    // Writing through a URL with a query writes the path part only.
    zvfile_ctx *w = zvsopen((t / "made?key=zz").c_str(), "w", 16);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zvputs("made", w), '\n');
    EXPECT_EQ(zvclose(w), 0);
    EXPECT_EQ(ostest::read_file(t / "made"), "made\n");
    EXPECT_EQ(access((t / "made?key=zz").c_str(), F_OK), -1);
    // Bad modes and shares never reach the file.
    EXPECT_EQ(zvsopen((t / "plain").c_str(), "x", 32), nullptr);
    EXPECT_EQ(zvsopen((t / "plain").c_str(), "r", 100), nullptr);
}

// With a given driver: "type" goes back onto the path with flag 0x100000,
// "cp" sets the code page; an empty path part never reaches the driver.
TEST(ZvSopen, GivenDriverQueries) {
    vftest::start();
    vftest::counting c;
    zvfile_drv d = recorder::make(&c);
    struct Case {
        const char *path;
        const char *want_path;
        uint32_t add_flag;
        uint32_t code_page;
    } cases[] = {
        {"x/y.bin", "x/y.bin", 0, 65001},
        {"x/y.bin?type=zvz", "x/y.bin?type=zvz", 0x100000, 65001},
        {"x/y.bin?cp=936&type=raw", "x/y.bin?type=raw", 0x100000, 936},
        {"x/y.bin?cp=", "x/y.bin", 0, 65001},
        {"x/y.bin?key=secret", "x/y.bin", 0, 65001},
    };
    for (const auto &k : cases) {
        recorder::reset();
        zvfile_ctx *f = zvopen_drv(k.path, "rb", &d);
        ASSERT_NE(f, nullptr) << k.path;
        ASSERT_EQ(recorder::paths().size(), 1u);
        EXPECT_EQ(recorder::paths()[0], k.want_path);
        EXPECT_EQ(recorder::flags()[0], (uint32_t)(0x501 | k.add_flag)) << k.path;
        EXPECT_EQ(f->code_page, k.code_page) << k.path;
        EXPECT_EQ(zvclose(f), 0);
        EXPECT_EQ(recorder::closes(), 1);
    }
    for (const char *bad : {"", "?type=zvz", "   "}) {
        recorder::reset();
        EXPECT_EQ(zvopen_drv(bad, "r", &d), nullptr) << bad;
        EXPECT_TRUE(recorder::paths().empty()) << bad;
    }
    // A driver that gives no handle: NULL, nothing to close.
    recorder::reset();
    zvfile_drv none = recorder::make(nullptr);
    EXPECT_EQ(zvopen_drv("a", "r", &none), nullptr);
    EXPECT_EQ(recorder::closes(), 0);
    // Openers by id: code page 0.
    zvfile_ctx *m = zvopen_str("text");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code_page, 0u);
    zvclose(m);
}

// Without a volume driver an archive-looking path is a plain path.
TEST(ZvVolume, NoDriverMeansPlainPaths) {
    vftest::start();
    temp_dir t;
    IN_CHILD({
        ASSERT_EQ(mkdir((t / "a.zip").c_str(), 0700), 0);
        ASSERT_TRUE(ostest::write_file(t / "a.zip/b", "plain b"));
        zvfile_ctx *f = zvopen((t / "a.zip/b").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(slurp(f), "plain b");
        EXPECT_EQ(f->volume, 0u);
        zvclose(f);
        char out[4096] = "";
        EXPECT_EQ(zvfile_vfs_mount("/x.zip", out, 0, 0), -1);
        EXPECT_EQ(zvfile_vfs_umount("0"), -1);
        EXPECT_EQ(zvopen("0:b", "r"), nullptr);  // no volume 0
    });
}

TEST(ZvVolume, ArchivePaths) {
    vftest::start();
    temp_dir t;
    IN_CHILD({
        fake &g = fake::g();
        zvfile_vfs_set_drv(fake::drv());
        ASSERT_EQ(mkdir((t / "d.zipx").c_str(), 0700), 0);
        ASSERT_TRUE(ostest::write_file(t / "d.zipx/inner.txt", "local file"));
        ASSERT_EQ(mkdir((t / "e.zipq").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((t / "e.zipq/f.zip").c_str(), 0700), 0);
        ASSERT_TRUE(ostest::write_file(t / "e.zipq/f.zip/g", "second zip is not looked at"));
        struct Case {
            std::string path;
            std::string mount;  // archive asked for ("" none)
            std::string inner;
            std::string want;   // content, "" when the open fails
        } cases[] = {
            {"/arc/ARCH.ZIP\\inner.txt", "/arc/ARCH.ZIP", "inner.txt", "[/arc/ARCH.ZIP|inner.txt]"},
            {"/arc/a.Zip/dir/x", "/arc/a.Zip", "dir/x", "[/arc/a.Zip|dir/x]"},
            {"/arc/s.7z/y", "/arc/s.7z", "y", "[/arc/s.7z|y]"},
            {"/arc/s.7z/b.zip/c", "/arc/s.7z/b.zip", "c", "[/arc/s.7z/b.zip|c]"},  // ".zip" is tried first
            {t / "d.zipx/inner.txt", "", "", "local file"},
            {t / "e.zipq/f.zip/g", "", "", "second zip is not looked at"},
            {"/arc/missing.zip/x", "/arc/missing.zip", "", ""},
            {"/arc/a.zip/absent", "/arc/a.zip", "absent", ""},
        };
        for (const auto &c : cases) {
            g.clear();
            zvfile_ctx *f = zvopen(c.path.c_str(), "r");
            EXPECT_EQ(f != nullptr, !c.want.empty()) << c.path;
            EXPECT_EQ(g.mounts, c.mount.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mount})
                << c.path;
            EXPECT_EQ(g.opens, c.inner.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.inner})
                << c.path;
            // A failed inner open gives its volume back at once.
            if (!f && !c.inner.empty()) {
                EXPECT_EQ(g.umounts, std::vector<std::string>{c.mount}) << c.path;
            }
            if (!f) continue;
            EXPECT_EQ(slurp(f), c.want) << c.path;
            EXPECT_EQ(f->volume != 0, !c.mount.empty());
            EXPECT_FALSE(f->flags & ZVFILE_F_VOLNUM);
            EXPECT_TRUE(g.umounts.empty());
            EXPECT_EQ(zvclose(f), 0);
            // A volume found through the path belongs to the stream.
            EXPECT_EQ(g.umounts, c.mount.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mount})
                << c.path;
        }
        EXPECT_EQ(zvfile_vfs_count(), 0u);
    });
}

TEST(ZvVolume, NumberedVolumes) {
    vftest::start();
    IN_CHILD({
        fake &g = fake::g();
        zvfile_vfs_set_drv(fake::drv());
        char out[4096];
        ASSERT_EQ(zvfile_vfs_mount("/v/zero.zip", out, 0, 0), 0);
        EXPECT_STREQ(out, "0");
        {
            log_capture cap;
            EXPECT_EQ(zvopen("1:inner", "r"), nullptr);
            std::string logged = log_capture::join(cap.take());
            EXPECT_NE(logged.find("vol_idx=1 > max_vol_count=1"), std::string::npos) << logged;
        }
        ASSERT_EQ(zvfile_vfs_mount("/v/one.zip", out, 0, 0), 0);
        EXPECT_STREQ(out, "1");
        zvfile_ctx *f = zvopen("1:dir/inner", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->flags & ZVFILE_F_VOLNUM);
        EXPECT_EQ(g.opens.back(), "dir/inner");
        EXPECT_EQ(slurp(f), "[/v/one.zip|dir/inner]");
        EXPECT_EQ(zvclose(f), 0);
        EXPECT_TRUE(g.umounts.empty());  // numbered volumes stay mounted
        EXPECT_EQ(zvfile_vfs_count(), 2u);
        EXPECT_EQ(zvopen("0:absent", "r"), nullptr);
        EXPECT_TRUE(g.umounts.empty());

        // Volume 0 of three goes: 1 and 2 become 0 and 1.
        ASSERT_EQ(zvfile_vfs_mount("/v/two.zip", out, 0, 0), 0);
        EXPECT_STREQ(out, "2");
        EXPECT_EQ(zvfile_vfs_umount("3"), -1);
        EXPECT_EQ(zvfile_vfs_umount("-1"), -1);
        EXPECT_EQ(zvfile_vfs_umount("0"), 0);
        EXPECT_EQ(g.umounts, std::vector<std::string>{"/v/zero.zip"});
        EXPECT_EQ(zvfile_vfs_count(), 2u);
        for (auto [path, want] : {std::pair{"0:a", "[/v/one.zip|a]"}, std::pair{"1:b", "[/v/two.zip|b]"}}) {
            zvfile_ctx *s = zvopen(path, "r");
            ASSERT_NE(s, nullptr) << path;
            EXPECT_EQ(slurp(s), want);
            zvclose(s);
        }

        // A failing mount logs the archive path with its secrets masked.
        {
            log_capture cap;
            EXPECT_EQ(zvfile_vfs_mount("/v/missing.zip?key=topsecret", out, 0, 0), -1);
            std::string logged = log_capture::join(cap.take());
            EXPECT_NE(logged.find("mount ["), std::string::npos) << logged;
            EXPECT_NE(logged.find("no archive at this place"), std::string::npos) << logged;
            EXPECT_EQ(logged.find("topsecret"), std::string::npos) << logged;
        }
        EXPECT_EQ(zvfile_vfs_count(), 2u);

        // All unmounted: the slots stay, empty, and no driver sees an empty volume.
        EXPECT_EQ(zvfile_vfs_umount_all(), 0);
        EXPECT_EQ(g.umounts, (std::vector<std::string>{"/v/zero.zip", "/v/one.zip", "/v/two.zip"}));
        EXPECT_EQ(zvopen("0:a", "r"), nullptr);
        EXPECT_EQ(g.null_volume_opens, 0);
        EXPECT_EQ(zvfile_vfs_umount("1"), 0);
        EXPECT_EQ(g.umounts.size(), 3u);
        EXPECT_EQ(zvfile_vfs_count(), 1u);
    });
}

TEST(ZvVolume, DriverChecksStopTheProcess) {
    vftest::start();
    EXPECT_HARD_STOP(zvfile_vfs_set_drv(nullptr), "drv != NULL");
    zvfile_drv d = *fake::drv();
    d.mount = nullptr;
    EXPECT_HARD_STOP(zvfile_vfs_set_drv(&d), "drv->mount != NULL");
    d = *fake::drv();
    d.umount = nullptr;
    EXPECT_HARD_STOP(zvfile_vfs_set_drv(&d), "drv->umount != NULL");
}

// Reopening keeps the record, its buffer, code page and own value, and
// closes the old handle.
TEST(ZvReopen, SwitchesFiles) {
    vftest::start();
    temp_dir t;
    zvfile_ctx *f = zvopen((t / "one").c_str(), "w");
    ASSERT_NE(f, nullptr);
    uint8_t *buf = f->buf;
    f->code_page = 1252;
    EXPECT_EQ(zvwrite("first", 1, 5, f), 5u);  // still buffered
    EXPECT_EQ(zvreopen((t / "two").c_str(), "w", f), f);
    EXPECT_EQ(ostest::read_file(t / "one"), "first");  // flushed before the switch
    EXPECT_EQ(f->buf, buf);
    EXPECT_EQ(f->code_page, 1252u);
    EXPECT_EQ(f->own, 1u);
    EXPECT_EQ(zvwrite("second", 1, 6, f), 6u);
    // Read-only now: it leaves the list of writable streams.
    EXPECT_EQ(zvreopen((t / "one").c_str(), "r", f), f);
    EXPECT_EQ(ostest::read_file(t / "two"), "second");
    EXPECT_TRUE(f->flags & ZVFILE_F_NOWRITE);
    {
        zvfile_list_lock();
        pl_vector *l = zvfile_list();
        bool listed = false;
        for (uint32_t i = 0; i < l->count; ++i) listed = listed || l->ptrs[i] == f;
        zvfile_list_unlock();
        EXPECT_FALSE(listed);
    }
    EXPECT_EQ(slurp(f), "first");
    EXPECT_EQ(zvwrite("x", 1, 1, f), 0u);
    // Back to writing: listed again, so a flush of every stream reaches it.
    EXPECT_EQ(zvreopen((t / "three").c_str(), "a", f), f);
    EXPECT_EQ(zvputs("third", f), '\n');
    EXPECT_EQ(zvflush(nullptr), 0);
    EXPECT_EQ(ostest::read_file(t / "three"), "third\n");
    // A failed open and no path both close the stream.
    EXPECT_EQ(zvputs("more", f), '\n');
    EXPECT_EQ(zvreopen((t / "no/such/dir/x").c_str(), "r", f), nullptr);
    EXPECT_EQ(ostest::read_file(t / "three"), "third\nmore\n");
    zvfile_ctx *g = zvopen((t / "four").c_str(), "w");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(zvputs("four", g), '\n');
    EXPECT_EQ(zvreopen(nullptr, "w", g), nullptr);
    EXPECT_EQ(ostest::read_file(t / "four"), "four\n");
}

// A standard stream (own 0) reopened onto a file leaves its descriptor open.
TEST(ZvReopen, StandardOutputKeepsItsDescriptor) {
    vftest::start();
    temp_dir t;
    std::string p = t / "out";
    IN_CHILD({
        ASSERT_EQ(zvreopen(p.c_str(), "w", zv_stdout), zv_stdout);
        EXPECT_EQ(zv_stdout->own, 0u);
        zv_puts("to the file");
        EXPECT_EQ(zvflush(zv_stdout), 0);
        EXPECT_EQ(ostest::read_file(p), "to the file\n");
        EXPECT_NE(fcntl(1, F_GETFD), -1);
    });
}

// Bytes that a FIFO gave for the byte-order-mark check are not lost when
// the stream switches to it.
TEST(ZvReopen, OntoAFifo) {
    vftest::start();
    temp_dir t;
    std::string p = t / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    ostest::write_file(t / "start", "start\n");
    for (const char *prefix : {"", "\\xef\\xbb\\xbf"}) {
        std::string writer = ostest::run("(" + ostest::python() + " -c 'import sys; f = open(\"" + p +
                                         "\", \"wb\"); f.write(b\"" + prefix +
                                         "line one\\nline two\\n\"); f.close()' >/dev/null 2>&1 &) ; echo ok");
        ASSERT_EQ(writer, "ok\n");
        zvfile_ctx *f = zvopen((t / "start").c_str(), "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(zvreopen(p.c_str(), "r", f), f);
        char line[64];
        ASSERT_NE(zvgets(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, "line one\n");
        ASSERT_NE(zvgets(line, sizeof(line), f), nullptr);
        EXPECT_STREQ(line, "line two\n");
        EXPECT_EQ(zvgets(line, sizeof(line), f), nullptr);
        EXPECT_EQ(zvclose(f), 0);
    }
}
