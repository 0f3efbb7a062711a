// Configuration front end: the backend registry, the calls of the backend
// slots and the accessors built on them.
#include "libconf/conf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libconf/conf_log.h"
#include "libconf/ini/ini_conf.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_cmdline.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_map.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_vector.h"

namespace {

// Routes configuration calls to a backend's function table. Opening fills the registry once, lets
// a backend produce an object and pairs the two in a handle; from then on the basic calls go
// straight through conf->ops with conf->obj. The typed, path, list and map helpers are built on
// those basic calls, so they work with whichever backend made the handle. Setters and list edits
// do not save by themselves; conf_merge does. Calls that take a handle need a non-null one,
// conf_close excepted.
constexpr int k_slots = 4;
// Filled once, never emptied: plain pointers without destructors.
const conf_ops *g_backends[k_slots];
std::once_flag g_backends_once;

// Both ways of opening call this first. call_once makes concurrent first opens wait until the
// table is filled, so later scans can read it without a lock.
void register_backends()
{
    std::call_once(g_backends_once, [] {
        for (const conf_ops *&slot : g_backends) {
            if (slot == nullptr) {
                slot = ini_conf_get_ops();
                // Stops at the first free slot; without the break the same backend would fill all
                // four.
                break;
            }
        }
    });
}

// Passes a NULL object through as a NULL handle, so callers can hand over the result of open or
// open_str unchecked.
conf_ctx *wrap(const conf_ops *ops, void *obj)
{
    if (obj == nullptr)
        return nullptr;
    conf_ctx *c = static_cast<conf_ctx *>(safe_malloc(sizeof(conf_ctx)));
    c->obj = obj;
    c->ops = ops;
    return c;
}

// The value, or NULL when the key is missing (or holds the marker).
const char *lookup(conf_ctx *conf, const char *section, const char *key)
{
    // The marker goes in as the default, so a missing key comes back as the marker while an empty
    // value comes back as an empty text.
    const char *v = conf_get_str(conf, section, key, CONF_NOT_EXIST_VAL);
    if (v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0)
        return nullptr;
    return v;
}

// Splits a path at its first TAB, else at its first ':'.  The section part
// is cut to 8191 characters.
bool split_path(const char *path, std::string *section, const char **key)
{
    if (path == nullptr)
        return false;
    // TAB wins over ':' wherever it stands, so a section name may contain colons when a TAB
    // separates the key. With ':' the first one splits: "net:port:x" gives section "net" and key
    // "port:x".
    const char *sep = strchr(path, '\t');
    if (sep == nullptr)
        sep = strchr(path, ':');
    if (sep == nullptr)
        return false;
    size_t n = static_cast<size_t>(sep - path);
    if (n > 8191)
        n = 8191;
    // Only the section is copied; key points into path and is valid only as long as path is.
    section->assign(path, n);
    *key = sep + 1;
    return true;
}

// A NULL list contains nothing, so callers may pass the result of a failed listing. text itself
// must not be NULL.
bool contains(const str_vector *v, const char *text)
{
    for (int i = 0; v != nullptr && i < v->count; i++)
        if (v->items[i] != nullptr && strcmp(v->items[i], text) == 0)
            return true;
    return false;
}

// Writes the list under "0" .. "n-1"; 0 or the first failing set result.
int write_list(conf_ctx *conf, const char *section, const str_vector *v)
{
    int rc = 0;
    for (int i = 0; i < v->count; i++) {
        char key[16];
        snprintf(key, sizeof(key), "%d", i);
        const int r = conf_set_str(conf, section, key, v->items[i]);
        // Later values are still written after a failure; only the first error code is kept.
        if (r != 0 && rc == 0)
            rc = r;
    }
    return rc;
}

} // namespace

conf_ctx *conf_load_imp(const char *name, int create)
{
    PL_CHK_ASSERT_TAG(CONF_LOG_TAG, name != NULL, nullptr);
    register_backends();
    for (const conf_ops *ops : g_backends) {
        // An empty slot is skipped rather than ending the scan. check answers 0 for yes.
        if (ops == nullptr || ops->check(name) != 0)
            continue;
        return wrap(ops, ops->open(name, create));
    }
    return nullptr;
}

