// Stream drivers: the file-object driver (replaceable), memory text,
// temporary file, command output and raw descriptor.
#pragma once

#include "roreri/vfile/zvfile_comm.h"

// Driver ids of the driver table.
enum { ZVFILE_DRV_FILE = 0, ZVFILE_DRV_MEM = 1, ZVFILE_DRV_TMP = 2, ZVFILE_DRV_CMD = 3, ZVFILE_DRV_FD = 4 };

// Starts the platform when no stream layer exists yet ("pl_init must
// call.." at warn level), then fills the file driver when it is empty.
void zvfile_check_api();
// The file driver, filled first when its open slot is empty.
zvfile_drv *zvfile_get_file_drv();
// Copies open, close, seek, read, write, flush and context of drv into the
// file driver (size, mount and umount stay); NULL brings back the
// file-object slots.  Returns the file driver.
zvfile_drv *zvfile_set_file_drv(const zvfile_drv *drv);

// The other drivers: each fills its record (once is enough) and returns it.
// Memory text: the text is borrowed, never copied or freed; positions past
// its end read nothing.
zvfile_drv *zvfile_drv_mem_fill();
// Temporary file: an anonymous read-write file, close-on-exec; size 0 and
// seeks limited to 32-bit offsets.
zvfile_drv *zvfile_drv_tmp_fill();
// Command output: the whole standard output (or, when that is empty, the
// standard error) of a shell command, read at open.
zvfile_drv *zvfile_drv_cmd_fill();
// Raw descriptor; handles come from zvdopen.
zvfile_drv *zvfile_drv_fd_fill();

// The driver of an id in the table that zvfile_init fills, or NULL.
zvfile_drv *zvfile_get_drv(int id);
