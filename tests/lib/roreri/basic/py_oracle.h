// Runs a python3 script and gives back what it printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Writes the script to a uniquely named .py file, closes it so the text is flushed before python3
// opens it, and collects stdout. A file or pipe that cannot be opened gives an empty string, and
// the exit status is dropped.
inline std::string py_run(const std::string &script) {
    std::string path = testing::TempDir() + "zv_oracle_XXXXXX.py";
    int fd = mkstemps(path.data(), 3);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    if (!f) return "";
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("python3 " + path).c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path.c_str());
    return out;
}
