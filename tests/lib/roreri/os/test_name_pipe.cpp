// Named-pipe pair: both start orders, data both ways, modes, refused paths.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "roreri/os/posix/name_pipe.h"
#include "support/test_files.h"

namespace {

struct tmp_dir {
    tmp_dir() : path(test_files::temp_dir::make("zv_npipe_")) { os_name_pipe_set_dir(path.c_str()); }
    ~tmp_dir() {
        os_name_pipe_set_dir(nullptr);
        if (!test_files::temp_dir::remove_tree(path)) ADD_FAILURE() << "rm " << path;
    }
    std::string at(const char *name) const { return path + "/" + name; }
    std::string path;
};

// Client side run on its own thread: sends "ping", expects "pong".
void client(const char *name, bool *ok) {
    os_name_pipe_cli *c = os_name_pipe_cli_open(name);
    if (c == nullptr) return;
    char buf[8] = {};
    *ok = os_name_pipe_cli_write(c, "ping", 4) == 4 && os_name_pipe_cli_read(c, buf, 4) == 4 &&
          std::string(buf) == "pong";
    os_name_pipe_cli_close(c);
}

}  // namespace

TEST(name_pipe, both_start_orders_carry_data_both_ways) {
    tmp_dir d;
    for (bool client_first : {false, true}) {
        SCOPED_TRACE(client_first ? "client first" : "server first");
        os_name_pipe_srv *s = os_name_pipe_srv_create("chan");
        ASSERT_NE(s, nullptr);
        bool ok = false;
        std::thread t;
        if (client_first) {
            t = std::thread(client, "chan", &ok);
            usleep(20000);  // let the client block in its open
        }
        std::thread late;
        if (!client_first) late = std::thread([&] {
            usleep(20000);
            client("chan", &ok);
        });
        ASSERT_EQ(os_name_pipe_srv_is_connect(s), 1);
        char buf[8] = {};
        EXPECT_EQ(os_name_pipe_srv_read(s, buf, 4), 4);
        EXPECT_STREQ(buf, "ping");
        EXPECT_EQ(os_name_pipe_srv_write(s, "pong", 4), 4);
        if (t.joinable()) t.join();
        if (late.joinable()) late.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(os_name_pipe_srv_flush(s), -1);
        EXPECT_EQ(os_name_pipe_srv_check(s), 0);
        EXPECT_EQ(os_name_pipe_srv_close(s), 0);
        for (const char *f : {"chan_0", "chan_1"}) {
            struct stat st;
            ASSERT_EQ(lstat(d.at(f).c_str(), &st), 0) << "the FIFOs stay";
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
    }
}

TEST(name_pipe, foreign_paths_are_refused) {
    tmp_dir d;
    struct row {
        const char *what;
        void (*make)(const std::string &path);
        bool as_root_only;
    } rows[] = {
        {"regular file", [](const std::string &p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
        {"symbolic link to a FIFO",
         [](const std::string &p) {
             std::string target = p + ".real";
             mkfifo(target.c_str(), 0600);
             if (symlink(target.c_str(), p.c_str()) != 0) ADD_FAILURE() << "symlink";
         },
         false},
        {"FIFO of uid 65534",
         [](const std::string &p) {
             mkfifo(p.c_str(), 0666);
             if (chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         },
         true},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.as_root_only && geteuid() != 0) {
            std::cout << "skipping the foreign FIFO: not root\n";
            continue;
        }
        const std::string name = "bad" + std::to_string(n++);
        r.make(d.at((name + "_0").c_str()));
        EXPECT_EQ(os_name_pipe_srv_create(name.c_str()), nullptr);
        // the client refuses the same path (a FIFO 1 in place does not help)
        mkfifo(d.at((name + "_1").c_str()).c_str(), 0600);
        pid_t pid = fork();
        if (pid == 0) {
            // a refused open must not block: end after a bounded wait
            alarm(5);
            _exit(os_name_pipe_cli_open(name.c_str()) == nullptr ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
}
