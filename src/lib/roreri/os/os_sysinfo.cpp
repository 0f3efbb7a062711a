// Environment variables; console colours.
#include "roreri/os/os_sysinfo.h"

#include <unistd.h>

#include <cstdlib>

const char *os_color_code(int color)
{
    // Codes without a case, such as 1 or 4, fall through to plain white.
    switch (color) {
    case 0:
        return "";
    case 2:
        return "\033[07;37m";
    case 3:
        return "\033[32m";
    case 5:
        return "\033[36m";
    case 7:
        return "\033[01;33m";
    case 8:
        return "\033[01;31m";
    case 9:
        return "\033[01;07;31m";
    default:
        return "\033[37m";
    }
}

const char *os_getenv(const char *name)
{
    return name != nullptr ? ::getenv(name) : nullptr;
}

int os_color_fputs(FILE *stream, int color, const char *text)
{
    // Colour 0 writes no escape bytes at all, not even the reset.
    if (color == 0)
        fputs(text, stream);
    else
        fprintf(stream, "%s%s%s", os_color_code(color), text, "\033[0m");
    return 0;
}

uint64_t os_mem_total()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when a value is unknown, which must not reach the unsigned casts.
    if (pages <= 0 || page <= 0) return 0;
    // Both factors are widened first: 4194304 pages of 4096 bytes make 17179869184, too large for
    // a 32-bit long.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

#include <cstdlib>

#include "roreri/string/str_size.h"

uint64_t os_getenv_size(const char *name)
{
    const char *v = name != nullptr ? ::getenv(name) : nullptr;
    return v != nullptr ? str_parse_size(v) : 0;
}
