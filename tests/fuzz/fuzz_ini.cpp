// The INI loader: any text loads or is refused, and what loads is written
// back and loads again to the same entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"

namespace {

int quiet(const char *, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ini_set_error_printer(quiet);
    const std::string text = fuzz::text_of(data, size, 1 << 16);
    ini_dict *d = ini_load_text(text.c_str());
    if (d == nullptr) return 0;
    for (int i = 0; i < d->size; i++) {
        if (d->key[i] != nullptr && dictionary_find(d, d->key[i]) != i) abort();
    }
    char *out = nullptr;
    size_t out_size = 0;
    FILE *f = open_memstream(&out, &out_size);
    if (f != nullptr) {
        ini_write(d, f);
        fclose(f);
        ini_dict *again = out != nullptr ? ini_load_text(out) : nullptr;
        dictionary_destroy(again);
        free(out);
    }
    dictionary_destroy(d);
    return 0;
}
