// The dictionary of the INI backend: full keys ("section", TAB, "key"; a
// section alone has the value NULL) with their values and the comment text
// that stood before them, kept in slot order, which is the order of
// writing.
#pragma once

#include <cstdint>

struct ini_dict {
    int n;            // entries in use
    int size;         // slots (at least 128; doubled when full)
    char **val;       // values, own copies, NULL for sections
    char **key;       // full keys, own copies; NULL marks an empty slot
    char **comment;   // comment and blank lines before the entry, or NULL
    uint32_t *hash;   // hash of each key, 0 for an empty slot
    char *tail;       // comment text after the last entry, or NULL
    int *index;       // hash index of the slots (slot + 1, 0 empty), or NULL
    int index_size;   // a power of two, at least twice size; 0: to be built
};

// One-at-a-time hash over the bytes taken as signed values; 0 for NULL.
uint32_t dictionary_hash(const char *key);
// max(size, 128) slots; NULL when memory runs out.
ini_dict *dictionary_create(int size);
void dictionary_destroy(ini_dict *d);
// Slot of the key, or -1.
int dictionary_find(const ini_dict *d, const char *key);
const char *dictionary_lookup(const ini_dict *d, const char *key, const char *def);
const char *dictionary_comment_of(const ini_dict *d, const char *key);
// Replaces the value of an existing key (its comment stays), or adds the
// entry in the first empty slot at or after n (wrapping to 0).  0 or -1.
int dictionary_store(ini_dict *d, const char *key, const char *value, const char *comment);
int dictionary_store_value(ini_dict *d, const char *key, const char *value);
// A copy of the trailing comment (NULL for none); 0 or -1.
int dictionary_set_tail(ini_dict *d, const char *text);
// 0, or -1 when absent.
int dictionary_remove(ini_dict *d, const char *key);
// The section entry and its keys: 0, or -2 when nothing matched.
int dictionary_remove_section(ini_dict *d, const char *name);
// Moves the section entry and its keys to the new name, keeping slots and
// comments: 0; -1 when the new name exists; -2 when nothing matched.
int dictionary_secrename(ini_dict *d, const char *old_name, const char *new_name);
