// Driver of bench/filter_speed.sh: evaluations per second of the rule filter
// on records shaped like log records (level, tag, pid, function, message).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "roreri/qexpr/qexpr.h"
#include "roreri/value/value2.h"

namespace {

struct log_record {
    uint32_t level;
    uint32_t pid;
    const char *tag;
    const char *func;
    const char *msg;
};

// The filter calls this for a field it needs, with the record under test as user. It returns 0
// with out filled, or -1 for a name that is none of the five fields.
int get_field(const char *name, value2 *out, void *user)
{
    const log_record *r = static_cast<const log_record *>(user);
    // Clears the parts of the value that the branches below do not set.
    memset(out, 0, sizeof(*out));
    if (strcmp(name, "level") == 0 || strcmp(name, "pid") == 0) {
        out->type = VAL_TYPE_U32;
        // Only "level" and "pid" get here, so the first letter tells them apart.
        out->data.u32 = name[0] == 'l' ? r->level : r->pid;
        return 0;
    }
    const char *t = strcmp(name, "tag") == 0 ? r->tag
                    : strcmp(name, "func") == 0 ? r->func
                    : strcmp(name, "msg") == 0 ? r->msg
                                                : nullptr;
    if (t == nullptr)
        return -1;
    out->type = VAL_TYPE_STR;
    // Only the pointer is stored. The texts are literals in the records table, so they outlive any
    // evaluation.
    out->data.str = t;
    return 0;
}

const log_record records[] = {
    {3, 4121, "dd_a", "dd_copy_loop", "read error at 1048576, retry 2 of 5"},
    {6, 4121, "block2", "bd_file_open", "opened /dev/sdb read-only, 512-byte sectors"},
    {7, 4122, "net", "net_connect", "connect 127.0.0.1:4433 timeout after 200 ms"},
    {4, 4123, "bsvf", "bsv_log_file_write", "log file rotated, 3 files kept"},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s RULES [seconds]\n", argv[0]);
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 1.0;
    qexpr_ctx *ctx = qexpr_new(nullptr);
    char err[QEXPR_ERRBUF_SIZE];
    if (ctx == nullptr || qexpr_load_str(ctx, argv[1], err) != 0) {
        fprintf(stderr, "load failed: %s\n", err);
        return 1;
    }
    const size_t nrec = sizeof(records) / sizeof(records[0]);
    long evals = 0, drops = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        // The clock is read once per 4096 evaluations, so that its cost does not weigh on the
        // rate. With four records each batch tests every record 1024 times. The const_cast only
        // fits the callback's void pointer; get_field reads the record as const.
        for (int i = 0; i < 4096; i++)
            drops += qexpr_filter_drop(ctx, get_field, const_cast<log_record *>(&records[i % nrec]));
        evals += 4096;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Divides by the time measured, not the time asked for, since the last batch runs past the
    // limit. The drop count lets runs be checked: rules that drop one record of the four give a
    // quarter of the evaluations.
    printf("%.0f %ld\n", evals / elapsed, drops);
    qexpr_free(ctx);
    return 0;
}
