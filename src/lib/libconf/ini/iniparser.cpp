// INI parser and writer of the INI backend.
#include "libconf/ini/iniparser.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <string>

#include "libconf/conf_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_path_log.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_glob.h"
#include "roreri/vfile/zvfile.h"

namespace {

// Reads INI text into an ini_dict and writes it back. A file passes ini_file_readable, and a
// "*.dat" file also the registered transform, before iniparser_load_all reads it line by line from
// a stream; text in memory ends up in the same loop. Comment and blank lines pile up in a buffer
// and go to the next section or key stored. The lookups and changes cut their keys to one length
// and pass them to the dictionary, where a key without a TAB is a section. The error printer and
// the transform are shared by the whole process, and a "*.dat" file loads only once a transform is
// set.
int default_error_printer(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

std::atomic<ini_error_printer> g_error_printer{default_error_printer};
std::atomic<ini_dat_transform> g_dat_transform{nullptr};

// A fixed set instead of isspace: the result does not depend on the locale, and bytes of 128 and
// up, negative where char is signed, count as text.
bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes trailing white space in place; the new length.
size_t rtrim(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && is_ws(s[n - 1]))
        s[--n] = '\0';
    return n;
}

// White space removed at both ends, in place; returns s.
char *strip(char *s)
{
    // Trimming the end first turns a string of blanks into an empty one, so the scan from the
    // front stops at the terminator. The rest is then moved down, so the text still starts at s.
    rtrim(s);
    char *p = s;
    while (is_ws(*p))
        p++;
    if (p != s)
        memmove(s, p, strlen(p) + 1);
    return s;
}

// At most INI_KEY_MAX characters of key.
std::string cut(const char *key)
{
    // The limit covers the whole full key: with a section of 1000 characters, the TAB and 23
    // characters of the key remain. The loader cuts the same way, so an overlong key is still
    // found.
    return std::string(key, strnlen(key, INI_KEY_MAX));
}

enum line_kind { LINE_EMPTY, LINE_COMMENT, LINE_SECTION, LINE_VALUE, LINE_ERROR };

// Sizes of the scan buffers: a line and its terminator.
constexpr size_t k_line_size = INI_LINE_MAX + 2;

// Expects a line stripped at both ends and buffers at least as large as the line, since the scan
// formats carry no widths. The order of the tests counts: quoted values are tried before plain
// ones, or a ';' inside quotes would end the value.
line_kind classify(const char *line, char *section, char *key, char *value)
{
    const size_t len = strlen(line);
    if (len == 0)
        return LINE_EMPTY;
    if (line[0] == '#' || line[0] == ';')
        return LINE_COMMENT;
    if (line[0] == '[' && line[len - 1] == ']') {
        // "[]" or a name of blanks only would be written back as "[]": no
        // section can be made of it.
        if (sscanf(line, "[%[^]]", section) != 1 || *strip(section) == '\0')
            return LINE_ERROR;
        return LINE_SECTION;
    }
    // The count is 2 as soon as the value is filled, so name = "a;b" ; note yields a;b and the
    // rest is ignored. An empty pair of quotes fails here, because a scan set needs at least one
    // character, and is turned into an empty value by the next test.
    if (sscanf(line, "%[^=] = \"%[^\"]\"", key, value) == 2 || sscanf(line, "%[^=] = '%[^']'", key, value) == 2) {
        strip(key);
        return LINE_VALUE;
    }
    if (sscanf(line, "%[^=] = %[^;#]", key, value) == 2) {
        strip(key);
        strip(value);
        if (strcmp(value, "\"\"") == 0 || strcmp(value, "''") == 0)
            value[0] = '\0';
        return LINE_VALUE;
    }
    // Empty values: key=;note matches the first format and key= the second. A line that starts
    // with '=' has no key, fits no format and is an error.
    if (sscanf(line, "%[^=] = %[;#]", key, value) == 2 || sscanf(line, "%[^=] %[=]", key, value) == 2) {
        strip(key);
        value[0] = '\0';
        return LINE_VALUE;
    }
    return LINE_ERROR;
}

// True when the stream has no byte left.
bool at_end(zvfile_ctx *f)
{
    if (zveof(f))
        return true;
    const int c = zvgetc(f);
    if (c < 0)
        return true;
    zvungetc(c, f);
    return false;
}

// line holds the text as read, joined over continuations; copy is the stripped version for
// classify, so that comment lines can be kept with their indent.
struct scan_bufs {
    char line[k_line_size];
    char copy[k_line_size];
    char section[k_line_size];
    char key[k_line_size];
    char value[k_line_size];
};

// The value as the parser reads it back: quoted when it would otherwise be
// cut at ';' or '#', lose blanks at its ends, read as empty or continue on
// the next line.
void write_value(const char *value, FILE *f)
{
    const size_t len = strlen(value);
    // A double quote inside the value calls for single quotes: a;b is written as "a;b", while a
    // value that starts with a double quote goes between single ones if it holds none itself.
    bool quote = strpbrk(value, ";#") != nullptr || value[0] == '"' || value[0] == '\'';
    if (len > 0 && (is_ws(value[0]) || is_ws(value[len - 1]) || value[len - 1] == '\\'))
        quote = true;
    if (quote && strchr(value, '"') == nullptr)
        fprintf(f, "\"%s\"\n", value);
    else if (quote && strchr(value, '\'') == nullptr)
        fprintf(f, "'%s'\n", value);
    else
        fprintf(f, "%s\n", value);
}

bool has_tab(const char *key)
{
    return strchr(key, '\t') != nullptr;
}

} // namespace

