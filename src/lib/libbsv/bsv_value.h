// Self-describing binary records: the schema language, the field table built
// from a schema, typed field access and the record types of the system.
//
// A schema is a comma-separated list of "name-type" items; the type is one
// of u8, u16, u32, u64 (unsigned numbers of 1, 2, 4, 8 bytes) or str (a text
// ending in a zero byte). Several strings may share one item: "a|b|c-str".
// Numbers are laid out in schema order without padding; the strings follow
// them one after another, each after the zero byte of the one before.
//
// Thread safety: a field table is read-only once built and may be shared by
// any number of threads; building and releasing it belong to its owner.
#ifndef ZELD_LIBBSV_BSV_VALUE_H
#define ZELD_LIBBSV_BSV_VALUE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Field types of a schema.
constexpr int BSV_VALUE_U8 = 1;
constexpr int BSV_VALUE_U16 = 2;
constexpr int BSV_VALUE_U32 = 3;
constexpr int BSV_VALUE_U64 = 4;
constexpr int BSV_VALUE_STR = 5;

constexpr size_t BSV_FIELD_NAME_MAX = 31;
constexpr int BSV_FIELD_MAX = 64;

// Record type ids.
constexpr int BSV_TYPE_LOG = 1;         // log record, little-endian numbers
constexpr int BSV_TYPE_LOG_BE = 2;      // log record, big-endian numbers
constexpr int BSV_TYPE_LOG_EX = 3;      // log record with cpu and irql fields
constexpr int BSV_TYPE_NET = 5;         // network packet body, little-endian
constexpr int BSV_TYPE_NET_BE = 6;      // network packet body, big-endian

// Schemas of the record types.
constexpr const char* BSV_SCHEMA_LOG = "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char* BSV_SCHEMA_LOG_EX =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char* BSV_SCHEMA_NET =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

// One field of a table.
struct bsv_field {
    char name[BSV_FIELD_NAME_MAX + 1];
    int type;         // BSV_VALUE_*
    uint32_t offset;  // numbers: byte offset in the record
    uint32_t str_no;  // strings: 0 for the first string, 1 for the next...
};

// A field table (the result of parsing one schema).
struct bsv_value_ctx {
    bsv_field val[BSV_FIELD_MAX];
    int count_idx;       // number of fields
    uint32_t str_start;  // offset of the first string (bytes of all numbers)
    int swap;            // numbers are byte-swapped on access
};

// One field's value: a number, or a string pointing into the record.
struct bsv_value {
    int type;  // BSV_VALUE_*, 0 for none
    uint64_t num;
    const char* str;
};

// Parses a schema. swap: numbers are stored in the other byte order than the
// host's. Returns the table, or null after logging "buf=[%s] info=[%s]
// error" (an item without "-", an empty or over-long name, too many fields,
// a number after a string) or "type=[%s] error" (an unknown type).
[[nodiscard]] bsv_value_ctx* bsv_value_init(const char* schema, int swap);
void bsv_value_exit(bsv_value_ctx* ctx);  // null is ignored

[[nodiscard]] int bsv_value_get_count(const bsv_value_ctx* ctx);
// Field name, or null for an index beyond the table (assertion failure).
const char* bsv_value_get_name(const bsv_value_ctx* ctx, int idx);
// Index of the named field or -1.
[[nodiscard]] int bsv_value_find(const bsv_value_ctx* ctx, std::string_view name);

// Field access on a record of len bytes. A number that lies beyond the
// record reads as 0; a string that lies beyond it, or whose zero byte is
// missing, reads as the empty text. An index beyond the table and a typed
// getter on a field of the other kind are assertion failures (0 or null).
bsv_value bsv_value_get(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);
uint8_t bsv_value_get_u8(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);
uint16_t bsv_value_get_u16(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);
uint32_t bsv_value_get_u32(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);
uint64_t bsv_value_get_u64(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);
const char* bsv_value_get_str(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx);

// Stores a number field (cut to the field's width, byte-swapped when the
// table says so) into a record buffer of size bytes. 0, or -1 when the field
// does not fit, the index is bad or the field is a string.
[[nodiscard]] int bsv_value_set_num(const bsv_value_ctx* ctx, void* rec, size_t size, int idx, uint64_t v);
// Appends the next string of a record at *pos: the text and its zero byte.
// A text that does not fit is cut so that its zero byte takes the last byte
// of the buffer. Returns 1 when the whole text went in, 0 when it was cut or
// no room was left (nothing may follow then).
[[nodiscard]] int bsv_value_put_str(void* rec, size_t size, size_t* pos, std::string_view text);

// Host byte order: 0 little-endian, 1 big-endian.
[[nodiscard]] int bsv_type_get_os_endian();
// Byte order of a record type (0 little, 1 big), or -1 for an unknown id.
[[nodiscard]] int bsv_type_get_endian(int type_id);
// Schema of a record type, or null for an unknown id.
const char* bsv_type_get_schema(int type_id);
// Field table of a record type, swapped when its byte order is not the
// host's. An unknown id logs "type=%d error: not found" and gives null.
[[nodiscard]] bsv_value_ctx* bsv_type_open_value(int type_id);

#endif  // ZELD_LIBBSV_BSV_VALUE_H