conf_ctx *conf_load(const char *name)
{
    return conf_load_imp(name, 0);
}

conf_ctx *conf_load_create(const char *name)
{
    return conf_load_imp(name, 1);
}

conf_ctx *conf_load_str(const char *text, int id)
{
    register_backends();
    for (const conf_ops *ops : g_backends) {
        // Text has no file name to check, so the id alone selects the backend.
        if (ops != nullptr && ops->id == id)
            return wrap(ops, ops->open_str(text, id));
    }
    return nullptr;
}

int conf_close(conf_ctx *conf)
{
    if (conf == nullptr)
        return 0;
    // The backend's object goes first, because its close function is reached through the handle
    // freed next.
    conf->ops->close(conf->obj);
    os_free(conf);
    return 0;
}

const char *conf_get_str(conf_ctx *conf, const char *section, const char *key, const char *def)
{
    // The result is def itself or text owned by the configuration. Callers must not free it, and
    // must copy it if they need it after changing or closing the configuration.
    return conf->ops->get(conf->obj, section, key, def);
}

int conf_set_str(conf_ctx *conf, const char *section, const char *key, const char *value)
{
    return conf->ops->set(conf->obj, section, key, value);
}

str_vector *conf_get_sections(conf_ctx *conf)
{
    return conf->ops->get_secs(conf->obj);
}

str_vector *conf_get_keys(conf_ctx *conf, const char *section)
{
    return conf->ops->get_keys(conf->obj, section);
}

int conf_del_section(conf_ctx *conf, const char *section)
{
    return conf->ops->del_sec(conf->obj, section);
}

int conf_del_key(conf_ctx *conf, const char *section, const char *key)
{
    return conf->ops->del_key(conf->obj, section, key);
}

int conf_rename_section(conf_ctx *conf, const char *old_name, const char *new_name)
{
    return conf->ops->rename_sec(conf->obj, old_name, new_name);
}

int conf_rename_key(conf_ctx *conf, const char *section, const char *old_name, const char *new_name)
{
    return conf->ops->rename_key(conf->obj, section, old_name, new_name);
}

int conf_dump(conf_ctx *conf)
{
    return conf->ops->dump(conf->obj);
}

int conf_save(conf_ctx *conf)
{
    return conf->ops->save(conf->obj);
}

int conf_get_int(conf_ctx *conf, const char *section, const char *key, int def)
{
    const char *v = lookup(conf, section, key);
    // def stands in only for a missing key; an empty or non-numeric value still goes to str_atoi.
    return v != nullptr ? str_atoi(v) : def;
}

int conf_get_size(conf_ctx *conf, const char *section, const char *key, int def)
{
    const char *v = lookup(conf, section, key);
    return v != nullptr ? static_cast<int>(str_parse_size(v)) : def;
}

int conf_set_int(conf_ctx *conf, const char *section, const char *key, int n)
{
    // Enough for the longest int text, "-2147483648" with its NUL (12 bytes).
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", n);
    return conf_set_str(conf, section, key, buf);
}

int conf_has_section(conf_ctx *conf, const char *section)
{
    str_vector *v = conf_get_sections(conf);
    // Searches the list of names rather than reading a value, and a failed listing counts as not
    // found.
    const bool found = section != nullptr && contains(v, section);
    str_vector_free(v);
    return found ? 1 : 0;
}

int conf_has_key(conf_ctx *conf, const char *section, const char *key)
{
    str_vector *v = conf_get_keys(conf, section);
    // Compares key names, so a key counts as present even when its value is empty or equals
    // CONF_NOT_EXIST_VAL, which lookup would take for missing.
    const bool found = key != nullptr && contains(v, key);
    str_vector_free(v);
    return found ? 1 : 0;
}

