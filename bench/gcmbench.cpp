// Side-by-side rate of the record layer's AES-GCM (libssl/ssl_gcm) and the
// TLS library's own, sealing and opening 16 KiB records (one TLS record of
// protected FTP data) with a 13-byte header as additional data; rounds
// interleaved, medians printed.
//
//   gcmbench [rounds] [records-per-round]
#include <mbedtls/gcm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libssl/ssl_gcm.h"

namespace {

constexpr size_t kRecord = 16384;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Needs at least one value, which main ensures by refusing fewer than one round. For an even count
// it takes the upper of the two middle values: index 2 of 4. The copy leaves the caller's order
// alone.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
    // Arguments that are not numbers become 0 and are refused here too. The hardware check must
    // come before gcm_init and the other calls on that context.
    if (rounds < 1 || records < 1 || !gcm_hw()) {
        std::fprintf(stderr, "gcmbench: needs rounds, records >= 1 and a processor with AES-NI and PCLMULQDQ\n");
        return 1;
    }
    std::vector<unsigned char> in(kRecord, 0x5a), out(kRecord);
    // Both implementations get the same key, IV and header, so they do the same work.
    unsigned char key[16] = {1, 2, 3};
    unsigned char iv[GCM_IV_LEN] = {};
    unsigned char aad[13] = {};
    unsigned char tag[GCM_TAG_LEN];

    gcm_ctx own;
    gcm_init(&own, key);
    mbedtls_gcm_context lib;
    mbedtls_gcm_init(&lib);
    mbedtls_gcm_setkey(&lib, MBEDTLS_CIPHER_ID_AES, key, 128);

    std::vector<double> own_seal, own_open, lib_seal, lib_open;
    // Millions of bytes in one round: 20000 records give 327.68.
    const double mb = static_cast<double>(records) * kRecord / 1e6;
    for (int r = 0; r < rounds; r++) {
        double t = now();
        for (int i = 0; i < records; i++) gcm_seal(&own, iv, aad, in, out.data(), tag);
        own_seal.push_back(mb / (now() - t));
        t = now();
        // Opens the record and tag that the seal loop just left in out and tag, writing the
        // plaintext back to in for the next loop. The order of the loops therefore matters.
        for (int i = 0; i < records; i++) (void)gcm_open(&own, iv, aad, out, in.data(), tag);
        own_open.push_back(mb / (now() - t));
        t = now();
        // The library gets a tenth of the records to keep the run short; its rates below use mb /
        // 10 to match.
        for (int i = 0; i < records / 10; i++)
            mbedtls_gcm_crypt_and_tag(&lib, MBEDTLS_GCM_ENCRYPT, kRecord, iv, sizeof iv, aad, sizeof aad, in.data(),
                                      out.data(), sizeof tag, tag);
        lib_seal.push_back(mb / 10 / (now() - t));
        t = now();
        for (int i = 0; i < records / 10; i++)
            (void)mbedtls_gcm_auth_decrypt(&lib, kRecord, iv, sizeof iv, aad, sizeof aad, tag, sizeof tag, out.data(),
                                           in.data());
        lib_open.push_back(mb / 10 / (now() - t));
    }
    mbedtls_gcm_free(&lib);
    std::printf("AES-128-GCM, 16 KiB records, medians of %d rounds (MB/s)\n", rounds);
    std::printf("| | seal | open |\n|---|---|---|\n");
    std::printf("| zeld record layer | %.0f | %.0f |\n", median(own_seal), median(own_open));
    std::printf("| TLS library | %.0f | %.0f |\n", median(lib_seal), median(lib_open));
    std::printf("| ratio | %.1f | %.1f |\n", median(own_seal) / median(lib_seal), median(own_open) / median(lib_open));
    return 0;
}
