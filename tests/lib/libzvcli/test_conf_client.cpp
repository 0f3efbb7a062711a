// Client settings: finding the configuration directory, [conf] values and
// time-outs, session URLs, resolving "///<session>/<path>" and editing the
// sessions.  The directory is process-wide state, so every case that reads
// or writes the client file runs in a child process with its own temporary
// directories; ZV_ENV_CONF_DIR always points into them so that no file of
// the machine is read.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libzvcli/conf_client.h"
#include "roreri/comm/verr.h"
#include "roreri/string/str_url.h"

namespace {

// Returns what the command prints on standard output, without its trailing newlines. A failed
// popen gives an empty string and the exit status is dropped, so callers notice a failed command
// only by text that differs from what they expect.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    // stat prints "600\n", for example, and the callers compare with plain "600".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Owns one uniquely named directory under /tmp and removes it with its contents on destruction.
// Copying is deleted because two owners would remove the same directory twice.
struct tmp_dir {
    tmp_dir()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char t[] = "/tmp/zv_cli_XXXXXX";
        path = mkdtemp(t);
    }
    ~tmp_dir()
    {
        if (system(("rm -rf '" + path + "'").c_str()) != 0)
            ADD_FAILURE() << "rm " << path;
    }
    tmp_dir(const tmp_dir &) = delete;
    tmp_dir &operator=(const tmp_dir &) = delete;
    std::string at(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the caller goes on. An existing file is replaced, and a subdirectory in name
        // must exist already.
        std::ofstream(at(name), std::ios::binary) << text;
    }
    // Returns the whole file as text. A missing file gives an empty string, just like an empty
    // one.
    std::string read(const std::string &name) const
    {
        std::ifstream f(at(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string path;
};

// Runs body in a death-test child and expects it to end without a failed
// check.  The child sees ZV_ENV_CONF_DIR = conf_dir and works in cwd.
template <class F> [[noreturn]] void child_main(const std::string &conf_dir, const std::string &cwd, F &body)
{
    // An empty conf_dir still sets the variable, to an empty string.
    // FindPathTriesEnvThenWorkingDirectory relies on this to show that an empty candidate is
    // skipped.
    setenv("ZV_ENV_CONF_DIR", conf_dir.c_str(), 1);
    // Values inherited from the caller's shell would hide what the client publishes itself: some
    // cases expect these two variables to be absent until a file is found.
    unsetenv("ZV_CACHE");
    unsetenv("ZV_PROXY_FILE");
    if (chdir(cwd.c_str()) != 0)
        ADD_FAILURE() << "chdir " << cwd;
    body();
    // The parent shows the child's standard error: repeat the failures there.
    const ::testing::TestResult *res = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < res->total_part_count(); i++) {
        const ::testing::TestPartResult &part = res->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                    part.message());
    }
    // _exit does not flush the stdio buffers, so text still held in them would be lost.
    fflush(stdout);
    fflush(stderr);
    // A failed ASSERT in body returns only from body, so control still arrives here and the
    // failure turns into status 1. _exit also skips destructors and exit handlers, so the child
    // does not run the cleanup that belongs to its parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// body runs in the child process: its changes to captured variables, the environment and the
// settled path end with that process, while files it writes stay on disk for the parent to check
// afterwards. Each call therefore starts with a client that has not looked for its directory yet.
template <class F> void in_child(const std::string &conf_dir, const std::string &cwd, F body)
{
    // The empty pattern matches whatever the child prints, so the exit status alone decides. A
    // failure here is not fatal, and the parent goes on with the rest of its case.
    EXPECT_EXIT(child_main(conf_dir, cwd, body), ::testing::ExitedWithCode(0), "");
}

// Fixture: a configuration directory "conf" and an empty working directory
// "cwd"; the client file is written into conf by the case.
class ConfClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the body of the case from running. The framework builds a new
        // fixture for each case, so d is a new directory and neither name can exist yet.
        ASSERT_EQ(mkdir(d.at("conf").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(d.at("cwd").c_str(), 0755), 0);
    }
    void ini(const std::string &text) const { d.write("conf/zv_client.ini", text); }
    std::string ini_path() const { return d.at("conf/zv_client.ini"); }
    template <class F> void child(F body) const { in_child(d.at("conf"), d.at("cwd"), body); }
    tmp_dir d;
};

// Sessions for the resolving cases, one for each outcome: default and explicit ports, a user
// without a password, TLS, local and network records, an unsupported protocol, a missing ip, a
// proxy, and credentials that a URL cannot carry. The ip fe80__1 stands for an IPv6 address and
// comes out as [fe80::1].
const char k_sessions[] =
    "[conf]\n"
    "read_timeout = 30\n"
    "\n"
    "[session/work]\nprot=zvp\nip=10.0.0.5\nport=ZVP_DEF_PORT\n"
    "[session/usr]\nprot=zvp\nip=10.0.0.5\nport=ZVP_DEF_PORT\nuser=bob\n"
    "[session/sec]\nprot=zvp\nuse_ssl=1\nip=fe80__1\nport=7000\n"
    "[session/secdef]\nprot=zvp\nuse_ssl=1\nip=fe80__1\nport=ZVPS_DEF_PORT\n"
    "[session/home]\nprot=loc\n"
    "[session/lan]\nprot=net\n"
    "[session/old]\nprot=ftp\nip=h\n"
    "[session/noip]\nprot=zvp\n"
    "[session/px]\nprot=zvp\nip=h\nuser=u\npwd=p@ss:w\nproxy=my proxy&x\n"
    "[session/badpwd]\nprot=zvp\nip=h\nuser=u\npwd=a/b\n"
    "[session/baduser]\nprot=zvp\nip=h\nuser=a@b\npwd=x\n";

}  // namespace

