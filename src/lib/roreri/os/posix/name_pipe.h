// A pair of named FIFOs as a local two-way channel: "<dir>/<name>_0"
// carries client to server, "<dir>/<name>_1" server to client.  The FIFOs
// are made with mode 0600; an existing path is used only when it is a FIFO
// owned by the effective user, and every open refuses links and anything
// that is not a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_name_pipe_srv {
    char *path0;  // read by the server
    char *path1;  // written by the server
    int rfd;      // 0 while not connected, else descriptor + 1
    int wfd;
};

struct os_name_pipe_cli {
    int wfd;  // descriptor + 1
    int rfd;
};

// Directory of the FIFOs for the whole process ("/tmp" by default; the
// text is copied, NULL restores the default).  0, or -1 when too long.
int os_name_pipe_set_dir(const char *dir);
const char *os_name_pipe_get_dir();

// Makes (or reuses) the two FIFOs: the record, or NULL.
os_name_pipe_srv *os_name_pipe_srv_create(const char *name);
// Opens FIFO 0 for reading (waits for a client), then FIFO 1 for writing;
// 0 or -1.
int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv);
// Connects when not yet connected; 1 when connected, else 0.
int os_name_pipe_srv_is_connect(os_name_pipe_srv *srv);
int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len);
int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *data, size_t len);
int os_name_pipe_srv_check(os_name_pipe_srv *srv);  // 0
int os_name_pipe_srv_flush(os_name_pipe_srv *srv);  // -1: not available
// Closes what is open and frees the record; the FIFOs stay.  0.
int os_name_pipe_srv_close(os_name_pipe_srv *srv);

// Opens FIFO 0 for writing, then FIFO 1 for reading: the record, or NULL.
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *data, size_t len);
int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len);
int os_name_pipe_cli_close(os_name_pipe_cli *cli);  // 0
