// Times cipher_bs_encrypt in memory and prints MB/s (10^6 bytes per second)
// of wall time and of processor time (all threads of the process, as openssl
// speed counts), medians of several rounds.
// usage: cipher_speed table|ni128|ni256|ni|pool [MiB per round=256] [rounds=5]
//   table  the table-driven AES, 1 MiB buffers, all in the calling thread
//   ni128  the 128-bit AES instructions only, likewise
//   ni256  the AES instructions up to their 256-bit forms (VAES), likewise
//   ni     the best AES instructions of the processor, likewise
//   pool   the best AES instructions on 16 MiB buffers, pieces as the
//          handle chooses them (over all processors)
// Prints "<form> <MB/s wall> <MB/s per processor second> <level>"; exit 2
// when a form asks for instructions the processor lacks.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcrypt/aes.h"
#include "libcrypt/crypt_bs2.h"

static double now_s(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s table|ni128|ni256|ni|pool [MiB per round] [rounds]\n", argv[0]);
        return 1;
    }
    const std::string form = argv[1];
    const int mib = argc > 2 ? atoi(argv[2]) : 256;
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    int want = -1;
    if (form == "table")
        want = 0;
    else if (form == "ni128")
        want = 1;
    else if (form == "ni256")
        want = 2;
    else if (form != "ni" && form != "pool") {
        fprintf(stderr, "unknown form %s\n", form.c_str());
        return 1;
    }
    if (want >= 0) {
        aes_ni_set(want);
        if (aes_ni_enabled() != want) {
            fprintf(stderr, "no AES instructions of level %d on this processor\n", want);
            return 2;
        }
    }
    if (form == "ni" && aes_ni_enabled() == 0) {
        fprintf(stderr, "no AES instructions on this processor\n");
        return 2;
    }
    cipher_bs_ctx *c = cipher_bs_open("aes");
    if (c == nullptr) {
        fprintf(stderr, "cipher_bs_open failed\n");
        return 1;
    }
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    cipher_setkey(c, key);
    const bool pool = form == "pool";
    if (!pool)
        cipher_bs_set_pieces(c, 1);
    std::vector<uint8_t> buf(pool ? 16u << 20 : 1u << 20);
    const int calls = std::max(1, static_cast<int>(static_cast<uint64_t>(mib) * 1048576 / buf.size()));
    const double bytes = static_cast<double>(calls) * static_cast<double>(buf.size());
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    std::vector<double> rates;
    std::vector<double> cpu_rates;
    uint64_t off = 0;
    cipher_bs_encrypt(c, off, buf.data(), static_cast<uint32_t>(buf.size()));  // warm up
    for (int r = 0; r < rounds; r++) {
        const double t0 = now_s(CLOCK_MONOTONIC);
        const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        for (int i = 0; i < calls; i++) {
            cipher_bs_encrypt(c, off, buf.data(), static_cast<uint32_t>(buf.size()));
            off += buf.size();
        }
        const double dt = now_s(CLOCK_MONOTONIC) - t0;
        const double dc = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
        rates.push_back(bytes / dt / 1e6);
        cpu_rates.push_back(bytes / dc / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    std::sort(cpu_rates.begin(), cpu_rates.end());
    printf("%s %.0f %.0f %d\n", form.c_str(), rates[rates.size() / 2], cpu_rates[cpu_rates.size() / 2],
           cipher_bs_uses_ni(c));
    cipher_bs_close(c);
    return 0;
}