// ---------------------------------------------------------------------------
// The configuration directory

TEST_F(ConfClient, FindPathTriesEnvThenWorkingDirectory)
{
    struct row {
        const char *what;
        bool env_set;     // ZV_ENV_CONF_DIR names conf (else it is empty)
        bool conf_file;   // conf holds zv_client.ini
        bool cwd_file;    // the working directory holds zv_client.ini
        const char *dir;  // expected winner: "conf", "cwd" or "" (none)
    };
    const row rows[] = {
        {"env wins over cwd", true, true, true, "conf"},
        {"env without file falls back to cwd", true, false, true, "cwd"},
        {"empty env is skipped", false, true, true, "cwd"},
        {"nothing found", true, false, false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The directories are shared by all rows, so files left by the row before would become
        // candidates of this one. The results are ignored because the files may not exist.
        unlink(ini_path().c_str());
        unlink(d.at("cwd/zv_client.ini").c_str());
        if (r.conf_file)
            ini("[conf]\ncache_dir=\n");
        if (r.cwd_file)
            d.write("cwd/zv_client.ini", "[conf]\n");
        const std::string env = r.env_set ? d.at("conf") : "";
        // An empty want marks the row in which nothing is found. For "cwd" it is cwd/zv_client.ini
        // under d, and the proxy file is expected next to it in the same directory.
        const std::string want = r.dir[0] ? d.at(std::string(r.dir) + "/zv_client.ini") : "";
        const std::string proxy = r.dir[0] ? d.at(std::string(r.dir) + "/zv_proxy.ini") : "";
        // Every row needs a process of its own, since the first successful search settles the path
        // for the rest of the process.
        in_child(env, d.at("cwd"), [&] {
            EXPECT_EQ(conf_client_find_path(), want.empty() ? -1 : 0);
            EXPECT_EQ(std::string(conf_client_get_ini_path()), want);
            if (!want.empty()) {
                EXPECT_EQ(std::string(conf_client_get_proxy_path()), proxy);
                // Building a std::string from a null pointer is undefined, so the variable must be
                // known to exist before the next line.
                ASSERT_NE(getenv("ZV_PROXY_FILE"), nullptr);
                EXPECT_EQ(std::string(getenv("ZV_PROXY_FILE")), proxy);
                EXPECT_EQ(getenv("ZV_CACHE"), nullptr) << "an empty cache_dir sets nothing";
                // Settled once: a later change of the candidates does not move it.
                setenv("ZV_ENV_CONF_DIR", "/nonexistent", 1);
                EXPECT_EQ(conf_client_find_path(), 0);
                EXPECT_EQ(std::string(conf_client_get_ini_path()), want);
            } else {
                EXPECT_EQ(getenv("ZV_PROXY_FILE"), nullptr);
            }
        });
    }
}

// Run only as the copied program of ProgramDirectoryIsTheLastCandidate.
TEST(ConfClientProbe, PrintFoundPath)
{
    // In a normal run of the suite this case is skipped; only the command line built in
    // ProgramDirectoryIsTheLastCandidate sets the variable.
    if (getenv("ZV_CLI_PROBE") == nullptr)
        GTEST_SKIP() << "runs only as a probe";
    int r = conf_client_find_path();
    // Nothing is checked here: the parent picks this line out of the output by its "probe=" prefix
    // and compares it whole.
    printf("probe=%d ini=%s\n", r, conf_client_get_ini_path());
}

TEST_F(ConfClient, ProgramDirectoryIsTheLastCandidate)
{
    // A copy of this program in a directory of its own that holds the file.
    ASSERT_EQ(mkdir(d.at("bin").c_str(), 0755), 0);
    const std::string exe = d.at("bin/probe");
    // The process id is written out because cp runs in another process, where /proc/self/exe would
    // name cp itself.
    ASSERT_EQ(system(("cp /proc/" + std::to_string(getpid()) + "/exe '" + exe + "'").c_str()), 0);
    d.write("bin/zv_client.ini", "[conf]\n");
    // Neither conf nor cwd holds a client file, which leaves the directory of the copied program
    // as the only place to find one. The filter runs the probe alone, and grep drops the
    // framework's own output lines.
    const std::string cmd = "cd '" + d.at("cwd") + "' && ZV_CLI_PROBE=1 ZV_ENV_CONF_DIR='" + d.at("conf") + "' '" +
                            exe + "' --gtest_filter=ConfClientProbe.PrintFoundPath 2>/dev/null | grep '^probe='";
    EXPECT_EQ(run(cmd), "probe=0 ini=" + d.at("bin/zv_client.ini"));
}

TEST_F(ConfClient, TryDirPublishesProxyFileAndNonEmptyCache)
{
    // After the C++ escapes the file holds \data\\cache. It is read back as /data/cache:
    // backslashes become slashes and the doubled one collapses into a single slash.
    ini("[conf]\ncache_dir = \\data\\\\cache\n");
    child([&] {
        // A known old value shows that the failed try on the empty cwd leaves the variable alone
        // and that the successful one replaces it.
        setenv("ZV_PROXY_FILE", "old", 1);
        EXPECT_EQ(conf_client_try_dir(d.at("cwd").c_str()), -1);
        EXPECT_STREQ(conf_client_get_ini_path(), "") << "a failed try settles nothing";
        EXPECT_STREQ(getenv("ZV_PROXY_FILE"), "old");
        EXPECT_EQ(conf_client_try_dir(d.at("conf").c_str()), 0);
        EXPECT_EQ(std::string(getenv("ZV_PROXY_FILE")), d.at("conf/zv_proxy.ini"));
        ASSERT_NE(getenv("ZV_CACHE"), nullptr);
        EXPECT_STREQ(getenv("ZV_CACHE"), "/data/cache") << "read from the file in unix form";
        char out[256];
        setenv("ZV_CACHE", "c:\\raw", 1);
        EXPECT_EQ(conf_client_get_str("cache_dir", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "c:\\raw") << "the variable is taken as it stands";
    });
}

TEST_F(ConfClient, SetPathPrefersTheOtherFileNameAndAlwaysSetsCache)
{
    ASSERT_EQ(mkdir(d.at("other").c_str(), 0755), 0);
    d.write("other/zv_client.ini", "[conf]\ncache_dir=/c1\n");
    // The two files differ in cache_dir, so an empty ZV_CACHE proves that the values came from
    // this file; the other one would give /c1.
    d.write("other/zvdk-gui-user.ini", "[conf]\ncache_dir=\n");
    in_child("", d.at("cwd"), [&] {
        // The argument ends in two backslashes and "other", and is expected back with a single
        // slash. ZV_ENV_CONF_DIR is empty in this child, so the argument is what decides.
        EXPECT_EQ(zv_conf_set_path((d.path + "\\\\other").c_str()), 0);
        EXPECT_EQ(std::string(conf_client_get_ini_path()), d.at("other/zvdk-gui-user.ini"));
        EXPECT_EQ(std::string(getenv("ZV_PROXY_FILE")), d.at("other/zv_proxy.ini"));
        ASSERT_NE(getenv("ZV_CACHE"), nullptr) << "set even when empty";
        EXPECT_STREQ(getenv("ZV_CACHE"), "");
    });
    unlink(d.at("other/zvdk-gui-user.ini").c_str());
    // The variable wins over the argument; a missing file is still taken.
    in_child(d.at("other"), d.at("cwd"), [&] {
        EXPECT_EQ(zv_conf_set_path(d.at("cwd").c_str()), 0);
        EXPECT_EQ(std::string(conf_client_get_ini_path()), d.at("other/zv_client.ini"));
        EXPECT_STREQ(getenv("ZV_CACHE"), "/c1");
        EXPECT_EQ(zv_conf_set_path("/nowhere"), 0) << "may be called again";
        EXPECT_EQ(std::string(conf_client_get_ini_path()), d.at("other/zv_client.ini"));
    });
}

// ---------------------------------------------------------------------------
// [conf] values and time-outs

TEST_F(ConfClient, TimeoutsAreAddedOnlyWhenAbsent)
{
    struct row {
        const char *in;
        const char *out;
    };
    // Missing time-outs are appended in the order connect, read, write, the first one after "?" if
    // the URL has no query yet. The 30 comes from the file, 6 and 8 are defaults. In the last row
    // write_timeout=0 counts as present and is not replaced by 8.
    const row with_file[] = {
        {"zvp://h/f", "zvp://h/f?connect_timeout=6&read_timeout=30&write_timeout=8"},
        {"zvp://h/f?read_timeout=5", "zvp://h/f?read_timeout=5&connect_timeout=6&write_timeout=8"},
        {"/data/x.img?a=1&write_timeout=0", "/data/x.img?a=1&write_timeout=0&connect_timeout=6&read_timeout=30"},
    };
    ini("[conf]\nread_timeout = 30\n");
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        for (const row &r : with_file) {
            // The URL is extended in place, so it needs a full-sized writable buffer and not the
            // table's literal.
            char url[URL_BUF_SIZE];
            snprintf(url, sizeof(url), "%s", r.in);
            EXPECT_EQ(conf_client_set_url_timeouts(url), 0);
            EXPECT_STREQ(url, r.out) << r.in;
        }
        // A name that is not one of the time-outs gives 0 instead of an error.
        const std::pair<const char *, int> ints[] = {
            {"connect_timeout", 6}, {"read_timeout", 30}, {"write_timeout", 8}, {"cache_dir", 0}, {"bogus", 0}};
        for (const auto &[name, v] : ints)
            EXPECT_EQ(conf_client_get_int(name), v) << name;
    });
    // No directory found: the defaults alone.
    unlink(ini_path().c_str());
    child([&] {
        EXPECT_EQ(conf_client_find_path(), -1);
        char url[URL_BUF_SIZE] = "/data/x.img";
        EXPECT_EQ(conf_client_set_url_timeouts(url), 0);
        EXPECT_STREQ(url, "/data/x.img?connect_timeout=6&read_timeout=15&write_timeout=8");
        EXPECT_EQ(conf_client_get_int("read_timeout"), 15);
        // The "x" makes sure that the empty result was written by the call and was not there
        // before.
        char out[64] = "x";
        EXPECT_EQ(conf_client_get_str("cache_dir", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "");
    });
}

TEST_F(ConfClient, SavedFileIsPrivateAndReadBack)
{
    ini("[conf]\nread_timeout=30\n");
    // Starting from 644 shows that saving narrows the mode of an existing file; the parent checks
    // for 600 after the child has ended.
    ASSERT_EQ(chmod(ini_path().c_str(), 0644), 0);
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        EXPECT_EQ(zv_conf_set_int("write_timeout", 11), 0);
        EXPECT_EQ(zv_conf_set_str("cache_dir", "/var/zc"), 0);
        EXPECT_STREQ(getenv("ZV_CACHE"), "/var/zc");
        // The variable is preferred to the file, as TryDirPublishesProxyFileAndNonEmptyCache
        // shows. Without removing it, the next read would not prove that the value was saved.
        unsetenv("ZV_CACHE");
        char out[64];
        conf_client_get_str("cache_dir", out, sizeof(out));
        EXPECT_STREQ(out, "/var/zc");
        EXPECT_EQ(conf_client_get_int("write_timeout"), 11);
        EXPECT_EQ(conf_client_get_int("read_timeout"), 30);
    });
    EXPECT_EQ(run("stat -c %a '" + ini_path() + "'"), "600");
}

