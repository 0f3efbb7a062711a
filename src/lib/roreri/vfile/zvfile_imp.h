// Shared internals of the stream layer.
#pragma once

#include <cstdint>

#include "roreri/vfile/zvfile_comm.h"

struct pl_vector;

// Writable streams (walked by zvflush(NULL)) under one list lock; the lock
// order is list, then stream.
void zvfile_list_lock();
void zvfile_list_unlock();
pl_vector *zvfile_list();
void zvfile_list_set(pl_vector *v);

// Unlocked steps shared by the write and read sides.
int zvfile_flush_unlocked(zvfile_ctx *f);
int zvfile_seek_unlocked(zvfile_ctx *f, int64_t offset, int whence);
int zvfile_enter_read(zvfile_ctx *f);

// Crypt callbacks (NULL when none is registered).
typedef uintptr_t (*zvfile_crypt_open_fn)(const char *alg, const char *key);
typedef void (*zvfile_crypt_close_fn)(uintptr_t cipher);
typedef void (*zvfile_crypt_apply_fn)(uintptr_t cipher, int encrypt, void *data, uint32_t len, int64_t pos);
zvfile_crypt_open_fn zvfile_crypt_get_open();
zvfile_crypt_close_fn zvfile_crypt_get_close();
zvfile_crypt_apply_fn zvfile_crypt_get_apply();

// A closed standard stream's global becomes NULL.
void zvfile_std_forget(zvfile_ctx *f);

// The volume list: made and freed with the stream layer.
void zvfile_vfs_init();
void zvfile_vfs_exit();
pl_vector *zvfile_vfs_list();  // NULL before the start
