// Fixtures and file modes of the configuration tests; temporary directories
// and whole files through support/test_files.h.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_files.h"

namespace conf_test {

using test_files::read_file;
using test_files::temp_dir;
using test_files::write_file;

inline std::string fixture(const std::string &name)
{
    return std::string(CONF_FIXTURES) + "/" + name;
}

inline int mode_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace conf_test
