// The rule text parser: any text parses or gives an error; every rule handed
// over fits its buffers; what normalises is a fixed point of the normaliser.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "roreri/env/os_malloc.h"
#include "roreri/qexpr/qparser.h"

namespace {

int check_rule(void *, int enabled, const char *name, int, const char *value, int expand, int kind)
{
    if (name == nullptr || value == nullptr) abort();
    if (strlen(name) >= QPARSER_NAME_SIZE || strlen(value) >= QPARSER_VALUE_SIZE) abort();
    if ((enabled != 0 && enabled != 1) || (expand != 0 && expand != 1) || kind < 0) abort();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = fuzz::text_of(data, size, 1 << 14);
    char err[QPARSER_ERRBUF_SIZE];
    const int parsed = qparser_parse(text.c_str(), check_rule, nullptr, err);
    if (parsed != 0 && parsed != -1) abort();
    if (parsed == -1 && strnlen(err, sizeof(err)) == sizeof(err)) abort();
    const int checked = qparser_check(text.c_str(), err);
    char *norm = qparser_normalize(text.c_str(), err);
    if (norm == nullptr) return 0;
    if (checked != 0) abort();
    char *again = qparser_normalize(norm, err);
    if (again == nullptr || strcmp(again, norm) != 0) {
        fprintf(stderr, "normalised:\n%s\nagain:\n%s\nerror: %s\n", norm, again ? again : "(null)", err);
        abort();
    }
    os_free(again);
    os_free(norm);
    return 0;
}