void ini_set_error_printer(ini_error_printer fn)
{
    g_error_printer.store(fn != nullptr ? fn : default_error_printer);
}

void ini_set_dat_transform(ini_dat_transform fn)
{
    g_dat_transform.store(fn);
}

ini_dict *iniparser_load_all(zvfile_ctx *f)
{
    ini_dict *d = dictionary_create(0);
    str_buf *acc = str_buf_new();
    scan_bufs *b = static_cast<scan_bufs *>(os_malloc0(sizeof(scan_bufs)));
    if (d == nullptr || acc == nullptr || b == nullptr) {
        dictionary_destroy(d);
        str_buf_free(acc);
        os_free(b);
        return nullptr;
    }
    // Stays empty until the first header, so keys before it are stored as TAB and key.
    std::string current;
    size_t pos = 0;
    int lineno = 0;
    bool ok = true;
    while (zvgets(b->line + pos, static_cast<uint32_t>(sizeof(b->line) - pos), f) != nullptr) {
        lineno++;
        size_t len = strlen(b->line);
        if (len == 0 && !at_end(f)) {
            CONF_ERR("NUL byte in line (%d)\n", lineno);
            ok = false;
            break;
        }
        if (len <= 1) {
            str_buf_append_chr(acc, '\n');
            pos = 0;
            continue;
        }
        // Without its newline the text filled the buffer, or more follows:
        // either the line is too long, or a NUL byte ended the text early.
        if (b->line[len - 1] != '\n' && (len > INI_LINE_MAX || !at_end(f))) {
            if (pos + len + 1 < sizeof(b->line))
                CONF_ERR("NUL byte in line (%d)\n", lineno);
            else
                CONF_ERR("input line too long in (%d): \n", lineno);
            ok = false;
            break;
        }
        len = rtrim(b->line);
        if (len > 0 && b->line[len - 1] == '\\') {
            CONF_DBG("null_line_3\n");
            // The next read starts on top of the backslash: "key=ab\" has 7 characters, so pos is
            // 6 and a following "cd" gives key=abcd. Leading blanks of the following line stay in
            // the text.
            pos = len - 1;
            continue;
        }
        pos = 0;
        memcpy(b->copy, b->line, len + 1);
        strip(b->copy);
        const line_kind kind = classify(b->copy, b->section, b->key, b->value);
        int stored = 0;
        switch (kind) {
        case LINE_EMPTY:
            str_buf_append_chr(acc, '\n');
            break;
        case LINE_COMMENT:
            str_buf_append_str(acc, b->line);
            str_buf_append_chr(acc, '\n');
            break;
        case LINE_SECTION:
            current = cut(b->section);
            stored = dictionary_store(d, current.c_str(), nullptr, str_buf_get(acc));
            str_buf_clear(acc);
            break;
        case LINE_VALUE: {
            const std::string full = cut((current + '\t' + b->key).c_str());
            // A repeated key takes the later value but keeps its first comment; the comment text
            // collected before the repeat is dropped by the clear.
            stored = dictionary_store(d, full.c_str(), b->value, str_buf_get(acc));
            str_buf_clear(acc);
            break;
        }
        case LINE_ERROR:
            // acc is left alone, so comments read before a dropped line go to the next entry that
            // is stored.
            CONF_DBG("syntax error in (%d):\n-> %s\n", lineno, b->line);
            break;
        }
        if (stored != 0) {
            // A partial dictionary saved back would lose the rest of the
            // file: the load fails.
            CONF_ERR("memory allocation failure\n");
            ok = false;
            break;
        }
    }
    // What is left in acc stood after the last entry and has no key to belong to, so it becomes
    // the tail.
    if (ok && str_buf_get(acc) != nullptr && dictionary_set_tail(d, str_buf_get(acc)) != 0) {
        CONF_ERR("memory allocation failure\n");
        ok = false;
    }
    str_buf_free(acc);
    os_free(b);
    if (!ok) {
        dictionary_destroy(d);
        return nullptr;
    }
    return d;
}

