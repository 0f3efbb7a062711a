// Root prefix under which /sys, /proc and the mount table are read.  Empty
// in normal runs; tests point it at fixture trees.  Meant to be set at
// start-up or in a single-threaded test phase.
#pragma once

#include <cstddef>

void os_sys_root_set(const char *prefix);  // NULL or "" restores the real root
const char *os_sys_root_get();             // never NULL
// The prefix followed by an absolute system path, into out; returns out
// (empty when it does not fit).
char *os_sys_root_path(const char *abs_path, char *out, size_t size);
