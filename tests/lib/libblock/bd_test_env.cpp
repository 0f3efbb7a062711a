#include "bd_test_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "libblock/block/block.h"

namespace {

std::string make_dir()
{
    char tmpl[] = "/tmp/zv_bd_test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

class bd_env : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("ZV_ENV_CONF_DIR", bd_test_dir().c_str(), 1);
        if (chdir(bd_test_dir().c_str()) != 0) perror("chdir");
        // the client settings of the run: one local session, default [conf]
        bd_test_write_file(bd_test_dir() + "/zv_client.ini",
                           {'[', 's', 'e', 's', 's', 'i', 'o', 'n', '/', 'h', 'o', 'm', 'e', ']', '\n',
                            'p', 'r', 'o', 't', '=', 'l', 'o', 'c', '\n'});
        bd_init();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + bd_test_dir() + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
};

[[maybe_unused]] testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new bd_env);

}  // namespace

const std::string &bd_test_dir()
{
    static const std::string *dir = new std::string(make_dir());
    return *dir;
}

std::string bd_test_path(const char *name)
{
    static int seq = 0;
    return bd_test_dir() + "/" + std::to_string(++seq) + "_" + name;
}

void bd_test_write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> bd_test_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> bd_test_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

int bd_test_run(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n = 0;
    std::string text;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
