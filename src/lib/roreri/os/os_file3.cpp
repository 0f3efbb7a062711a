// Whole-file helpers.
#include "roreri/os/os_file3.h"

#include <cstdio>
#include <sys/stat.h>

#include "roreri/os/os_file.h"
#include "roreri/string/str_buf.h"

// Reads whole files into memory by appending fixed-size chunks to a str_buf, whose storage is then
// detached and handed to the caller. The text reader has its own loop; the two binary variants
// share one worker that can append a final zero byte.
char *os_cat(const char *path) {
    FILE *f = os_fopen(path, "r");
    if (!f) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) {
        fclose(f);
        return nullptr;
    }
    char chunk[4097];
    for (;;) {
        size_t n = fread(chunk, 1, 4096, f);
        chunk[n] = 0;
        if (str_buf_append_str(b, chunk) != 0) {
            str_buf_free(b);
            fclose(f);
            return nullptr;
        }
        // A file of 8192 bytes takes a third pass, which reads 0 bytes, appends an empty string
        // and stops.
        if (n < 4096) break;
    }
    fclose(f);
    return str_buf_detach(b);
}

char *os_cat_bin_imp(const char *path, size_t *len, int add_zero) {
    if (len) *len = 0;
    FILE *f = os_fopen(path, "rb");
    if (!f) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) {
        fclose(f);
        return nullptr;
    }
    char chunk[4096];
    bool ok = true;
    size_t n;
    while (ok && (n = fread(chunk, 1, sizeof(chunk), f)) > 0) ok = str_buf_append(b, chunk, n) == 0;
    if (ok && add_zero) ok = str_buf_append(b, "", 1) == 0;
    fclose(f);
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    // Read before the detach, after which the buffer object is not used again.
    size_t count = b->len;
    char *data = str_buf_detach(b);
    if (data && len) *len = count;
    return data;
}

char *os_cat_bin(const char *path, size_t *len) { return os_cat_bin_imp(path, len, 0); }

char *os_cat_text(const char *path) { return os_cat_bin_imp(path, nullptr, 1); }

int os_is_file(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}
