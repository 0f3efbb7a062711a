/*
 * Hands the arguments to zvdd_main, whose return value becomes the exit status.
 */
#include "opt/zvdd/zvdd_main.h"

int main(int argc, char **argv)
{
    return zvdd_main(argc, argv);
}