TEST_F(ConfClient, FailedSaveIsReported)
{
    ini("[conf]\nread_timeout=30\n");
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        // Writes beyond 8 bytes fail: the save cannot complete.
        signal(SIGXFSZ, SIG_IGN);
        // By default SIGXFSZ ends the process; once ignored, a write past the limit fails with an
        // error that the save can report. The hard limit is lowered as well, which an ordinary
        // process cannot undo, so this must stay in a child.
        struct rlimit lim = {8, 8};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        EXPECT_EQ(zv_conf_set_int("write_timeout", 11), -1);
        conf_client_info rec{};
        rec.prot = CONF_CLIENT_PROT_NET;
        snprintf(rec.name, sizeof(rec.name), "lan");
        EXPECT_EQ(conf_client_set_info(&rec), -1);
    });
}

// ---------------------------------------------------------------------------
// Session URLs and resolving

TEST(ConfClientUrl, RecordToUrl)
{
    struct row {
        int prot;
        int use_ssl;
        const char *ip, *port, *user, *pwd, *proxy;
        const char *url;  // nullptr: out stays unchanged
    };
    // A port name is left out only when it is the default of the scheme: ZVP_DEF_PORT with use_ssl
    // 0, ZVPS_DEF_PORT with use_ssl 1. With use_ssl 2 the scheme is zvps but the port stays. A
    // password without a user is dropped. A password may hold "@" and ":" but not a slash,
    // backslash, "?" or "#", and a user may not hold "@" or ":".
    const row rows[] = {
        {4, 0, "10.0.0.5", "ZVP_DEF_PORT", "", "", "", "zvp://10.0.0.5"},
        {4, 0, "10.0.0.5", "ZVPS_DEF_PORT", "", "", "", "zvp://10.0.0.5:ZVPS_DEF_PORT"},
        {4, 1, "10.0.0.5", "ZVPS_DEF_PORT", "", "", "", "zvps://10.0.0.5"},
        {4, 1, "10.0.0.5", "ZVP_DEF_PORT", "", "", "", "zvps://10.0.0.5:ZVP_DEF_PORT"},
        {4, 2, "h", "ZVPS_DEF_PORT", "", "", "", "zvps://h:ZVPS_DEF_PORT"},
        {4, 1, "fe80__1", "7000", "", "", "", "zvps://[fe80::1]:7000"},
        {4, 0, "h", "", "bob", "", "", "zvp://bob@h"},
        {4, 0, "h", "", "bob", "pw", "", "zvp://bob:pw@h"},
        {4, 0, "h", "", "", "pw", "", "zvp://h"},
        {4, 0, "h", "", "u", "p@ss:w", "", "zvp://u:p@ss:w@h"},
        {4, 0, "h", "", "u", "a/b", "", nullptr},
        {4, 0, "h", "", "u", "a\\b", "", nullptr},
        {4, 0, "h", "", "u", "a?b", "", nullptr},
        {4, 0, "h", "", "u", "a#b", "", nullptr},
        {4, 0, "h", "", "a@b", "", "", nullptr},
        {4, 0, "h", "", "a:b", "", "", nullptr},
        {3, 0, "", "", "", "", "", "net://lan"},
        {2, 0, "", "", "", "", "", "loc://"},
        {1, 0, "", "", "", "", "", nullptr},
    };
    for (const row &r : rows) {
        conf_client_info rec{};
        rec.prot = r.prot;
        rec.use_ssl = static_cast<uint8_t>(r.use_ssl);
        snprintf(rec.name, sizeof(rec.name), "lan");
        snprintf(rec.ip, sizeof(rec.ip), "%s", r.ip);
        snprintf(rec.port, sizeof(rec.port), "%s", r.port);
        snprintf(rec.user, sizeof(rec.user), "%s", r.user);
        snprintf(rec.pwd, sizeof(rec.pwd), "%s", r.pwd);
        snprintf(rec.proxy, sizeof(rec.proxy), "%s", r.proxy);
        // The marker text shows that a refused record leaves the output buffer untouched.
        char out[URL_BUF_SIZE] = "unchanged";
        EXPECT_EQ(conf_client_info_to_url(&rec, out, sizeof(out)), r.url ? 0 : -1) << r.user << " " << r.pwd;
        EXPECT_STREQ(out, r.url ? r.url : "unchanged") << r.prot << " " << r.user << " " << r.pwd;
    }
}

