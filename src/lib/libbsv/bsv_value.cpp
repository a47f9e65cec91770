// Schema parsing, field tables and field access.
#include "libbsv/bsv_value.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"

namespace {

// Kinds named by the assertion texts of the typed getters.
constexpr int VALUE_TYPE_STRING = BSV_VALUE_STR;

// Turns a textual schema into a field table and uses that table to read and write records in
// place. Parsing gives each number a fixed offset and each string only its position among the
// strings, because string lengths differ from record to record. Number access is therefore a
// bounds check and a byte-wise load or store, while string access walks over the zero bytes from
// the first string on. Records carry no description of themselves, so reader and writer must use
// the same schema and byte order; the type functions at the end supply both for the known record
// ids.
struct type_name {
    const char* name;
    int type;
    uint32_t width;
};
constexpr type_name TYPES[] = {
    {"u8", BSV_VALUE_U8, 1}, {"u16", BSV_VALUE_U16, 2}, {"u32", BSV_VALUE_U32, 4},
    {"u64", BSV_VALUE_U64, 8}, {"str", BSV_VALUE_STR, 0},
};

// Gives 0 for strings, whose size is not fixed, and for unknown types.
uint32_t width_of(int type) {
    for (const type_name& t : TYPES)
        if (t.type == type) return t.width;
    return 0;
}

void item_error(std::string_view item, const char* schema) {
    // A string_view into the schema has no zero byte at its end, which %s needs, hence the copy.
    const std::string it(item);
    ZL_LOG(LOG2_ERR, "bsv", "buf=[%s] info=[%s] error\n", it.c_str(), schema);
}

// Appends a field with offset and string number still 0; bsv_value_init fills in whichever
// applies. On failure the table is unchanged. The name limit leaves the last byte of f.name for
// the zero byte.
bool add_field(bsv_value_ctx* ctx, std::string_view name, int type) {
    if (name.empty() || name.size() > BSV_FIELD_NAME_MAX || ctx->count_idx >= BSV_FIELD_MAX) return false;
    bsv_field& f = ctx->val[ctx->count_idx++];
    std::memcpy(f.name, name.data(), name.size());
    f.name[name.size()] = '\0';
    f.type = type;
    f.offset = 0;
    f.str_no = 0;
    return true;
}

// Reads a number of `width` bytes at p in the table's byte order.
uint64_t load(const uint8_t* p, uint32_t width, bool swap) {
    uint64_t v = 0;
    // True when the stored bytes are big-endian: a swapped table on a little-endian host, or an
    // unswapped one on a big-endian host. store makes the same choice and must stay in step.
    if (swap == (std::endian::native == std::endian::little)) {
        for (uint32_t i = 0; i < width; ++i) v = (v << 8) | p[i];  // big-endian bytes
    } else {
        for (uint32_t i = width; i-- > 0;) v = (v << 8) | p[i];  // little-endian bytes
    }
    return v;
}

void store(uint8_t* p, uint32_t width, bool swap, uint64_t v) {
    if (swap == (std::endian::native == std::endian::little)) {
        // Writes the lowest byte first, at the far end, and shifts v down each time. Higher bytes
        // that do not fit are lost: 0x1234 stored in a u8 leaves 0x34.
        for (uint32_t i = width; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
    } else {
        for (uint32_t i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
    }
}

uint64_t get_num(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx) {
    const bsv_field& f = ctx->val[idx];
    const uint32_t w = width_of(f.type);
    // Lets short records be read with a longer schema. In BSV_SCHEMA_LOG pid lies at 8 + 4 = 12
    // and ends at 16, so a 14-byte record reads it as 0.
    if (!rec || f.offset + w > len) return 0;
    return load(static_cast<const uint8_t*>(rec) + f.offset, w, ctx->swap != 0);
}

// Steps over one zero byte for each string before the wanted one; in BSV_SCHEMA_LOG "file" is
// number 2, so "tag" and "tid_name" are passed first. The cost grows with the text in front. A
// result that is not the empty literal points into the record and lives as long as it does.
const char* get_str(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx) {
    if (!rec) return "";
    const char* p = static_cast<const char*>(rec);
    size_t off = ctx->str_start;
    for (uint32_t n = 0;; ++n) {
        // Also keeps len - off below from wrapping around when the record ends before the strings.
        if (off >= len) return "";
        const void* z = std::memchr(p + off, '\0', len - off);
        // Tested before the string number, so an unterminated last string is not handed out.
        if (!z) return "";
        if (n == ctx->val[idx].str_no) return p + off;
        off = static_cast<size_t>(static_cast<const char*>(z) - p) + 1;
    }
}

}  // namespace

// Walks the schema once, keeping a running offset for numbers and a running count of strings. An
// empty schema gives a table without fields, and a single trailing comma is accepted because
// nothing is left to parse after it. The caller owns the table and releases it with
// bsv_value_exit.
bsv_value_ctx* bsv_value_init(const char* schema, int swap) {
    ZL_LOG(LOG2_VERB, "bsv", "==>\n");
    PL_ASSERT(schema != nullptr, nullptr);
    auto* ctx = new (std::nothrow) bsv_value_ctx{};
    if (!ctx) return nullptr;
    ctx->swap = swap ? 1 : 0;

    uint32_t offset = 0, strings = 0;
    std::string_view rest(schema);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

        // Searching from the right lets a name contain dashes itself: "a-b-u8" is the field "a-b"
        // of type u8.
        const size_t dash = item.rfind('-');
        if (dash == std::string_view::npos) {
            item_error(item, schema);
            delete ctx;
            return nullptr;
        }
        const std::string_view names = item.substr(0, dash), tname = item.substr(dash + 1);
        int type = 0;
        for (const type_name& t : TYPES)
            if (tname == t.name) type = t.type;
        if (!type) {
            const std::string tn(tname);
            ZL_LOG(LOG2_ERR, "bsv", "type=[%s] error\n", tn.c_str());
            delete ctx;
            return nullptr;
        }
        if (type == BSV_VALUE_STR) {
            std::string_view nrest = names;
            for (;;) {
                const size_t bar = nrest.find('|');
                if (!add_field(ctx, nrest.substr(0, bar), type)) {
                    item_error(item, schema);
                    delete ctx;
                    return nullptr;
                }
                // No number may follow a string, so offset is already the size of all numbers
                // here. For BSV_SCHEMA_LOG that is 8 + 4 + 4 + 4 + 1 = 21.
                if (strings == 0) ctx->str_start = offset;
                ctx->val[ctx->count_idx - 1].str_no = strings++;
                if (bar == std::string_view::npos) break;
                nrest = nrest.substr(bar + 1);
            }
        } else {
            // numbers after a string would have no fixed place in the record
            if (strings > 0 || !add_field(ctx, names, type)) {
                item_error(item, schema);
                delete ctx;
                return nullptr;
            }
            // Offsets are packed without padding, so fields may be unaligned in the record; load
            // and store cope by going byte by byte.
            ctx->val[ctx->count_idx - 1].offset = offset;
            offset += width_of(type);
        }
    }
    // Without strings the loop did not set it; it then equals the record's full size.
    if (strings == 0) ctx->str_start = offset;
    return ctx;
}

void bsv_value_exit(bsv_value_ctx* ctx) { delete ctx; }

int bsv_value_get_count(const bsv_value_ctx* ctx) {
    PL_ASSERT(ctx != nullptr, 0);
    return ctx->count_idx;
}

const char* bsv_value_get_name(const bsv_value_ctx* ctx, int idx) {
    PL_ASSERT(ctx != nullptr, nullptr);
    PL_ASSERT(idx>=0 && idx<ctx->count_idx, nullptr);
    return ctx->val[idx].name;
}

// Names are not checked for duplicates while parsing; the first match wins.
int bsv_value_find(const bsv_value_ctx* ctx, std::string_view name) {
    if (!ctx) return -1;
    for (int i = 0; i < ctx->count_idx; ++i)
        if (name == ctx->val[i].name) return i;
    return -1;
}

bsv_value bsv_value_get(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx) {
    PL_ASSERT(ctx != nullptr, (bsv_value{}));
    PL_ASSERT(idx>=0 && idx<ctx->count_idx, (bsv_value{}));
    bsv_value v{ctx->val[idx].type, 0, nullptr};
    if (v.type == BSV_VALUE_STR)
        v.str = get_str(ctx, rec, len, idx);
    else
        v.num = get_num(ctx, rec, len, idx);
    return v;
}

// The field's own width decides what is read and the getter's type only narrows the result: the u8
// getter on a u32 field holding 0x1234 returns 0x34. The index tests come before the type test
// because that one already reads val[idx].
#define BSV_NUM_GETTER(fn, T)                                                  \
    T fn(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx) {     \
        PL_ASSERT(ctx != nullptr, 0);                                          \
        PL_ASSERT(idx<ctx->count_idx, 0);                                      \
        PL_ASSERT(idx >= 0, 0);                                                \
        PL_ASSERT(ctx->val[idx].type!=VALUE_TYPE_STRING, 0);                   \
        return static_cast<T>(get_num(ctx, rec, len, idx));                    \
    }
BSV_NUM_GETTER(bsv_value_get_u8, uint8_t)
BSV_NUM_GETTER(bsv_value_get_u16, uint16_t)
BSV_NUM_GETTER(bsv_value_get_u32, uint32_t)
BSV_NUM_GETTER(bsv_value_get_u64, uint64_t)
#undef BSV_NUM_GETTER

const char* bsv_value_get_str(const bsv_value_ctx* ctx, const void* rec, size_t len, int idx) {
    PL_ASSERT(ctx != nullptr, nullptr);
    PL_ASSERT(idx<ctx->count_idx, nullptr);
    PL_ASSERT(idx >= 0, nullptr);
    PL_ASSERT(ctx->val[idx].type==VALUE_TYPE_STRING, nullptr);
    return get_str(ctx, rec, len, idx);
}

int bsv_value_set_num(const bsv_value_ctx* ctx, void* rec, size_t size, int idx, uint64_t v) {
    PL_ASSERT(ctx != nullptr && rec != nullptr, -1);
    PL_ASSERT(idx>=0 && idx<ctx->count_idx, -1);
    PL_ASSERT(ctx->val[idx].type!=VALUE_TYPE_STRING, -1);
    const bsv_field& f = ctx->val[idx];
    const uint32_t w = width_of(f.type);
    if (f.offset + w > size) return -1;
    store(static_cast<uint8_t*>(rec) + f.offset, w, ctx->swap != 0, v);
    return 0;
}

// Knows nothing of the schema: the caller starts *pos at str_start and appends the strings in
// schema order. With size 8 and *pos 5, "ab" fits exactly and returns 1, whereas "abc" is stored
// as "ab", returns 0 and leaves *pos at 8, so that a further call writes nothing.
int bsv_value_put_str(void* rec, size_t size, size_t* pos, std::string_view text) {
    if (!rec || !pos || *pos >= size) return 0;
    char* p = static_cast<char*>(rec) + *pos;
    const size_t room = size - *pos;  // at least 1: the zero byte
    const size_t n = text.size() < room ? text.size() : room - 1;
    std::memcpy(p, text.data(), n);
    p[n] = '\0';
    *pos += n + 1;
    return n == text.size() ? 1 : 0;
}

int bsv_type_get_os_endian() { return std::endian::native == std::endian::big ? 1 : 0; }

int bsv_type_get_endian(int type_id) {
    switch (type_id) {
        case BSV_TYPE_LOG:
        case BSV_TYPE_LOG_EX:
        case BSV_TYPE_NET:
            return 0;
        case BSV_TYPE_LOG_BE:
        case BSV_TYPE_NET_BE:
            return 1;
        default:
            return -1;
    }
}

// Both byte orders of a type share one schema, since only the reading of the numbers differs. The
// text is a constant and is not to be freed.
const char* bsv_type_get_schema(int type_id) {
    switch (type_id) {
        case BSV_TYPE_LOG:
        case BSV_TYPE_LOG_BE:
            return BSV_SCHEMA_LOG;
        case BSV_TYPE_LOG_EX:
            return BSV_SCHEMA_LOG_EX;
        case BSV_TYPE_NET:
        case BSV_TYPE_NET_BE:
            return BSV_SCHEMA_NET;
        default:
            return nullptr;
    }
}

bsv_value_ctx* bsv_type_open_value(int type_id) {
    const char* schema = bsv_type_get_schema(type_id);
    if (!schema) {
        ZL_LOG(LOG2_ERR, "bsv", "type=%d error: not found\n", type_id);
        return nullptr;
    }
    // An id with a schema needs an entry in bsv_type_get_endian as well; its -1 would differ from
    // either host order and turn swapping on.
    return bsv_value_init(schema, bsv_type_get_endian(type_id) != bsv_type_get_os_endian());
}
