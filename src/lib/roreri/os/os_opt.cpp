// Option key tables.
#include "roreri/os/os_opt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_kv.h"

namespace {

os_opt_kv *find(os_opt_kv *table, const char *key)
{
    // The entry with a NULL key ends the walk, so a table without it would be read past its end.
    // The first match wins when keys differ only in case.
    for (os_opt_kv *e = table; e->key != nullptr; e++) {
        if (strcasecmp(e->key, key) == 0)
            return e;
    }
    return nullptr;
}

int store(os_opt_kv *e, const char *value)
{
    if (e->type == OS_OPT_TYPE_INT) {
        *static_cast<int32_t *>(e->target) = str_atoi(value);
        return 0;
    }
    // The target gets its own copy because os_opt_kv_free releases the pending text separately.
    // When the copy fails, the target keeps its old value.
    char *copy = os_strdup(value);
    if (copy == nullptr)
        return -1;
    *static_cast<char **>(e->target) = copy;
    return 0;
}

}  // namespace

int os_opt_kv_get(os_opt_kv *table, const char *text)
{
    // Only the exact text "list" ends the process; "list=1" is treated as an ordinary key.
    if (strcmp(text, "list") == 0) {
        fputs("support the following key settings\n", stderr);
        for (os_opt_kv *e = table; e->key != nullptr; e++)
            fprintf(stderr, "%s\n", e->key);
        exit(0);
    }
    char key[256];
    char val[256];
    if (strchr(text, '=') == nullptr || str_get_key_and_val(text, "=", key, sizeof(key), val, sizeof(val)) != 0) {
        PAL_ERR("%s syntax error Example: k=v\n", text);
        return -1;
    }
    os_opt_kv *e = find(table, key);
    if (e == nullptr) {
        PAL_ERR("unsupported key [%s]\n", key);
        return -1;
    }
    // The copy is made before the earlier value is freed, so running out of memory keeps that
    // value pending.
    char *copy = os_strdup(val);
    if (copy == nullptr)
        return -1;
    os_free(e->pending);
    e->pending = copy;
    return 0;
}

int os_opt_kv_apply(os_opt_kv *table)
{
    for (os_opt_kv *e = table; e->key != nullptr; e++) {
        // Pending values stay in the table after being stored; os_opt_kv_free must still release
        // them.
        if (e->pending != nullptr)
            store(e, e->pending);
    }
    return 0;
}

int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *value)
{
    os_opt_kv *e = find(table, key);
    if (e == nullptr) {
        PAL_DBG("unsupported key=[%s] val=[%s]\n", key, value);
        return -1;
    }
    return store(e, value);
}

void os_opt_kv_free(os_opt_kv *table)
{
    for (os_opt_kv *e = table; e->key != nullptr; e++) {
        os_free(e->pending);
        // Clearing the pointer keeps a later apply or free from touching released memory.
        e->pending = nullptr;
    }
}