TEST(ConfClientUrl, PasswordWithAtAndColonReachesTheRightHost)
{
    conf_client_info rec{};
    rec.prot = CONF_CLIENT_PROT_ZVP;
    snprintf(rec.ip, sizeof(rec.ip), "srv");
    snprintf(rec.port, sizeof(rec.port), "7000");
    snprintf(rec.user, sizeof(rec.user), "u");
    snprintf(rec.pwd, sizeof(rec.pwd), "p@ss:w@rd");
    snprintf(rec.proxy, sizeof(rec.proxy), "my proxy&x=1");
    char out[URL_BUF_SIZE];
    ASSERT_EQ(conf_client_info_to_url(&rec, out, sizeof(out)), 0);
    // The program's own parser is the reader of these URLs.
    str_url u;
    char buf[URL_BUF_SIZE];
    ASSERT_EQ(url_parse(&u, buf, sizeof(buf), out), 0);
    EXPECT_STREQ(u.host, "srv");
    EXPECT_EQ(u.port, 7000);
    EXPECT_STREQ(u.user, "u");
    EXPECT_STREQ(u.passwd, "p@ss:w@rd");
    char proxy[256];
    url_get_query(out, "proxy", "", proxy, sizeof(proxy));
    EXPECT_STREQ(proxy, "my proxy&x=1") << "escaped as one query value: " << out;
    // Unescaped, the "&x=1" inside the proxy value would become a query key of its own.
    EXPECT_EQ(url_has_query(out, "x"), 0);
}

