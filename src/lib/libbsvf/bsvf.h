// Packet-capture export of binary records: a file in the standard libpcap
// format whose link type names the record type (147 + id - 1), one capture
// record per binary record, holding the record from its pid field on (the
// seconds and microseconds go into the capture record header).
//
// Layout: a 24-byte global header (magic 0xa1b2c3d4, version 2.4, zone 0,
// accuracy 0, snapshot length 65536, link type), then per record a 16-byte
// header (seconds, microseconds, captured length, original length) and the
// bytes. Every header field is written in the byte order of the record type.
//
// Thread safety: a writer has its own lock; its operations may be called
// from any thread.
#ifndef ZELD_LIBBSVF_BSVF_H
#define ZELD_LIBBSVF_BSVF_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t BSVF_PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t BSVF_PCAP_SNAPLEN = 65536;
constexpr size_t BSVF_PCAP_HEAD_SIZE = 24;
constexpr size_t BSVF_PCAP_REC_HEAD_SIZE = 16;
constexpr size_t BSVF_REC_SKIP = 12;  // sec and usec of a binary record

struct bsvf_pcap;

// Link type of a record type: ids 1 to 15 give 147 to 161; other ids log
// "type=%d error" and give -1.
[[nodiscard]] int bsvf_type_2_dlt(int type_id);

// Opens a capture file for records of type_id. append: keep what the file
// holds and write the global header only when it is empty; otherwise start
// a new file. Null on failure (trace records, tag "bsvf").
[[nodiscard]] bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type_id);
// Writes one record (longer than 12 bytes). 0 or -1.
[[nodiscard]] int bsvf_pcap_write(bsvf_pcap* w, const void* rec, size_t len);
// Size limit: when the file has reached size bytes, the older half is cut
// away at a record boundary and the file keeps its global header and the
// newest whole records. 0 when nothing had to be done or the cut succeeded,
// -1 on failure (logged; the file is left as it was where possible).
[[nodiscard]] int pcap_dump_set_fsize(bsvf_pcap* w, uint64_t size);
// Writes out buffered records. 0 or -1.
[[nodiscard]] int bsvf_pcap_flush(bsvf_pcap* w);
// Flushes and closes. Null is ignored.
void bsvf_pcap_close(bsvf_pcap* w);

#endif  // ZELD_LIBBSVF_BSVF_H
