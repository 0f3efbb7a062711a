// The poller interface: argument checks and dispatch to the backend's slots.
#include "roreri/os/poller.h"

#include "roreri/os/pl_assert.h"

// Checks the arguments of a call and hands it to the function pointer that the backend stored in
// the poller record. The constructor called here fills those slots; afterwards the record carries
// the state, and a failed check logs and returns early. Exit ends the sequence, because the
// backend frees the record there.
os_poller *os_poller_select_init(void *priv);

os_poller *os_poller_init(void *priv)
{
    return os_poller_select_init(priv);
}

void *os_poller_priv(os_poller *poller)
{
    PAL_CHK_ASSERT(poller, nullptr);
    return poller->priv;
}

int os_poller_type(os_poller *poller)
{
    PAL_CHK_ASSERT(poller, 0);
    return poller->type;
}

int os_poller_support(os_poller *poller, int bits)
{
    PAL_CHK_ASSERT(poller, 0);
    // All asked bits must be present: with support 0x23, bits 0x21 gives 1, while 0x201 leaves
    // 0x001 and gives 0.
    return (poller->support & bits) == bits;
}

int os_poller_insert(os_poller *poller, const os_poller_object *object, int events, void *arg)
{
    PAL_CHK_ASSERT(poller && poller->insert && object, 0);
    PAL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->insert(poller, object, events, arg);
}

int os_poller_remove(os_poller *poller, const os_poller_object *object)
{
    PAL_CHK_ASSERT(poller && poller->remove && object, 0);
    PAL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->remove(poller, object);
}

int os_poller_modify(os_poller *poller, const os_poller_object *object, int events, void *arg)
{
    PAL_CHK_ASSERT(poller && poller->modify && object, 0);
    PAL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->modify(poller, object, events, arg);
}

int os_poller_wait(os_poller *poller, os_poller_proc func, int timeout_ms, int flags)
{
    // Fails with -1, since 0 already means a time-out or a wake-up.
    PAL_CHK_ASSERT(poller && poller->wait && func, -1);
    return poller->wait(poller, func, timeout_ms, flags);
}

void os_poller_spak(os_poller *poller)
{
    PAL_CHK_ASSERT(poller);
    if (poller->spak)
        poller->spak(poller);
}

void os_poller_kill(os_poller *poller)
{
    PAL_CHK_ASSERT(poller);
    if (poller->kill)
        poller->kill(poller);
}

void os_poller_exit(os_poller *poller)
{
    PAL_CHK_ASSERT(poller);
    // Kill comes first because it writes to the wake-up pair, which the exit slot closes before
    // freeing the record.
    os_poller_kill(poller);
    if (poller->exit)
        poller->exit(poller);
}

int os_poller_attach(os_poller *poller)
{
    PAL_CHK_ASSERT(poller, 0);
    if (poller->attach)
        return poller->attach(poller);
    return 0;
}
