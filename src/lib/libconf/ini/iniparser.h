// INI parser and writer of the INI backend.  The dialect: comments and
// blank lines are kept and written back before the section or key that
// follows them; names keep their case; a line ending in '\' continues on the
// next line; a line that cannot be parsed is logged and dropped; a value
// ends at the first ';' or '#' unless it is quoted.
#pragma once

#include <cstddef>
#include <cstdio>

#include "libconf/ini/dictionary.h"

struct zvfile_ctx;

// Longest full key or section name used by lookups and changes.
#define INI_KEY_MAX 1024
// Longest line (after joining continuation lines), its newline excluded.
#define INI_LINE_MAX 1023
// Largest settings file read (bytes).
#define INI_FILE_MAX (4 * 1024 * 1024)

typedef int (*ini_error_printer)(const char *fmt, ...);
// Rewrites the bytes of a whole "*.dat" file in place.
typedef void (*ini_dat_transform)(char *buf, size_t size);

// Replaces the error printer; NULL restores the default (standard error).
void ini_set_error_printer(ini_error_printer fn);
// Registers the "*.dat" transform (NULL: none, the default).
void ini_set_dat_transform(ini_dat_transform fn);

// A file ("*.dat" only through the transform); NULL when it cannot be
// opened or parsed.
ini_dict *ini_load_file(const char *path);
ini_dict *ini_load_text(const char *text);
ini_dict *iniparser_load_all(zvfile_ctx *f);

// The INI text of the dictionary (no byte-order mark).
void ini_write(const ini_dict *d, FILE *f);
void ini_write_section(const ini_dict *d, const char *section, int index, FILE *f);

// Dictionary calls with the full key cut to INI_KEY_MAX characters.
const char *ini_get_value(const ini_dict *d, const char *key, const char *def);
int ini_has_entry(const ini_dict *d, const char *key);
int ini_put(ini_dict *d, const char *key, const char *value);
int ini_remove(ini_dict *d, const char *key);
// 0, or -2 when nothing matched.
int ini_remove_section(ini_dict *d, const char *name);
// 0, -1 (the new name exists) or -2 (nothing matched).
int ini_rename_section(ini_dict *d, const char *old_name, const char *new_name);

// Sections: entries whose key holds no TAB.
int ini_section_count(const ini_dict *d);
const char *ini_section_name(const ini_dict *d, int i);
// Keys of a section (pointers to the part after the TAB); 0 when the
// section has no entry of its own.  out has room for ini_section_key_count.
int ini_section_key_count(const ini_dict *d, const char *section);
int ini_section_keys(const ini_dict *d, const char *section, const char **out);

long ini_get_long(const ini_dict *d, const char *key, long def);
double ini_get_real(const ini_dict *d, const char *key, double def);
int ini_get_flag(const ini_dict *d, const char *key, int def);
void ini_print_entries(const ini_dict *d, FILE *f);
void dictionary_print(const ini_dict *d, FILE *f);
// 1 when path may be read as a settings file: absent (the open reports it)
// or a regular file of at most INI_FILE_MAX bytes; 0 with a warning else.
int ini_file_readable(const char *path);
