// The built-in drivers in their fixed registration order, and the plug-in
// list of the registry.
#pragma once

#include "libblock/block/block.h"

struct ptr_vector_mt;

// One built-in driver: its constant descriptor, and the set-up the registry
// runs before registering it (NULL: none; non-zero: the driver is left out)
// and the one bd_exit runs (NULL: none).
struct bd_builtin_entry {
    const char *name;
    const bd_drv *drv;
    int (*init)();
    int (*exit)();
};

// The entries in registration order; *count gets their number.  Defined
// with the drivers (libblock/bd_builtin.cpp), above the core: the core
// itself only takes a list through bd_init_with.
const bd_builtin_entry *bd_builtin_list(size_t *count);

// Registers the given built-in drivers once per process (later calls do
// nothing) and keeps the list for bd_exit; 0.
int bd_init_with(const bd_builtin_entry *list, size_t count);

// Appends a plug-in descriptor (load order); 0, or -1.
int bd_register_plugin(bd_drv *drv);
