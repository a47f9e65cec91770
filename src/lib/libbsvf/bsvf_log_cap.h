// The capture file of the log: every binary record of the log type written
// into a packet-capture file (bsvf.h), kept to its largest size and flushed
// after each record.
//
// The log core reaches it through its installed binary outputs (a log file
// whose name ends in ".pcap"): the application hands it these functions.
// One capture file receives the records at a time: the one opened last.
//
// Thread safety: open and close may be called from any thread (never while
// holding the log context's lock: they set the capture hook of the binary
// record log); the size may be changed at any time.
#ifndef ZELD_LIBBSVF_BSVF_LOG_CAP_H
#define ZELD_LIBBSVF_BSVF_LOG_CAP_H

#include <cstddef>
#include <cstdint>

// Opens the capture file at path (append: after the records already there,
// without a second header), kept to max_size bytes by whole records, and
// makes it the one the binary record log writes to. The output's handle, or
// null when the file cannot be opened (the writer logs why).
[[nodiscard]] void* bsvf_log_capture_open(const char* path, bool append, uint64_t max_size);
// The largest size from the next record on.
void bsvf_log_capture_size(void* out, uint64_t max_size);
// Stops the records (when it is still the current file), then closes the
// file. Null is ignored.
void bsvf_log_capture_close(void* out);

#endif  // ZELD_LIBBSVF_BSVF_LOG_CAP_H