str_vector *conf_get_sections_match(conf_ctx *conf, const char *patterns)
{
    str_vector *v = conf_get_sections(conf);
    if (v == nullptr)
        return nullptr;
    // Filters the vector in place, keeping the order. With a, b, c and only b refused: b is freed
    // and its slot cleared, then c moves into slot 1 and slot 2 is cleared. NULL patterns match
    // nothing and leave an empty vector.
    int kept = 0;
    for (int i = 0; i < v->count; i++) {
        if (patterns != nullptr && pl_glob_match_any(v->items[i], patterns)) {
            v->items[kept++] = v->items[i];
        } else {
            os_free(v->items[i]);
        }
        // Clears a slot whose text was freed or moved down, so no pointer is left twice in the
        // array. When nothing has been dropped yet, i is kept - 1 and the text stays.
        if (i >= kept)
            v->items[i] = nullptr;
    }
    v->count = kept;
    return v;
}

str_map *conf_get_section_map(conf_ctx *conf, const char *section)
{
    str_map *map = str_map_create(CONF_MAP_FLAGS);
    if (map == nullptr)
        return nullptr;
    str_vector *keys = conf_get_keys(conf, section);
    if (keys == nullptr) {
        str_map_free(map);
        return nullptr;
    }
    for (int i = 0; i < keys->count; i++) {
        // One failed add discards the whole map, so the caller gets every key or NULL, not a
        // partial map.
        if (str_map_add(map, keys->items[i], conf_get_str(conf, section, keys->items[i], "")) != 0) {
            str_map_free(map);
            map = nullptr;
            break;
        }
    }
    str_vector_free(keys);
    return map;
}

const char *conf_path_get_str(conf_ctx *conf, const char *path, const char *def)
{
    std::string section;
    const char *key = nullptr;
    // A path without a separator is treated like a missing key. In the path functions the local
    // section string must live until the backend call returns, since c_str() points into it.
    if (!split_path(path, &section, &key))
        return def;
    return conf_get_str(conf, section.c_str(), key, def);
}

int conf_path_get_int(conf_ctx *conf, const char *path, int def)
{
    std::string section;
    const char *key = nullptr;
    if (!split_path(path, &section, &key))
        return def;
    return conf_get_int(conf, section.c_str(), key, def);
}

int conf_path_get_size(conf_ctx *conf, const char *path, int def)
{
    std::string section;
    const char *key = nullptr;
    if (!split_path(path, &section, &key))
        return def;
    return conf_get_size(conf, section.c_str(), key, def);
}

int conf_path_set_str(conf_ctx *conf, const char *path, const char *value)
{
    std::string section;
    const char *key = nullptr;
    // Without a separator nothing is written.
    if (!split_path(path, &section, &key))
        return -1;
    return conf_set_str(conf, section.c_str(), key, value);
}

int conf_path_set_int(conf_ctx *conf, const char *path, int n)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", n);
    // Goes through the string setter, so the path is split and checked in one place.
    return conf_path_set_str(conf, path, buf);
}

str_vector *conf_get_list(conf_ctx *conf, const char *section)
{
    str_vector *keys = conf_get_keys(conf, section);
    if (keys == nullptr)
        return nullptr;
    str_vector *v = str_vector_new(CONF_VEC_FLAGS);
    // A failed push sets v to NULL, which ends the loop; keys is still freed below and the caller
    // gets NULL.
    for (int i = 0; v != nullptr && i < keys->count; i++) {
        // Other keys may share the section with the list; they are ignored here and left alone by
        // the list edits.
        if (!str_is_digits(keys->items[i]))
            continue;
        if (str_vector_push_back(v, conf_get_str(conf, section, keys->items[i], "")) != 0) {
            str_vector_free(v);
            v = nullptr;
        }
    }
    str_vector_free(keys);
    return v;
}

int conf_list_add(conf_ctx *conf, const char *section, const char *value)
{
    str_vector *v = conf_get_list(conf, section);
    if (v == nullptr)
        return -1;
    int rc = 0;
    // A NULL value or one already listed is a success that writes nothing.
    if (value != nullptr && !contains(v, value)) {
        rc = str_vector_push_back(v, value);
        // The whole list is written, because positions need not match the old keys: with values
        // under "0" and "5", the second value is written under "1" and the new one under "2".
        if (rc == 0)
            rc = write_list(conf, section, v) != 0 ? -1 : 0;
    }
    str_vector_free(v);
    return rc;
}

