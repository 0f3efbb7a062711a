// Shared helpers of the block-layer tests: a scratch directory per process
// (also the client-settings directory and the working directory, so no
// settings file of the machine is read; its zv_client.ini holds one local
// session "home"), the block tests' pattern, and the external oracles; the
// file helpers are those of support/test_files.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"

// The scratch directory of this process.
const std::string &bd_test_dir();
// A fresh path in it (nothing created).
std::string bd_test_path(const char *name);
// n bytes of a fixed pseudo-random sequence of seed.
std::vector<uint8_t> bd_test_bytes(size_t n, uint32_t seed);
// Runs a shell command; its exit status, its standard output in *out.
int bd_test_run(const std::string &cmd, std::string *out = nullptr);
