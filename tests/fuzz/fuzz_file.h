// Shared by the fuzz targets whose parser reads files: a scratch directory
// with the block layer's client settings, and the input written to a file
// in it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "libblock/block/block.h"
#include "support/test_files.h"

namespace fuzz {

namespace detail {

// The file is cut to its new size after the write, not emptied before it:
// a file truncated to nothing is written back to disk when it is closed,
// which would cost more than most parses.
inline void write_all(const std::string &path, const uint8_t *data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        done += size_t(n);
    }
    if (ftruncate(fd, off_t(size)) != 0) {
        perror(path.c_str());
        abort();
    }
    close(fd);
}

struct scratch {
    std::string dir;
    scratch() : dir(test_files::temp_dir::make_for_process("zv_fuzz."))
    {
        setenv("ZV_ENV_CONF_DIR", dir.c_str(), 1);
        static const char ini[] = "[session/home]\nprot=loc\n";
        write_all(dir + "/zv_client.ini", reinterpret_cast<const uint8_t *>(ini), sizeof(ini) - 1);
        // The block layer installs its own handlers of fatal signals; the
        // fuzzing engine's (which save the crashing input) are put back.
        static const int sigs[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
        struct sigaction saved[sizeof(sigs) / sizeof(sigs[0])];
        for (size_t i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) sigaction(sigs[i], nullptr, &saved[i]);
        bd_init();
        for (size_t i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) sigaction(sigs[i], &saved[i], nullptr);
    }
};

}  // namespace detail

// The scratch directory of this process (made, with the settings, on first
// use and removed at exit).
inline const std::string &scratch_dir()
{
    setup();
    static const detail::scratch *const s = new detail::scratch;
    return s->dir;
}

// Writes the bytes to the file name in the scratch directory (replacing it)
// and returns its path.
inline std::string file_of(const char *name, const uint8_t *data, size_t size)
{
    const std::string path = scratch_dir() + "/" + name;
    detail::write_all(path, data, size);
    return path;
}

inline void remove_file(const std::string &path) { unlink(path.c_str()); }

// The side file that may lead an input: when present, a 16-bit
// little-endian length and that many bytes (fewer where the input ends)
// become the file name in the scratch directory; otherwise that file is
// removed.  The bytes of the input it took, or SIZE_MAX when the input is
// too short for the length.
inline size_t side_file(const char *name, bool present, const uint8_t *data, size_t size)
{
    if (!present) {
        remove_file(scratch_dir() + "/" + name);
        return 0;
    }
    if (size < 2) return SIZE_MAX;
    size_t n = size_t(data[0]) | size_t(data[1]) << 8;
    if (n > size - 2) n = size - 2;
    file_of(name, data + 2, n);
    return 2 + n;
}

}  // namespace fuzz
