// Log file target.  It keeps its settings; nothing is opened or written yet.
#include "liblog/logfile.h"

#include <cstdio>
#include <cstring>

#include "liblog/log2.h"

void log_file_init(log_file *t)
{
    memset(t, 0, sizeof(*t));
    t->mode[0] = 'w';
    t->max_size = LOG_FILE_DEFAULT_MAX_SIZE;
    t->kind = LOG_FILE_KIND_TEXT;
}

int log_file_write(log_file *t, int level, const char *tag, const char *text, int len)
{
    (void)t, (void)level, (void)tag, (void)text, (void)len;
    return 0;
}

int log_file_close(log_file *t)
{
    (void)t;
    return 0;
}

int log_file_exit(log_file *t)
{
    return log_file_close(t);
}

int log_file_open(log_file *t, const char *name)
{
    (void)t, (void)name;
    return -1;
}

int log_file_set_dir(log_file *t, const char *dir)
{
    if (dir != nullptr)
        snprintf(t->dir, sizeof(t->dir), "%s", dir);
    return 0;
}

int log_file_set_mode(log_file *t, const char *mode)
{
    if (mode == nullptr || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_dbg_printf("mode %s err\n", mode != nullptr ? mode : "(null)");
        return -1;
    }
    t->mode[0] = mode[0];
    t->mode[1] = '\0';
    return 0;
}

int log_file_set_size(log_file *t, int n)
{
    t->max_size = n < 1024 ? 1024 : n;
    return 0;
}

int log_file_set_max_num(log_file *t, int n)
{
    (void)t, (void)n;
    return 0;
}

int log_file_set_key(log_file *t, const char *key)
{
    if (key != nullptr)
        snprintf(t->key, sizeof(t->key), "%s", key);
    return -1;
}
