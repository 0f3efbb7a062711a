// Configuration front end: one handle type over configuration files of
// several formats.  A backend is a table of 15 functions; the front end
// keeps a registry of up to four backends, picks the one that accepts a
// file name, and offers typed accessors, section:key paths, numbered-key
// lists, one-shot reads and a merge on top of the backend's operations.
// The INI backend (id 0) is the only one of this program.
#pragma once

#include <cstddef>

struct str_vector;
struct str_map;

// Backend id of the INI backend.
#define CONF_ID_INI 0
// Default handed to the backend by accessors that must tell a missing key
// from an empty value; a stored value equal to it reads as missing.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"
// Flags of the string vectors this library returns: own copies, no empty
// texts, no duplicates.
#define CONF_VEC_FLAGS 97
// Flags of the section map: keys and values are copies inside the rows.
#define CONF_MAP_FLAGS 353u

// The backend table, in slot order.
struct conf_ops {
    int id;                                       // backend id (INI: 0)
    int (*check)(const char *name);               // 0 when the backend takes the file name
    void *(*open)(const char *name, int create);  // NULL on failure
    void *(*open_str)(const char *text, int id);  // configuration held in memory; NULL on failure
    int (*close)(void *obj);
    // The value text owned by the configuration, or def.
    const char *(*get)(void *obj, const char *section, const char *key, const char *def);
    // Creates the section when missing.
    int (*set)(void *obj, const char *section, const char *key, const char *value);
    str_vector *(*get_secs)(void *obj);                       // new vector of section names
    str_vector *(*get_keys)(void *obj, const char *section);  // new vector of key names
    int (*del_sec)(void *obj, const char *section);
    int (*del_key)(void *obj, const char *section, const char *key);
    int (*rename_sec)(void *obj, const char *old_name, const char *new_name);
    int (*rename_key)(void *obj, const char *section, const char *old_name, const char *new_name);
    int (*dump)(void *obj);  // the text on standard output
    int (*save)(void *obj);  // back to its file
};

// An open configuration; freed by conf_close.
struct conf_ctx {
    void *obj;            // the backend's object
    const conf_ops *ops;  // the backend that made it
};

// Opening and closing.  The first backend whose check accepts the name opens
// it (its failure is the result); NULL when none accepts it.  create makes a
// missing file empty.
conf_ctx *conf_load_imp(const char *name, int create);
conf_ctx *conf_load(const char *name);
conf_ctx *conf_load_create(const char *name);
// Text parsed by the backend of that id; NULL when there is none or the
// parse fails.
conf_ctx *conf_load_str(const char *text, int id);
// The backend's close, then the handle is freed; 0.  NULL is ignored.
int conf_close(conf_ctx *conf);

// One call per backend slot; the results are the backend's.
const char *conf_get_str(conf_ctx *conf, const char *section, const char *key, const char *def);
int conf_set_str(conf_ctx *conf, const char *section, const char *key, const char *value);
str_vector *conf_get_sections(conf_ctx *conf);
str_vector *conf_get_keys(conf_ctx *conf, const char *section);
int conf_del_section(conf_ctx *conf, const char *section);
int conf_del_key(conf_ctx *conf, const char *section, const char *key);
int conf_rename_section(conf_ctx *conf, const char *old_name, const char *new_name);
int conf_rename_key(conf_ctx *conf, const char *section, const char *old_name, const char *new_name);
int conf_dump(conf_ctx *conf);
int conf_save(conf_ctx *conf);

// Typed accessors; def when the key is missing.
int conf_get_int(conf_ctx *conf, const char *section, const char *key, int def);
// The value with an optional unit suffix ("1m", "8k").
int conf_get_size(conf_ctx *conf, const char *section, const char *key, int def);
// Stores "%d"; the backend's set result.
int conf_set_int(conf_ctx *conf, const char *section, const char *key, int n);
int conf_has_section(conf_ctx *conf, const char *section);
int conf_has_key(conf_ctx *conf, const char *section, const char *key);
// Section names matching one of the '|'-separated glob patterns (case
// matters); NULL when the sections cannot be listed.
str_vector *conf_get_sections_match(conf_ctx *conf, const char *patterns);
// Every key of the section with its value (flags 353); NULL when it cannot
// be made.  Free with str_map_free.
str_map *conf_get_section_map(conf_ctx *conf, const char *section);

// Paths "section<TAB>key" or, without a TAB, "section:key".  A path without
// either gives def (the setters: -1).
const char *conf_path_get_str(conf_ctx *conf, const char *path, const char *def);
int conf_path_get_int(conf_ctx *conf, const char *path, int def);
int conf_path_get_size(conf_ctx *conf, const char *path, int def);
int conf_path_set_str(conf_ctx *conf, const char *path, const char *value);
int conf_path_set_int(conf_ctx *conf, const char *path, int n);

// Lists kept in a section under the keys "0", "1", ...: the values of the
// keys made of digits only, in key order, without empty and repeated values.
str_vector *conf_get_list(conf_ctx *conf, const char *section);
// Appends a value not yet listed and writes the list back under 0..n-1; 0 or
// -1 when the list cannot be read.
int conf_list_add(conf_ctx *conf, const char *section, const char *value);
// Removes every equal value, writes the rest back under 0..n-1 and deletes
// every other digit-only key; 0 or -1 when the list cannot be read.
int conf_list_del(conf_ctx *conf, const char *section, const char *value);
// Deletes every digit-only key; 0 or -1.
int conf_list_clear(conf_ctx *conf, const char *section);

// One-shot reads of a file: the value of the path (or def) copied into out.
char *conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t out_size);
int conf_file_get_int(const char *file, const char *path, int def);
// Writes B's value into A for every key of A that B also has, and saves A
// when something was written.  0, or -1 (A or B cannot be opened, A's
// sections cannot be listed, the save fails).
int conf_merge(const char *file_a, const char *file_b);