TEST_F(ConfClient, ResolveTable)
{
    struct row {
        const char *in;
        int result;
        const char *out;  // result 0: the URL; -1: the error text
    };
    const row rows[] = {
        {"///work/dir/file.bin?x=1", 0, "zvp://10.0.0.5/dir/file.bin?x=1"},
        {"///usr/dir/f", 0, "zvp://bob@10.0.0.5/dir/f"},
        {"///sec/d/f", 0, "zvps://[fe80::1]:7000/d/f"},
        {"///secdef/d/f", 0, "zvps://[fe80::1]/d/f"},
        {"///home/data/img.dd", 0, "/data/img.dd"},
        {"///home/data/img.dd?vol_idx=1", 0, "/data/img.dd?vol_idx=1"},
        {"///lan/data/img.dd", 0, "net://lan/data/img.dd"},
        {"///work", 0, "zvp://10.0.0.5"},
        {"\"///work\\dir\\f\"", 0, "zvp://10.0.0.5/dir/f"},
        {"///nosuch/x", -1, "'nosuch' does not exist"},
        {"///old/x", -1, "Unsupported protocol [ftp]"},
        {"///noip/x", -1, "Failed to get ip"},
        {"///badpwd/x", -1, "user or password holds a character that cannot be used in a URL"},
        {"///baduser/x", -1, "user or password holds a character that cannot be used in a URL"},
        {"\" C:\\dir\\file name.bin \"", 0, "C:/dir/file name.bin"},
        {"'/data/x.img'", 0, "/data/x.img"},
        {"zvp://h/a?b=1", 0, "zvp://h/a?b=1"},
        {"", 0, ""},
    };
    ini(k_sessions);
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        for (const row &r : rows) {
            char out[URL_BUF_SIZE] = "x";
            pl_err err{};
            EXPECT_EQ(conf_client_resolve_path(r.in, out, &err), r.result) << r.in;
            if (r.result == 0) {
                EXPECT_STREQ(out, r.out) << r.in;
                // The in-place variant overwrites its argument, so it gets a copy of the table's
                // text and must give the same result.
                char buf[URL_BUF_SIZE];
                snprintf(buf, sizeof(buf), "%s", r.in);
                EXPECT_EQ(conf_client_resolve_inplace(buf, &err), 0);
                EXPECT_STREQ(buf, r.out) << "in place: " << r.in;
            } else {
                EXPECT_EQ(err.code, -1);
                EXPECT_STREQ(err.msg, r.out) << r.in;
            }
        }
    });
}

