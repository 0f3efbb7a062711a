// Option key tables: names mapped to the caller's variables, filled from
// key=value texts.
#pragma once

#include <cstdint>

// One entry; a table ends with an entry whose key is NULL.
struct os_opt_kv {
    const char *key;  // matched without regard to letter case
    void *target;     // int32_t for type 22, else char * (receives a new copy)
    int32_t type;     // 22: read with str_atoi
    char *pending;    // value waiting for os_opt_kv_apply (owned), or NULL
};

#define OS_OPT_TYPE_INT 22

// Takes "key=value" as the pending value of its entry (replacing an earlier
// one); 0, or -1 for a text without "=" or an unknown key.  The text
// "list" prints the keys to stderr and ends the process with 0.
int os_opt_kv_get(os_opt_kv *table, const char *text);
// Stores every pending value into its target; 0.
int os_opt_kv_apply(os_opt_kv *table);
// Stores a value into the key's target at once; 0, or -1 for an unknown key.
int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *value);
// Frees the pending values.
void os_opt_kv_free(os_opt_kv *table);
