/*
 * Gives the test process one scratch directory and starts the block layer inside it. The directory
 * is made on first use, which SetUp() brings about before the first test; TearDown() deletes the
 * tree. In between, the path and command helpers work there.
 */
#include "bd_test_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "libblock/block/block.h"

namespace {

class bd_env : public testing::Environment {
public:
    void SetUp() override
    {
        // The variable, the working directory and the settings file must be in place before
        // bd_init() runs.
        setenv("ZV_ENV_CONF_DIR", bd_test_dir().c_str(), 1);
        if (chdir(bd_test_dir().c_str()) != 0) perror("chdir");
        // the client settings of the run: one local session, default [conf]
        test_files::write_file(bd_test_dir() + "/zv_client.ini", std::string("[session/home]\nprot=loc\n"));
        bd_init();
    }
    void TearDown() override
    {
        if (!test_files::temp_dir::remove_tree(bd_test_dir())) perror("rm");
    }
};

[[maybe_unused]] testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new bd_env);

}  // namespace

const std::string &bd_test_dir()
{
    // Never deleted, so the returned reference stays valid until the process ends.
    static const std::string *dir = new std::string(test_files::temp_dir::make_for_process("zv_bd_test."));
    return *dir;
}

std::string bd_test_path(const char *name)
{
    static int seq = 0;
    return bd_test_dir() + "/" + std::to_string(++seq) + "_" + name;
}

std::vector<uint8_t> bd_test_bytes(size_t n, uint32_t seed)
{
    return test_files::pattern_bytes(n, seed, test_files::form::xorshift_top);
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
    // A shell ended by a signal gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
