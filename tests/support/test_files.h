// Files of the unit tests: a private temporary directory, whole-file reads
// and writes, and deterministic byte patterns.  One copy for every test
// folder, so that a fix to any of them (a short write, a missing file)
// reaches all tests.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_files {

// The temporary folder of the tests: $TMPDIR when it is set (scripts/test.sh
// gives each run one of its own and lists what the run left there), else
// /tmp.
inline std::string temp_root() {
    const char *t = getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

class temp_dir;

namespace detail {

// The directories temp_dir::make gave this process and that are still
// there, by the process that made them.  At exit a process removes its own:
// a directory made in a child forked for a death test goes with that child
// when it exits, while the child's exit leaves its parent's in place.  Never
// destroyed (a handler at exit reads it).
struct made_dirs {
    std::mutex lock;
    std::vector<std::pair<pid_t, std::string>> list;
};
inline made_dirs &made();

}  // namespace detail

// A directory of its own below the temporary folder (named
// <prefix>XXXXXX), removed with everything in it.  path() is empty when it
// could not be made.
class temp_dir {
public:
    explicit temp_dir(const std::string &prefix = "zv_") : path_(make(prefix)) {}
    ~temp_dir() { remove_tree(path_); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string operator/(const std::string &name) const { return file(name); }

    // A new directory <temporary folder>/<prefix>XXXXXX, removed with
    // everything in it when this process ends if nothing removed it
    // before; empty when none could be made.
    static std::string make(const std::string &prefix) {
        std::string tmpl = temp_root() + "/" + prefix + "XXXXXX";
        if (!mkdtemp(tmpl.data())) return std::string();
        detail::made_dirs &m = detail::made();
        std::lock_guard<std::mutex> g(m.lock);
        m.list.emplace_back(getpid(), tmpl);
        return tmpl;
    }
    // make for a scratch directory that a whole test process shares: one
    // that cannot be made ends the process with a message (no test falls
    // back to writing somewhere else).
    static std::string make_for_process(const std::string &prefix) {
        std::string d = make(prefix);
        if (d.empty()) {
            fprintf(stderr, "cannot make a scratch directory %s/%sXXXXXX: %s\n", temp_root().c_str(),
                    prefix.c_str(), strerror(errno));
            abort();
        }
        return d;
    }
    // Removes a directory and everything below it (symbolic links are
    // removed, not followed); false when something stayed.  Nothing there
    // at all counts as removed, as with rm -rf.
    static bool remove_tree(const std::string &path) {
        struct stat st;
        if (path.empty()) return true;
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            forget(path);
            return true;
        }
        auto rm = [](const char *p, const struct stat *, int, struct FTW *) { return remove(p) == 0 ? 0 : -1; };
        const bool gone = nftw(path.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS) == 0;
        if (gone) forget(path);
        return gone;
    }

private:
    static void forget(const std::string &path) {
        detail::made_dirs &m = detail::made();
        std::lock_guard<std::mutex> g(m.lock);
        const pid_t me = getpid();
        for (auto it = m.list.begin(); it != m.list.end(); ++it) {
            if (it->first == me && it->second == path) {
                m.list.erase(it);
                return;
            }
        }
    }
    std::string path_;
};

namespace detail {

inline made_dirs &made() {
    static made_dirs *const m = [] {
        auto *d = new made_dirs;
        atexit([] {
            made_dirs &all = made();
            std::vector<std::string> mine;
            {
                // A child forked while another thread held the lock would
                // wait for ever: it leaves its directories instead (the run's
                // check lists them).
                std::unique_lock<std::mutex> g(all.lock, std::try_to_lock);
                if (!g.owns_lock()) return;
                for (const auto &e : all.list)
                    if (e.first == getpid()) mine.push_back(e.second);
            }
            for (const std::string &p : mine) temp_dir::remove_tree(p);
        });
        return d;
    }();
    return *m;
}

}  // namespace detail

// The whole content of a file; empty when it cannot be opened.  (The
// descriptors are close-on-exec: tests read files while children run.)
inline std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
    const std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Replaces (or makes) the file with exactly these bytes; false when any of
// it failed.
inline bool write_file(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wbe");
    if (!f) return false;
    const bool ok = n == 0 || fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}
inline bool write_file(const std::string &path, const std::string &data) {
    return write_file(path, data.data(), data.size());
}
inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    return write_file(path, data.data(), data.size());
}

// A new file <temporary folder>/<prefix>XXXXXX holding data, for the
// caller to unlink; its path, empty when it could not be made or written.
inline std::string temp_file(const std::string &prefix, const std::string &data) {
    std::string tmpl = temp_root() + "/" + prefix + "XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return std::string();
    close(fd);
    if (!write_file(tmpl, data)) {
        unlink(tmpl.c_str());
        return std::string();
    }
    return tmpl;
}

// The size of a file, -1 when it does not exist.
inline long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The forms of test pattern; byte i depends on seed and i only.  The
// stateful forms start from x = seed * 2654435761 + 1.
enum class form {
    // (seed * 131 + i * 7 + (i >> 9)) % 251 + 1: never zero, and simple to
    // rebuild in a python oracle (py_step251).
    step251,
    // Linear congruential, x = x * 1103515245 + 12345, byte (x >> 16) | 1:
    // never zero.
    lcg,
    // xorshift32 (13, 17, 5), the low byte of x.
    xorshift,
    // xorshift32 (13, 17, 5), the top byte of x.
    xorshift_top,
};

inline constexpr const char *py_step251 =
    "def pattern(seed, n):\n"
    "    return bytes((seed * 131 + i * 7 + (i >> 9)) % 251 + 1 for i in range(n))\n";

// Fills n bytes at out with the pattern of form and seed.
inline void fill(void *out, size_t n, unsigned seed, form f) {
    auto *p = static_cast<uint8_t *>(out);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        switch (f) {
        case form::step251:
            p[i] = (uint8_t)((seed * 131u + i * 7u + (i >> 9)) % 251u + 1u);
            break;
        case form::lcg:
            x = x * 1103515245u + 12345u;
            p[i] = (uint8_t)((x >> 16) | 1);
            break;
        case form::xorshift:
        case form::xorshift_top:
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p[i] = (uint8_t)(f == form::xorshift ? x : x >> 24);
            break;
        }
    }
}

inline std::string pattern(size_t n, unsigned seed, form f) {
    std::string s(n, '\0');
    fill(s.data(), n, seed, f);
    return s;
}
inline std::vector<uint8_t> pattern_bytes(size_t n, unsigned seed, form f) {
    std::vector<uint8_t> v(n);
    fill(v.data(), n, seed, f);
    return v;
}

}  // namespace test_files