ini_dict *ini_load_text(const char *text)
{
    // The memory stream driver comes with the platform start.
    pl_init();
    zvfile_ctx *f = text != nullptr ? zvopen_str(text) : nullptr;
    if (f == nullptr) {
        g_error_printer.load()("iniparser: cannot open [str]\n");
        return nullptr;
    }
    ini_dict *d = iniparser_load_all(f);
    zvclose(f);
    return d;
}

int ini_file_readable(const char *path)
{
    // A settings file is read only when it is a regular file of a sane
    // size: a FIFO or device would stall every start, a huge file slow it.
    struct stat st;
    // stat follows links, so the target is judged; a file of exactly 4194304 bytes still passes.
    if (stat(path, &st) != 0)
        return 1;  // the open reports it
    if (!S_ISREG(st.st_mode)) {
        g_error_printer.load()("iniparser: %s is not a regular file, not read\n", os_shown(path).c);
        return 0;
    }
    if (st.st_size > INI_FILE_MAX) {
        g_error_printer.load()("iniparser: %s is larger than %d bytes, not read\n", os_shown(path).c,
                               INI_FILE_MAX);
        return 0;
    }
    return 1;
}

ini_dict *ini_load_file(const char *path)
{
    if (path == nullptr || !ini_file_readable(path))
        return nullptr;
    if (pl_glob_imatch_any(path, "*.dat")) {
        size_t size = 0;
        char *buf = os_cat_bin(path, &size);
        ini_dict *d = nullptr;
        // Loaded once, so the test and the call see the same function even when it is replaced
        // meanwhile. Without a transform the result is null.
        const ini_dat_transform transform = g_dat_transform.load();
        if (buf != nullptr && size >= 2 && transform != nullptr) {
            transform(buf, size);
            // ini_load_text needs a terminated string, and the last byte is given up for it; hence
            // the minimum of 2 bytes, which leaves one for text.
            buf[size - 1] = '\0';
            d = ini_load_text(buf);
        }
        os_free(buf);
        return d;
    }
    pl_init();
    zvfile_ctx *f = zvopen(path, "r");
    if (f == nullptr) {
        g_error_printer.load()("iniparser: cannot open %s\n", os_shown(path).c);
        return nullptr;
    }
    ini_dict *d = iniparser_load_all(f);
    zvclose(f);
    return d;
}

void ini_write_section(const ini_dict *d, const char *section, int index, FILE *f)
{
    const int s = dictionary_find(d, section);
    // A stored comment brings its own line breaks. Without one, a blank line sets the section off
    // from the one before; index 0 gets none.
    if (s >= 0 && d->comment[s] != nullptr)
        fputs(d->comment[s], f);
    else if (index > 0)
        fputs("\n", f);
    fprintf(f, "[%s]\n", section);
    const size_t len = strlen(section);
    for (int i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        // The TAB test after the prefix keeps "net" from taking the keys of "network" and passes
        // over the section entry itself. All slots are searched, so a key added late is still
        // written under its section.
        if (k == nullptr || strncmp(k, section, len) != 0 || k[len] != '\t')
            continue;
        if (d->comment[i] != nullptr)
            fputs(d->comment[i], f);
        fprintf(f, "%s=", k + len + 1);
        write_value(d->val[i] != nullptr ? d->val[i] : "", f);
    }
}

void ini_write(const ini_dict *d, FILE *f)
{
    if (d == nullptr || f == nullptr)
        return;
    int sections = 0;
    for (int i = 0; i < d->size; i++)
        if (d->key[i] != nullptr && d->key[i][0] != '\0' && !has_tab(d->key[i]))
            sections++;
    if (sections == 0) {
        // Without a section the keys are printed whole, leading TAB included; the parser strips
        // it, so TAB, port = 80 reads back as port in the empty section.
        for (int i = 0; i < d->size; i++) {
            if (d->key[i] == nullptr)
                continue;
            fprintf(f, "%s = ", d->key[i]);
            write_value(d->val[i] != nullptr ? d->val[i] : "", f);
        }
        return;
    }
    // Keys before the first header come first, so that readers see them in
    // the empty section again.
    for (int i = 0; i < d->size; i++) {
        if (d->key[i] == nullptr || d->key[i][0] != '\t')
            continue;
        if (d->comment[i] != nullptr)
            fputs(d->comment[i], f);
        fprintf(f, "%s=", d->key[i] + 1);
        write_value(d->val[i] != nullptr ? d->val[i] : "", f);
    }
    int index = 0;
    for (int i = 0; i < d->size; i++) {
        if (d->key[i] == nullptr || d->key[i][0] == '\0' || has_tab(d->key[i]))
            continue;
        ini_write_section(d, d->key[i], index++, f);
    }
    fputs(d->tail != nullptr ? d->tail : "\n", f);
}

