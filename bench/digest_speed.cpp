// Reads a file in 2 MiB pieces, as the copy engine does, and prints one
// digest of it in the form of md5sum: "<hex>  <path>".
// usage: digest_speed md5|sha1|sha256|sha512|sm3|xxh3 [-s] FILE
//   -s  portable SHA-1/SHA-256 code even where the processor has SHA instructions
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/hash/sha256.h"
#include "roreri/hash/sha512.h"
#include "roreri/hash/sha_hw.h"
#include "roreri/hash/sm3.h"
#include "roreri/hash/xxh.h"

// The kind is compared once per piece of up to 2 MiB, not per byte, so its cost hardly shows
// beside the hashing.
int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s md5|sha1|sha256|sha512|sm3|xxh3 [-s] FILE\n", argv[0]);
        return 1;
    }
    std::string kind = argv[1];
    int argi = 2;
    // The switch is recognised only directly after the kind, and FILE then moves from argv[2] to
    // argv[3]. It acts before the SHA contexts are set up below, so one run uses one setting from
    // start to end.
    if (strcmp(argv[argi], "-s") == 0) {
        sha_hw_set(0);
        argi++;
    }
    const char *path = argv[argi];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    // Every context is prepared whatever the kind, which keeps the loop free of setup. Only the
    // one named by kind is fed and finished.
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    pl_sha256_ctx sha256;
    pl_sha512_ctx sha512;
    pl_sm3_ctx sm3;
    pl_xxh3_ctx *xxh = pl_xxh3_128_new();
    pl_md5_init(&md5);
    pl_sha1_init(&sha1);
    pl_sha256_init(&sha256);
    pl_sha512_init(&sha512);
    pl_sm3_init(&sm3);
    std::vector<uint8_t> buf(2u << 20);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            perror(path);
            return 1;
        }
        // Only 0 means end of file. A short read is no special case, as each update gets n, the
        // bytes really read, and not the buffer size.
        if (n == 0)
            break;
        if (kind == "md5")
            pl_md5_update(&md5, buf.data(), (size_t)n);
        else if (kind == "sha1")
            pl_sha1_update(&sha1, buf.data(), (size_t)n);
        else if (kind == "sha256")
            pl_sha256_update(&sha256, buf.data(), (size_t)n);
        else if (kind == "sha512")
            pl_sha512_update(&sha512, buf.data(), (size_t)n);
        else if (kind == "sm3")
            pl_sm3_update(&sm3, buf.data(), (size_t)n);
        else if (kind == "xxh3")
            pl_xxh3_128_update(xxh, buf.data(), (size_t)n);
        else {
            fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 1;
        }
    }
    close(fd);
    // 64 bytes hold the longest digest, SHA-512. len records how many of them the chosen final
    // call filled, and the rest stays unset.
    uint8_t out[64];
    size_t len = 0;
    if (kind == "md5")
        pl_md5_final(&md5, out), len = 16;
    else if (kind == "sha1")
        pl_sha1_final(&sha1, out), len = 20;
    else if (kind == "sha256")
        pl_sha256_final(&sha256, out), len = 32;
    else if (kind == "sha512")
        pl_sha512_final(&sha512, out), len = 64;
    else if (kind == "sm3")
        pl_sm3_final(&sm3, out), len = 32;
    else
        pl_xxh3_128_final(xxh, out), len = 16;
    pl_xxh3_128_free(xxh);
    // Two digits per byte, leading zero kept: the 16 bytes of MD5 give 32 characters.
    for (size_t i = 0; i < len; i++)
        printf("%02x", out[i]);
    printf("  %s\n", path);
    return 0;
}
