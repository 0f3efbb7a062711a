// State texts of the digest contexts: every field as lower-case hex without
// leading zeros, joined by single commas, no comma after the last field.
// Used by the digest families of this directory only.
#pragma once

#include <cstddef>
#include <cstdint>

// count consecutive unsigned fields of width bytes (1, 4 or 8) at p.
struct digest_text_field {
    const void *p;
    uint8_t width;
    uint16_t count;
};

// Writes the fields into text.  0, or -1 with an empty text when size cannot
// hold the text and its terminator.
int digest_text_put(char *text, size_t size, const digest_text_field *f, size_t n);
// Reads a text written by digest_text_put into the fields.  -1 (fields
// partly written) when the number of fields differs or a field is not a hex
// number of its width.
int digest_text_get(const char *text, const digest_text_field *f, size_t n);
