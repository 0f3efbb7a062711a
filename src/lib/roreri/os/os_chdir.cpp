// Executables in PATH and working directories kept as texts.
#include "roreri/os/os_chdir.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "roreri/comm/verr.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_cmdline.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"

namespace {

// Goes through realpath, which follows symbolic links and fails when the path does not exist. On
// that failure buf becomes an empty text, provided it has any room.
int resolve(const char *path, char *buf, size_t size)
{
    char real[PL_PATH_MAX];
    if (realpath(path, real) == nullptr) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    return str_safecopy(buf, size, real) == 0 ? 0 : -1;
}

}  // namespace

// An absolute name is resolved directly; otherwise the PATH directories are tried in order and the
// first executable match wins. When nothing matches, buf receives the bare name although the
// result is -1, so callers must test the result and not the buffer.
int os_path_search_exe(const char *name, char *buf, size_t size)
{
    if (path_is_absolute(name))
        return resolve(name, buf, size);
    const char *path = getenv("PATH");
    if (path != nullptr) {
        const std::string all(path);
        size_t start = 0;
        for (;;) {
            const size_t end = all.find(':', start);
            const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Empty PATH entries, which shells read as the current directory, are skipped.
            if (!dir.empty()) {
                char cand[PL_PATH_MAX];
                str_sprintf_s(cand, sizeof(cand), "%s%s%s%s", dir.c_str(), "/", name, "");
                if (cand[0] != '\0' && access(cand, X_OK) == 0)
                    return resolve(cand, buf, size);
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    str_safecopy(buf, size, name);
    return -1;
}

int os_cmdline_resolve_exe(const char *cmdline, char *buf, size_t size)
{
    char first[PL_PATH_MAX];
    if (str_safecopy(first, sizeof(first), cmdline) != 0)
        return -1;
    char *cut = str_cmdline_cut_first(first);
    // The offset found in the copy is applied to the untouched cmdline; the 1 steps over the
    // character at the cut.
    const char *rest = cut != nullptr ? cmdline + (cut - first) + 1 : nullptr;
    // the word without its quotes
    std::string word(first);
    // The length test matters for a lone quote, which is both the first and the last character.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"')
        word = word.substr(1, word.size() - 2);
    // A line whose program is already absolute is copied whole, without checking that the program
    // exists.
    if (path_is_absolute(word.c_str()))
        return str_safecopy(buf, size, cmdline) == 0 ? 0 : -1;
    char full[PL_PATH_MAX];
    if (os_path_search_exe(word.c_str(), full, sizeof(full)) != 0)
        return -1;
    if (str_safecopy(buf, size, full) != 0)
        return -1;
    // Done while buf holds the path alone, before the arguments are appended.
    path_dquote(buf, size);
    if (rest != nullptr) {
        // Several spaces after the program shrink to one, and a line with nothing but spaces there
        // gets no tail.
        while (*rest == ' ')
            rest++;
        if (*rest != '\0') {
            const std::string tail = std::string(" ") + rest;
            if (str_safecat(buf, size, tail.c_str()) != 0)
                return -1;
        }
    }
    return buf[0] != '\0' ? 0 : -1;
}

// Works on local copies of both texts, so buf may be the same memory as current or target.
char *realpath_mt(const char *current, const char *target, char *buf, size_t size)
{
    char cur[PL_PATH_MAX];
    char tgt[PL_PATH_MAX];
    path_drive_to_unix_buf(current, cur, sizeof(cur));
    path_drive_to_unix_buf(target, tgt, sizeof(tgt));
    if (strcmp(tgt, ".") == 0) {
        str_safecopy(buf, size, cur);
    } else if (strcmp(tgt, "..") == 0) {
        // The root is its own parent.
        if (strcmp(cur, "/") == 0) {
            str_safecopy(buf, size, "/");
        } else {
            path_get_dir(cur);
            str_safecopy(buf, size, cur);
        }
    } else {
        path_get_abs_name(tgt, cur, buf, size);
    }
    return buf;
}

// Rewrites the text in current and makes no chdir call itself. When the target cannot be examined,
// the error is recorded and current keeps its old value.
int os_chdir_mt(char *current, size_t size, const char *target)
{
    char next[PL_PATH_MAX];
    realpath_mt(current, target, next, sizeof(next));
    if (strcmp(next, "/") == 0) {
        str_safecopy(current, size, next);
        return 0;
    }
    const int d = os_is_dir(next);
    if (d < 0) {
        os_verr_set(-103);
        return -1;
    }
    // A result of 0 drops the last name and stays in the part before it: /a/b.txt gives /a/.
    if (d == 0) {
        char *slash = strrchr(next, '/');
        if (slash != nullptr)
            slash[1] = '\0';
    }
    str_safecopy(current, size, next);
    path_add_sep_not_exist_tail2(current, size, '/');
    return 0;
}

// Returns -1 before any change when the program's directory cannot be obtained; otherwise the
// result is that of os_chdir.
int os_chdir_exe_dir()
{
    char dir[4096];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        return -1;
    return os_chdir(dir);
}
