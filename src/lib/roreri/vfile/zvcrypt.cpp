// Cipher hook of the buffered streams.
#include "roreri/vfile/zvcrypt.h"

#include <atomic>

#include "roreri/os/pl_assert.h"
#include "roreri/vfile/zvfile_imp.h"

namespace {

// All three are null until zvfile_set_crypt_func has run.
std::atomic<zvfile_crypt_open_fn> g_open;
std::atomic<zvfile_crypt_close_fn> g_close;
std::atomic<zvfile_crypt_apply_fn> g_apply;

}  // namespace

zvfile_crypt_open_fn zvfile_crypt_get_open() { return g_open.load(); }
zvfile_crypt_close_fn zvfile_crypt_get_close() { return g_close.load(); }
zvfile_crypt_apply_fn zvfile_crypt_get_apply() { return g_apply.load(); }

int zvfile_set_crypt_func(zvfile_crypt_open_fn _o, zvfile_crypt_close_fn _c, zvfile_crypt_apply_fn _d) {
    PAL_ASSERT(_o!=NULL);
    PAL_ASSERT(_c!=NULL);
    PAL_ASSERT(_d!=NULL);
    g_open = _o;
    g_close = _c;
    g_apply = _d;
    return 0;
}

int zvfile_crypt_open(zvfile_ctx *f, const char *alg, const char *key) {
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // installs a new callback in between.
    zvfile_crypt_open_fn o = g_open.load();
    if (!o) return -1;
    uintptr_t h = o(alg, key);
    // The stream is touched only after success, so a refused open leaves the cipher it had.
    if (!h) return -1;
    f->cipher = h;
    return 0;
}
