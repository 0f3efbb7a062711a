// Platform start: the descriptor table, then the stream layer, once.
#include "roreri/roreri/pl_init.h"

#include <mutex>

#include "roreri/os/os_file5.h"
#include "roreri/vfile/zvfile.h"

int pl_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        pl_fd_init();
        zvfile_init();
    });
    return 0;
}
