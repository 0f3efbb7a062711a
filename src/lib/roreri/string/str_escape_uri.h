// Percent-encoding of URL parts ('%XY', upper-case digits) and decoding.
#pragma once

#include <cstddef>

// Rows of the class table (the bytes each row escapes).
enum str_uri_row {
    STR_URI_ROW_URI = 0,     // controls, blank, # % ? and 0x7F-0xFF
    STR_URI_ROW_ARGS = 1,    // controls, blank, # % & + ; = ? and 0x7F-0xFF
    STR_URI_ROW_STRICT = 2,  // all but letters, digits and - . _ ~
    STR_URI_ROW_HTML = 3,    // controls, blank, " # % ' and 0x7F-0xFF
    STR_URI_ROW_QUOTE = 4,   // controls, blank, " ' and 0x7F-0xFF
    STR_URI_ROW_PCT = 5,     // controls, blank and %
    STR_URI_ROW_PCT2 = 6,    // the same as 5
};

// Decoding modes: 1 ends at a '?', 2 reads '?' as an ordinary character.
#define STR_UNESCAPE_URI 1
#define STR_UNESCAPE_ARGS 2

// Encodes len bytes of in with the row into out and terminates it; returns
// the length written.  With out NULL returns the size needed, terminator
// included.
size_t str_escape_uri_imp(char *out, const void *in, size_t len, int row);
// Row 1 into (out, bsize); 0, or -1 with out empty when it does not fit.
int str_escape_url_args(const char *text, char *out, size_t bsize);
// Row 1 in a new buffer of exactly the needed size; NULL without memory.
char *str_escape_url_args_alloc(const char *text);

// Decodes len bytes and advances both cursors.
void str_unescape_uri_imp(char **out, const char **in, size_t len, int mode);
// A terminated text into (out, bsize) in mode 1 or 2; 0, or -1 with out
// empty when bsize is below the text's length plus 1.
int str_unescape_uri(const char *text, char *out, size_t bsize);
int str_unescape_url_args(const char *text, char *out, size_t bsize);
