// The INI backend of the configuration front end.
#include "libconf/ini/ini_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libconf/conf_log.h"
#include "libconf/ini/iniparser.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_vector.h"

namespace {

// Adapts an INI dictionary to the function table through which the configuration front end calls a
// backend. Opening parses a file or a text into an ini_dict and wraps it, with the path if there
// is one, in an ini_conf handed out as an untyped pointer; later calls cast that pointer back and
// work on the dictionary in memory. Changes reach the disk only through ini_conf_save, which needs
// a path; ini_conf_close frees everything without saving.
ini_conf *as_ini(void *obj)
{
    return static_cast<ini_conf *>(obj);
}

// "section<TAB>key" in a buffer of size bytes (cut when longer).
void full_key(char *buf, size_t size, const char *section, const char *key)
{
    // A null section gives the same key as an empty one: "net" and "port" become net, TAB, port,
    // while a null section and "port" become TAB, port, the form the parser stores for keys before
    // the first header.
    snprintf(buf, size, "%s%c%s", section != nullptr ? section : "", '\t', key != nullptr ? key : "");
}

// The new object takes over path and dict: ini_conf_close releases both, so a caller must not free
// them afterwards.
ini_conf *make(char *path, ini_dict *dict)
{
    ini_conf *c = static_cast<ini_conf *>(safe_malloc(sizeof(ini_conf)));
    c->path = path;
    c->dict = dict;
    return c;
}

constexpr conf_ops k_ops = {
    .id = CONF_ID_INI,
    .check = ini_conf_check,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .close = ini_conf_close,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .get_secs = ini_conf_get_secs,
    .get_keys = ini_conf_get_keys,
    .del_sec = ini_conf_del_sec,
    .del_key = ini_conf_del_key,
    .rename_sec = ini_conf_rename_sec,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};

} // namespace

const conf_ops *ini_conf_get_ops()
{
    return &k_ops;
}

int ini_conf_check(const char *name)
{
    // Here 0 means that the name is taken and 1 that it is not: "app.INI" gives 0, "app.json" and
    // null give 1.
    return name != nullptr && pl_glob_imatch_any(name, INI_CONF_PATTERNS) ? 0 : 1;
}

void *ini_conf_open(const char *path, int create)
{
    // Checked before fopen, since opening a FIFO for reading would block until a writer came.
    if (path == nullptr || !ini_file_readable(path))
        return nullptr;
    FILE *test = fopen(path, "re");
    if (test == nullptr) {
        if (!create)
            return nullptr;
        // Only a missing file is created: one that exists but cannot be read
        // is never truncated.  These files may hold credentials.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        close(fd);
    } else {
        fclose(test);
    }
    ini_dict *d = ini_load_file(path);
    if (d == nullptr)
        return nullptr;
    char *copy = os_strdup(path);
    if (copy == nullptr) {
        dictionary_destroy(d);
        return nullptr;
    }
    return make(copy, d);
}

void *ini_conf_open_str(const char *text, int id)
{
    (void)id;
    ini_dict *d = ini_load_text(text);
    return d != nullptr ? make(nullptr, d) : nullptr;
}

int ini_conf_close(void *obj)
{
    ini_conf *c = as_ini(obj);
    if (c != nullptr) {
        os_free(c->path);
        dictionary_destroy(c->dict);
        os_free(c);
    }
    return 0;
}

const char *ini_conf_get(void *obj, const char *section, const char *key, const char *def)
{
    // Larger than INI_KEY_MAX, so an overlong key is shortened by the cut in ini_get_value, at the
    // same 1024 characters the parser uses, and not by snprintf.
    char buf[8192];
    full_key(buf, sizeof(buf), section, key);
    return ini_get_value(as_ini(obj)->dict, buf, def);
}

int ini_conf_set(void *obj, const char *section, const char *key, const char *value)
{
    // The section entry goes in before the key: ini_section_keys lists nothing for a section
    // without one, and ini_write finds the sections to print by their entries. If adding it fails,
    // the key is not touched.
    ini_dict *d = as_ini(obj)->dict;
    const char *sec = section != nullptr ? section : "";
    // Keys before the first header have no section entry of their own.
    if (sec[0] != '\0' && !ini_has_entry(d, sec) && ini_put(d, sec, nullptr) != 0)
        return -1;
    char buf[8192];
    full_key(buf, sizeof(buf), sec, key);
    return ini_put(d, buf, value);
}

str_vector *ini_conf_get_secs(void *obj)
{
    const ini_dict *d = as_ini(obj)->dict;
    str_vector *v = str_vector_new(CONF_VEC_FLAGS);
    if (v == nullptr)
        return nullptr;
    const int n = ini_section_count(d);
    for (int i = 0; i < n; i++) {
        if (str_vector_push_back(v, ini_section_name(d, i)) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector *ini_conf_get_keys(void *obj, const char *section)
{
    const ini_dict *d = as_ini(obj)->dict;
    str_vector *v = str_vector_new(CONF_VEC_FLAGS);
    // A null section, or one without keys, gives an empty vector; a null result means that
    // building the list failed.
    if (v == nullptr || section == nullptr)
        return v;
    const int n = ini_section_key_count(d, section);
    if (n <= 0)
        return v;
    const char **keys = static_cast<const char **>(os_calloc(static_cast<size_t>(n), sizeof(char *)));
    if (keys == nullptr) {
        str_vector_free(v);
        return nullptr;
    }
    ini_section_keys(d, section, keys);
    for (int i = 0; i < n; i++) {
        if (str_vector_push_back(v, keys[i]) != 0) {
            str_vector_free(v);
            v = nullptr;
            break;
        }
    }
    os_free(keys);
    return v;
}

int ini_conf_del_sec(void *obj, const char *section)
{
    return ini_remove_section(as_ini(obj)->dict, section);
}

int ini_conf_del_key(void *obj, const char *section, const char *key)
{
    char buf[4096];
    full_key(buf, sizeof(buf), section, key);
    return dictionary_remove(as_ini(obj)->dict, buf);
}

int ini_conf_rename_sec(void *obj, const char *old_name, const char *new_name)
{
    return ini_rename_section(as_ini(obj)->dict, old_name, new_name);
}

int ini_conf_rename_key(void *obj, const char *section, const char *old_name, const char *new_name)
{
    (void)obj, (void)section, (void)old_name, (void)new_name;
    CONF_WARN("noimpl\n");
    return 0;
}

int ini_conf_dump(void *obj)
{
    ini_write(as_ini(obj)->dict, stdout);
    fflush(stdout);
    return 0;
}

int ini_conf_save(void *obj)
{
    ini_conf *c = as_ini(obj);
    if (c == nullptr || c->path == nullptr)
        return -1;
    // O_CREAT leaves the mode of an existing file alone.
    const int fd = open(c->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (f == nullptr) {
        // close may change errno, so the error from open or fdopen is saved and put back for the
        // log call.
        const int eno = errno;
        if (fd >= 0)
            close(fd);
        errno = eno;
        char shown[URL_BUF_SIZE];
        CONF_LOG(LOG2_DBG | LOG_F_ERRNO, "fopen [%s] err: ", os_path_log(c->path, shown));
        return -1;
    }
    fputs("\xEF\xBB\xBF", f);
    ini_write(c->dict, f);
    // ini_write returns no status, so the stream's error flag has to tell. Flushing first lets an
    // error in the last buffered bytes set it, and it is read before fclose because the stream is
    // gone afterwards.
    fflush(f);
    const int failed = ferror(f);
    if (fclose(f) != 0)
        return -1;
    return failed != 0 ? -1 : 0;
}
