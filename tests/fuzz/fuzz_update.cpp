// The version-description check on any text, and the comparison of the
// version texts it yields. With the first byte odd, the input is given the
// CRC line it asks for, so that the run also reaches past the CRC check.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libpal/hash/crc.h"
#include "libupdate/update.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        body += "\n[update]\ncrc=";
        char crc[16];
        std::snprintf(crc, sizeof crc, "%x", crc32(body.data(), body.size()));
        body += crc;
        body += '\n';
    }
    const size_t out_size = data[0] & 2 ? 4 : 64;
    char out[64 + 1];
    std::memset(out, 'x', sizeof out);
    const int rc = update_parse_ver(body.data(), body.size(), out, out_size);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(std::memchr(out, '\0', out_size) != nullptr);
    FUZZ_CHECK(out[out_size] == 'x');
    if (rc == 0) FUZZ_CHECK(out[0] != '\0');

    // the comparison is an order: reflexive and antisymmetric
    const std::string a(out), b(body.substr(0, body.find('\n')));
    FUZZ_CHECK(str_ver_cmp(a.c_str(), a.c_str()) == 0);
    FUZZ_CHECK(str_ver_cmp(a.c_str(), b.c_str()) == -str_ver_cmp(b.c_str(), a.c_str()));
    const uint64_t v = str_ver_num(b.c_str());
    FUZZ_CHECK(v == 0 || (v >> 48) != 0);
    return 0;
}
