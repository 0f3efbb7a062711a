// Log file target.  It keeps its settings; nothing is opened or written yet.
#include "liblog/logfile.h"

#include <cstring>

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
