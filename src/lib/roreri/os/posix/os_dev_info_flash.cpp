// Device identification of flash partitions.
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_dev_info.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

int os_dev_model_from_mtd(const char *dev_path, char *text, size_t size) {
    PAL_VERB("/proc/mtd ==>\n");
    const char *p = strstr(dev_path, "mtdblock");
    if (!p) return 0;
    char key[256];
    // "/dev/mtdblock3" gives the key "mtd3:". The colon keeps "mtd1:" from being the start of
    // "mtd10:".
    if (str_sprintf_s(key, sizeof(key), "mtd%s:", p + strlen("mtdblock")) >= (int)sizeof(key)) return 0;
    PAL_VERB("/dev/mtd dev_name=[%s]\n", key);
    char path[4096];
    char *all = os_cat(os_sys_root_path("/proc/mtd", path, sizeof(path)));
    if (!all) {
        PAL_VERB("open /proc/mtd failed\n");
        return 0;
    }
    // A line reads like mtd3: 00020000 00020000 "boot", so the name is the fourth column, index 3
    // from zero.
    char *name = str_get_line_field(all, " \t", key, 0, 3);
    if (name) {
        str_trim(name);
        // The quotes are dropped in place: w never runs ahead of r, so no unread character is
        // overwritten.
        char *w = name;
        for (char *r = name; *r; ++r)
            if (*r != '"') *w++ = *r;
        *w = 0;
        str_safecopy(text, size, name);
        os_free(name);
    }
    os_free(all);
    return 0;
}

int os_dev_model_from_cmdline(const char *dev_path, char *text, size_t size) {
    PAL_VERB("/proc/cmdline ==>\n");
    // The leading slash ties the marker to the start of a path component.
    static const char *const markers[] = {"/mmcblk1p", "/bml"};
    const char *after = nullptr;
    for (const char *m : markers) {
        const char *p = strstr(dev_path, m);
        if (p) {
            after = p + strlen(m);
            break;
        }
    }
    if (!after) return 0;
    // Partition numbers start at 1 and list items at 0, so "/dev/mmcblk1p3" asks for item 2; a
    // number of 0 gives -1 and is dropped below.
    int idx = str_atoi(after) - 1;
    PAL_VERB("/proc/cmdline idx=[%d]\n", idx);
    if (idx < 0) return 0;
    char path[4096];
    char *all = os_cat(os_sys_root_path("/proc/cmdline", path, sizeof(path)));
    if (!all) {
        PAL_VERB("open /proc/cmdline failed\n");
        return 0;
    }
    PAL_VERB("/proc/cmdline 1==>\n");
    char *parts = strstr(all, "mtdparts=");
    char *blank = nullptr;
    // The list ends at the first white space; cutting there keeps later kernel parameters out of
    // the last item.
    if (parts)
        for (char *q = parts; *q; ++q)
            if (str_is_space((unsigned char)*q)) {
                blank = q;
                break;
            }
    if (parts && blank) {
        *blank = 0;
        // In "mtdparts=dev:1m(boot),2m(root),-(data)" item 2 is "-(data)", which yields "data".
        // Item 0 still carries the "mtdparts=dev:" prefix, which does no harm because only the
        // text between the parentheses is used.
        char *item = str_tok_nth(parts, ",", idx);
        char *open = item ? strchr(item, '(') : nullptr;
        char *close = open ? strchr(open + 1, ')') : nullptr;
        if (close) {
            *close = 0;
            str_safecopy(text, size, open + 1);
        }
    }
    os_free(all);
    return 0;
}
