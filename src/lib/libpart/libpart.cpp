// Stand-in until the partition tables are read: every partition request is
// refused.
#include "libpart/libpart.h"

#include "roreri/string/str_safe.h"

int libpart_get_vol(const char *, int32_t, bd_vol_info *, char *err)
{
    if (err) str_safecopy(err, 4096, "partition tables not supported");
    return -1;
}
