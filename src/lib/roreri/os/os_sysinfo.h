// Facts about the running system and process; the coloured console print.
#pragma once

#include <cstdint>
#include <cstdio>

// The value of an environment variable, NULL when it is unset.
const char *os_getenv(const char *name);

// Start sequence of a console colour: 2 reverse white, 3 green, 5 cyan,
// 7 bold yellow, 8 bold red, 9 bold reverse red, other non-zero white;
// "" for 0.
const char *os_color_code(int color);
// The text, wrapped in the colour's sequence and the reset unless colour is
// 0; 0.
int os_color_fputs(FILE *stream, int color, const char *text);

// Physical memory in bytes: physical pages times page size (0 when the
// system does not tell).
uint64_t os_mem_total();

// An environment variable read as a size text (k, M, G ... suffixes); 0 when
// it is unset.
uint64_t os_getenv_size(const char *name);
