// zvdd with the fault-injecting test driver registered in front of the
// built-in ones: the same front end, for end-to-end tests of damaged media.
#include "fault_bdrv.h"
#include "libdd/libdd.h"
#include "opt/zvdd/zvdd_main.h"

int main(int argc, char **argv)
{
    dd_lib_init();
    fault_bdrv_register();
    return zvdd_main(argc, argv);
}
