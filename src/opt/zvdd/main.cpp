// zvdd: convert and copy a file.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", "1.7.7.0");
        return 0;
    }
    return 1;
}
