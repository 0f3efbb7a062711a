// The walk over an EWF segment file, over the input as the file: a fault
// always comes with its text, the walk ends, and a segment read whole fits
// a set of its own as its first segment exactly when it says it is one.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "fuzz_mem_file.h"
#include "libblock/bd_smif/smif_ewf.h"

using fuzz::check_why;
using fuzz::mem_file;
using fuzz::mem_read;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::setup();
    const mem_file f{data, size};
    smif_ewf_segment seg;
    char why[160];
    memset(why, 'x', sizeof(why));
    const int r = smif_ewf_segment_read(size, mem_read, const_cast<mem_file *>(&f), &seg, why, sizeof(why));
    if (r == -1) {
        check_why(why, sizeof(why));
        return 0;
    }
    if (r != 0) {
        if (r != -2) abort();
        return 0;
    }
    memset(why, 'x', sizeof(why));
    const int fits = smif_ewf_segment_fits(&seg, &seg, 0, 1, why, sizeof(why));
    const bool whole = seg.number == 1 && seg.has_media && seg.ends_done;
    if ((fits == 0) != whole || (fits != 0 && fits != -1)) abort();
    if (fits == -1) check_why(why, sizeof(why));
    return 0;
}