TEST_F(ConfClient, ResolveWithProxyKeepsPathBeforeQuery)
{
    ini(k_sessions);
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        char out[URL_BUF_SIZE];
        // The URL of session px already ends in a proxy query. Simply appending the path would
        // make it part of the proxy value, so it has to go before the "?", and y=2 has to join the
        // existing query.
        ASSERT_EQ(conf_client_resolve_path("///px/a/b.img?y=2", out, nullptr), 0);
        str_url u;
        char buf[URL_BUF_SIZE];
        url_parse(&u, buf, sizeof(buf), out);
        EXPECT_STREQ(u.host, "h") << out;
        EXPECT_STREQ(u.passwd, "p@ss:w");
        EXPECT_STREQ(u.path, "/a/b.img");
        EXPECT_EQ(url_get_query_int(out, "y", 0), 2);
        char proxy[64];
        EXPECT_STREQ(url_get_query(out, "proxy", "", proxy, sizeof(proxy)), "my proxy&x");
    });
}

TEST_F(ConfClient, SessionsFailWithoutClientFile)
{
    child([&] {
        ASSERT_EQ(conf_client_find_path(), -1);
        char out[URL_BUF_SIZE] = "x";
        pl_err err{};
        EXPECT_EQ(conf_client_resolve_path("///work/f", out, &err), -1);
        // The brackets are empty because no client file was found, so there is no path to name.
        EXPECT_STREQ(err.msg, "conf_load [] failed");
        EXPECT_EQ(conf_client_name_to_url("", out, &err), 0);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(conf_client_resolve_path("/plain", out, &err), 0);
        EXPECT_STREQ(out, "/plain");
        // This many characters plus the terminator are one byte more than out can hold, so the
        // call has to fail.
        std::string long_path(URL_BUF_SIZE, 'a');
        EXPECT_EQ(conf_client_resolve_path(long_path.c_str(), out, &err), -1) << "never cut to another name";
    });
}

