// The INI backend of the configuration front end (id 0).
#pragma once

#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"

// Names the backend takes, compared without regard to case.
#define INI_CONF_PATTERNS "*.ini|*.zvi|*.inf|*.cfg|*.dat"

struct ini_conf {
    char *path;      // the file, NULL for a configuration parsed from text
    ini_dict *dict;
};

// The backend table.
const conf_ops *ini_conf_get_ops();

int ini_conf_check(const char *name);
// Files are opened close-on-exec; a file created here gets mode 0600.
void *ini_conf_open(const char *path, int create);
void *ini_conf_open_str(const char *text, int id);
int ini_conf_close(void *obj);
const char *ini_conf_get(void *obj, const char *section, const char *key, const char *def);
int ini_conf_set(void *obj, const char *section, const char *key, const char *value);
str_vector *ini_conf_get_secs(void *obj);
str_vector *ini_conf_get_keys(void *obj, const char *section);
int ini_conf_del_sec(void *obj, const char *section);
int ini_conf_del_key(void *obj, const char *section, const char *key);
int ini_conf_rename_sec(void *obj, const char *old_name, const char *new_name);
int ini_conf_rename_key(void *obj, const char *section, const char *old_name, const char *new_name);
int ini_conf_dump(void *obj);
// Writes the byte-order mark and the text: 0, -1 (no path, open failed) or
// non-zero when writing failed.  A missing file is created with mode 0600;
// an existing one keeps its mode.
int ini_conf_save(void *obj);
