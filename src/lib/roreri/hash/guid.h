// Random GUIDs and their text form.
#pragma once

#include <cstddef>

// Smallest text buffer guid_fmt_str accepts; the text is 38 characters.
#define PL_GUID_MAX_STR 40

// 16 random bytes from the system's random source; len must be 16 (hard
// assertion).
void guid_get_buf(void *buf, size_t len);
// "{%08X-%04X-%04X-%04X-%04X%04X%04X}" of the u32 of bytes 0-3 and the six
// u16 of bytes 4-15, all little-endian; size must be at least
// PL_GUID_MAX_STR (hard assertion).  Returns text.
char *guid_fmt_str(const void *guid, char *text, size_t size);
// A fresh random GUID as text.
void guid_get_str(char *text, size_t size);