// ---------------------------------------------------------------------------
// Editing

namespace {

// Collects what conf_walk_item reports, in the order of the calls. add is static to fit a plain
// callback, with the object passed through arg, and each name is copied into a std::string.
struct walked {
    std::vector<std::pair<std::string, int>> items;
    static void add(void *arg, const char *name, int prot)
    {
        static_cast<walked *>(arg)->items.emplace_back(name, prot);
    }
};

}  // namespace

TEST_F(ConfClient, WalkAddsDefaultSessionsAndSkipsHiddenOnes)
{
    using items = std::vector<std::pair<std::string, int>>;
    ini("[conf]\nread_timeout=30\n");
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        walked w;
        EXPECT_EQ(conf_walk_item(&walked::add, &w), 0);
        // The walk adds two sections to a file without sessions, as the checks of the text below
        // show, but reports only localhost to the callback.
        EXPECT_EQ(w.items, (items{{"localhost", CONF_CLIENT_PROT_LOC}}));
    });
    const std::string text = d.read("conf/zv_client.ini");
    EXPECT_NE(text.find("[session/localhost]\nprot=loc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[session/network]\nprot=net\n"), std::string::npos) << text;
    EXPECT_NE(text.find("read_timeout=30"), std::string::npos) << text;
    EXPECT_EQ(run("stat -c %a '" + ini_path() + "'"), "600");

    // Of these sections only a and lan are reported: _Quick_Connection is hidden, ftp is not a
    // supported protocol, and [other] lacks the session prefix. localhost is missing from the file
    // and comes last, after the existing ones.
    ini("[session/a]\nprot=zvp\nip=h\n[session/_Quick_Connection]\nprot=zvp\nip=q\n"
        "[session/bad]\nprot=ftp\n[session/lan]\nprot=net\n[other]\nprot=loc\n");
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        walked w;
        EXPECT_EQ(conf_walk_item(&walked::add, &w), 0);
        EXPECT_EQ(w.items, (items{{"a", 4}, {"lan", 3}, {"localhost", 2}}));
    });
}

