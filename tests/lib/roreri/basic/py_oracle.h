// Runs a python3 script and gives back what it printed.
#pragma once

#include <cstdio>
#include <string>

inline std::string py_run(const std::string &script) {
    std::string path = testing::TempDir() + "oracle.py";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return "";
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("python3 " + path).c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
