/* Byte-value counts of a file in one thread: the peer of bcount_mode=u8 in
 * bench/hash_vs_coreutils.sh.  1 MiB reads, four 256-entry tables.  Prints
 * the 256 counts, one a line. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static unsigned char buf[1 << 20];
    uint64_t t[4][256] = {{0}};
    if (argc != 2) {
        fprintf(stderr, "usage: %s file\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            perror("read");
            return 1;
        }
        if (n == 0)
            break;
        ssize_t i = 0;
        for (; i + 4 <= n; i += 4) {
            t[0][buf[i]]++;
            t[1][buf[i + 1]]++;
            t[2][buf[i + 2]]++;
            t[3][buf[i + 3]]++;
        }
        for (; i < n; i++)
            t[0][buf[i]]++;
    }
    close(fd);
    for (int v = 0; v < 256; v++)
        printf("%llu\n", (unsigned long long)(t[0][v] + t[1][v] + t[2][v] + t[3][v]));
    return 0;
}