int conf_list_del(conf_ctx *conf, const char *section, const char *value)
{
    str_vector *v = conf_get_list(conf, section);
    if (v == nullptr)
        return -1;
    // When the value is not listed, the section stays untouched, including keys that are out of
    // sequence.
    if (value == nullptr || !contains(v, value)) {
        str_vector_free(v);
        return 0;
    }
    str_vector_remove(v, value);
    // The remaining values are written before old keys are deleted. Removing a from 0=a, 1=b, 2=c
    // writes 0=b and 1=c; the loop below then deletes "2".
    int rc = write_list(conf, section, v) != 0 ? -1 : 0;
    // Every other key of the list goes: a value stored twice, or stale keys
    // above the last index, would come back otherwise.
    str_vector *keys = conf_get_keys(conf, section);
    if (keys == nullptr) {
        rc = -1;
    } else {
        for (int i = 0; i < keys->count; i++) {
            const char *k = keys->items[i];
            if (!str_is_digits(k))
                continue;
            // Keeps only keys that write_list could have produced. "007" reads as 7 and prints as
            // "7", so it differs and goes; "2" goes when two values remain. A key of more than ten
            // digits cannot equal the text of a non-negative int. An empty key skips str_atoi and
            // counts as out of range.
            char canon[16];
            snprintf(canon, sizeof(canon), "%d", k[0] != '\0' ? str_atoi(k) : -1);
            const bool in_range = k[0] != '\0' && strcmp(canon, k) == 0 && str_atoi(k) < v->count;
            if (!in_range)
                conf_del_key(conf, section, k);
        }
    }
    str_vector_free(keys);
    str_vector_free(v);
    return rc;
}

int conf_list_clear(conf_ctx *conf, const char *section)
{
    str_vector *keys = conf_get_keys(conf, section);
    if (keys == nullptr)
        return -1;
    // The loop walks a separate vector of names, so deleting keys does not disturb it.
    for (int i = 0; i < keys->count; i++)
        if (str_is_digits(keys->items[i]))
            conf_del_key(conf, section, keys->items[i]);
    str_vector_free(keys);
    return 0;
}

char *conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t out_size)
{
    conf_ctx *conf = conf_load(file);
    const char *v = conf != nullptr ? conf_path_get_str(conf, path, def) : def;
    // The copy must come before conf_close, because v may point into the configuration. A file
    // that cannot be opened gives def, and a NULL def gives an empty text.
    str_safecopy(out, out_size, v != nullptr ? v : "");
    conf_close(conf);
    return out;
}

int conf_file_get_int(const char *file, const char *path, int def)
{
    conf_ctx *conf = conf_load(file);
    if (conf == nullptr)
        return def;
    // The result is a plain number, so the configuration can be closed before it is returned.
    const int n = conf_path_get_int(conf, path, def);
    conf_close(conf);
    return n;
}

int conf_merge(const char *file_a, const char *file_b)
{
    conf_ctx *a = conf_load(file_a);
    if (a == nullptr)
        return -1;
    conf_ctx *b = conf_load(file_b);
    // A is listed only when B is open, so one failure branch covers both cases; conf_close ignores
    // a NULL b.
    str_vector *secs = b != nullptr ? conf_get_sections(a) : nullptr;
    if (secs == nullptr) {
        conf_close(a);
        conf_close(b);
        return -1;
    }
    int rc = 0;
    int written = 0;
    for (int i = 0; rc == 0 && i < secs->count; i++) {
        const char *sec = secs->items[i];
        str_vector *keys = conf_get_keys(a, sec);
        for (int k = 0; keys != nullptr && k < keys->count; k++) {
            // The keys of A decide: with x and y in A and y and z in B, only y is taken over and z
            // is not added.
            if (!conf_has_key(b, sec, keys->items[k]))
                continue;
            if (conf_set_str(a, sec, keys->items[k], conf_get_str(b, sec, keys->items[k], "")) != 0)
                rc = -1;
            written++;
        }
        str_vector_free(keys);
    }
    // With no key in common the file of A is not rewritten, and after a failed set the changes are
    // dropped with the handle.
    if (rc == 0 && written > 0 && conf_save(a) != 0)
        rc = -1;
    str_vector_free(secs);
    conf_close(a);
    conf_close(b);
    return rc;
}
