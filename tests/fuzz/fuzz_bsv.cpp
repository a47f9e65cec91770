// The binary-packet parser of the record log on any bytes, the log record
// it carries read field by field, and packets made by the sender read back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_value.h"

namespace {

bsv_value_ctx* g_log = nullptr;

// Every field of a log record, read from bytes of any length: a text field
// points into the record only where its zero byte is, or elsewhere.
void read_fields(const uint8_t* rec, size_t len) {
    const char* begin = reinterpret_cast<const char*>(rec);
    const int n = bsv_value_get_count(g_log);
    for (int i = 0; i < n; ++i) {
        const bsv_value v = bsv_value_get(g_log, rec, len, i);
        if (v.str != nullptr && len > 0 && v.str >= begin && v.str < begin + len)
            FUZZ_CHECK(std::memchr(v.str, '\0', static_cast<size_t>(begin + len - v.str)) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_log = bsv_type_open_value(BSV_TYPE_LOG);
    FUZZ_CHECK(g_log != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > BSV_NET_PACKET_MAX) return 0;
    // the parser unscrambles in place: a copy of exactly the input's size
    std::vector<uint8_t> pkt(data, data + size);
    bsv_net_info info;
    if (bsv_parse_net(pkt.data(), pkt.size(), &info) == 0) {
        const uint8_t* end = pkt.data() + pkt.size();
        FUZZ_CHECK(reinterpret_cast<const uint8_t*>(info.hostname) >= pkt.data() + BSV_NET_HEAD_SIZE);
        FUZZ_CHECK(info.data > reinterpret_cast<const uint8_t*>(info.hostname) && info.data <= end);
        FUZZ_CHECK(info.data + info.data_len <= end);
        FUZZ_CHECK(std::strlen(info.hostname) < static_cast<size_t>(info.data - pkt.data()));
        std::vector<uint8_t> rec(info.data, info.data + info.data_len);
        read_fields(rec.data(), rec.size());
    }
    std::vector<uint8_t> rec(data, data + size);
    read_fields(rec.data(), rec.size());

    // what the sender packs, plain or scrambled, parses back to the record
    if (size == 0) return 0;
    for (int scr : {0, 1}) {
        bsv_net_set_scramble(scr);
        uint8_t out[BSV_NET_PACKET_MAX];
        const int n = bsv_pack_net(out, sizeof out, 0, data, size);
        if (n < 0) continue;
        FUZZ_CHECK(static_cast<size_t>(n) <= sizeof out);
        bsv_net_info back;
        FUZZ_CHECK(bsv_parse_net(out, static_cast<size_t>(n), &back) == 0);
        FUZZ_CHECK(back.type_id == BSV_TYPE_LOG);
        FUZZ_CHECK(back.data_len <= size);
        FUZZ_CHECK(std::memcmp(back.data, data, back.data_len > 0 ? back.data_len - 1 : 0) == 0);
        if (back.data_len == size) FUZZ_CHECK(std::memcmp(back.data, data, size) == 0);
    }
    bsv_net_set_scramble(0);
    return 0;
}