TEST_F(ConfClient, SetInfoRoundTripExistCopyMoveDelete)
{
    child([&] {
        // No client file yet: the editing functions create it in the
        // directory set explicitly.
        ASSERT_EQ(zv_conf_set_path(d.at("conf").c_str()), 0);
        conf_client_info rec{};
        rec.prot = CONF_CLIENT_PROT_ZVP;
        rec.use_ssl = 1;
        snprintf(rec.name, sizeof(rec.name), "s1");
        snprintf(rec.ip, sizeof(rec.ip), "fe80__2");
        snprintf(rec.port, sizeof(rec.port), "ZVPS_DEF_PORT");
        snprintf(rec.user, sizeof(rec.user), "ann");
        snprintf(rec.pwd, sizeof(rec.pwd), "s3cret");
        snprintf(rec.bs, sizeof(rec.bs), "4M");
        snprintf(rec.fmod, sizeof(rec.fmod), "600");
        snprintf(rec.dmod, sizeof(rec.dmod), "700");
        snprintf(rec.proxy, sizeof(rec.proxy), "corp");
        ASSERT_EQ(conf_client_set_info(&rec), 0);

        conf_client_info got{};
        ASSERT_EQ(conf_client_get_info("s1", &got, nullptr), 0);
        EXPECT_EQ(got.prot, rec.prot);
        EXPECT_EQ(got.use_ssl, 1);
        // The first element is spelled as std::pair so that the type of the list can be deduced;
        // the others are converted to it. Each pair holds pointers to the same field in both
        // records.
        for (auto [a, b] : {std::pair{got.name, rec.name}, {got.ip, rec.ip}, {got.port, rec.port},
                            {got.user, rec.user}, {got.pwd, rec.pwd}, {got.bs, rec.bs}, {got.fmod, rec.fmod},
                            {got.dmod, rec.dmod}, {got.proxy, rec.proxy}})
            EXPECT_STREQ(a, b);
        char url[URL_BUF_SIZE];
        EXPECT_EQ(conf_client_session_url("s1", url, nullptr), 0);
        // The port is absent because ZVPS_DEF_PORT is the default with use_ssl 1. The block size
        // and the two modes are stored in the record but are not part of the URL.
        EXPECT_STREQ(url, "zvps://ann:s3cret@[fe80::2]?proxy=corp");

        conf_client_info net{};
        net.prot = CONF_CLIENT_PROT_NET;
        snprintf(net.name, sizeof(net.name), "lan");
        ASSERT_EQ(conf_client_set_info(&net), 0);
        conf_client_info loc{};
        loc.prot = CONF_CLIENT_PROT_LOC;
        snprintf(loc.name, sizeof(loc.name), "here");
        EXPECT_EQ(conf_client_set_info(&loc), 0);
        EXPECT_EQ(conf_client_is_exist("here"), 0) << "a local record writes nothing";

        EXPECT_EQ(conf_client_is_exist("s1"), 1);
        EXPECT_EQ(conf_client_is_exist("s2"), 0);
        // A return of 0 does not prove that anything moved, so the protocol of lan is read back to
        // see that s1 did not replace it.
        EXPECT_EQ(conf_client_copy_move("s1", "lan"), 0) << "the result of the rename is not passed on";
        EXPECT_EQ(conf_client_get_info("lan", &got, nullptr), 0);
        EXPECT_EQ(got.prot, CONF_CLIENT_PROT_NET) << "an existing target is left alone";
        EXPECT_EQ(conf_client_copy_move("s1", "s2"), 0);
        EXPECT_EQ(conf_client_is_exist("s1"), 0);
        ASSERT_EQ(conf_client_get_info("s2", &got, nullptr), 0);
        EXPECT_STREQ(got.pwd, "s3cret");
        // The name follows the section, so the moved record reports s2 although it was saved as
        // s1.
        EXPECT_STREQ(got.name, "s2");
        EXPECT_EQ(conf_client_del("s2"), 0);
        EXPECT_EQ(conf_client_is_exist("s2"), 0);
    });
    EXPECT_EQ(run("stat -c %a '" + ini_path() + "'"), "600");
}

TEST_F(ConfClient, GetInfoDefaults)
{
    ini("[session/m]\nprot=zvp\nip=h\n");
    child([&] {
        ASSERT_EQ(conf_client_find_path(), 0);
        conf_client_info got;
        // With every byte filled, a field that the call fails to set shows up: use_ssl would read
        // 90 instead of 0, and the strings would not match their defaults.
        memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(conf_client_get_info("m", &got, nullptr), 0);
        EXPECT_EQ(got.use_ssl, 0);
        EXPECT_STREQ(got.port, "");
        EXPECT_STREQ(got.user, "");
        EXPECT_STREQ(got.pwd, "");
        EXPECT_STREQ(got.bs, "2M");
        EXPECT_STREQ(got.fmod, "644");
        EXPECT_STREQ(got.dmod, "755");
        EXPECT_STREQ(got.proxy, "");
    });
}