const char *ini_get_value(const ini_dict *d, const char *key, const char *def)
{
    if (key == nullptr)
        return def;
    return dictionary_lookup(d, cut(key).c_str(), def);
}

int ini_has_entry(const ini_dict *d, const char *key)
{
    return key != nullptr && dictionary_find(d, cut(key).c_str()) >= 0 ? 1 : 0;
}

int ini_put(ini_dict *d, const char *key, const char *value)
{
    if (key == nullptr)
        return -1;
    return dictionary_store(d, cut(key).c_str(), value, nullptr);
}

int ini_remove(ini_dict *d, const char *key)
{
    if (key == nullptr)
        return -1;
    return dictionary_remove(d, cut(key).c_str());
}

int ini_remove_section(ini_dict *d, const char *name)
{
    if (name == nullptr)
        return -2;
    return dictionary_remove_section(d, cut(name).c_str());
}

int ini_rename_section(ini_dict *d, const char *old_name, const char *new_name)
{
    if (old_name == nullptr || new_name == nullptr)
        return -2;
    return dictionary_secrename(d, cut(old_name).c_str(), cut(new_name).c_str());
}

int ini_section_count(const ini_dict *d)
{
    int n = 0;
    for (int i = 0; d != nullptr && i < d->size; i++)
        if (d->key[i] != nullptr && !has_tab(d->key[i]))
            n++;
    return n;
}

const char *ini_section_name(const ini_dict *d, int n)
{
    // n-- runs only for section entries, being the last test of the chain: with n = 1 the first
    // section lowers it to 0 and the second is returned. An n past the last section gives null.
    for (int i = 0; d != nullptr && i < d->size; i++)
        if (d->key[i] != nullptr && !has_tab(d->key[i]) && n-- == 0)
            return d->key[i];
    return nullptr;
}

int ini_section_keys(const ini_dict *d, const char *section, const char **out)
{
    if (d == nullptr || section == nullptr)
        return 0;
    const std::string name = cut(section);
    if (dictionary_find(d, name.c_str()) < 0)
        return 0;
    int n = 0;
    for (int i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (k == nullptr || strncmp(k, name.c_str(), name.size()) != 0 || k[name.size()] != '\t')
            continue;
        // These point into the dictionary's own key strings, so they are good only while the
        // entries stay as they are.
        if (out != nullptr)
            out[n] = k + name.size() + 1;
        n++;
    }
    return n;
}

int ini_section_key_count(const ini_dict *d, const char *section)
{
    return ini_section_keys(d, section, nullptr);
}

long ini_get_long(const ini_dict *d, const char *key, long def)
{
    // def is returned only when the lookup gives null: text that is no number gives 0. Base 0
    // follows the prefix, so 0x10 is 16 and 010 is 8.
    const char *v = ini_get_value(d, key, nullptr);
    return v != nullptr ? strtol(v, nullptr, 0) : def;
}

double ini_get_real(const ini_dict *d, const char *key, double def)
{
    const char *v = ini_get_value(d, key, nullptr);
    return v != nullptr ? atof(v) : def;
}

int ini_get_flag(const ini_dict *d, const char *key, int def)
{
    const char *v = ini_get_value(d, key, nullptr);
    if (v == nullptr)
        return def;
    // The first character decides: "Yes" gives 1, "false" 0 and "on" def. strchr also finds the
    // terminator, so without the second test an empty value would count as 1.
    if (strchr("yY1tT", v[0]) != nullptr && v[0] != '\0')
        return 1;
    if (strchr("nN0fF", v[0]) != nullptr && v[0] != '\0')
        return 0;
    return def;
}

// A null d prints nothing here, while dictionary_print reports it as empty.
void ini_print_entries(const ini_dict *d, FILE *f)
{
    for (int i = 0; d != nullptr && i < d->size; i++) {
        if (d->key[i] == nullptr)
            continue;
        if (d->val[i] != nullptr)
            fprintf(f, "[%s]=[%s]\n", d->key[i], d->val[i]);
        else
            fprintf(f, "[%s]=UNDEF\n", d->key[i]);
    }
}

void dictionary_print(const ini_dict *d, FILE *f)
{
    if (d == nullptr || d->n < 1) {
        fprintf(f, "empty dictionary\n");
        return;
    }
    for (int i = 0; i < d->size; i++)
        if (d->key[i] != nullptr)
            fprintf(f, "%20s\t[%s]\n", d->key[i], d->val[i] != nullptr ? d->val[i] : "UNDEF");
}
