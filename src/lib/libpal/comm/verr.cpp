// The message table and the error record.
#include "libpal/comm/verr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"

namespace {

// Translates numeric status codes into fixed English messages and fills error records that carry a
// code, a source position and a formatted text. Translation is a linear search over a constant
// table, shared by the text lookup and the known-code test, while the table can also be walked by
// row number. Both setters funnel through one helper that overwrites the record. When a record has
// no text of its own, reading it falls back to the table's message for its code.
struct verr_row {
    // A string literal, so pointers handed out from the table stay valid for the whole run of the
    // program.
    const char* msg;
    // Compared with its sign: -40 finds "Timeout." while 40 finds nothing.
    int code;
};

// Searched from the first row to the last; codes are unique.
constexpr verr_row kTable[] = {
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch memory.", -7},
    {"Memory allocation failed.", -8},
    {"Too many references to an object.", -9},
    {"Invalid flags.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flag combination.", -13},
    {"Wrong order of initialisation calls.", -18},
    {"No thread local storage slots left.", -19},
    {"Failed to set the thread local storage value.", -20},
    {"Invalid context.", -21},
    {"Timer is already active.", -22},
    {"Timer is not active.", -23},
    {"The object is not initialised.", -24},
    {"Object is in use.", -26},
    {"Thread is still running.", -27},
    {"The thread was terminated.", -28},
    {"Thread creation failed.", -29},
    {"The thread is already waiting.", -30},
    {"Invalid thread state.", -31},
    {"Signal delivery failed.", -32},
    {"Invalid time value.", -33},
    {"Out of timer resources.", -34},
    {"The operation is not permitted in this context.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer overflow.", -41},
    {"Data size overflow.", -42},
    {"Too much data requested.", -43},
    {"Max process number reached.", -44},
    {"Max thread number reached.", -45},
    {"The process is already running.", -46},
    {"The process is still running.", -47},
    {"The process was terminated.", -48},
    {"Invalid process state.", -49},
    {"The specified process was not found.", -50},
    {"The specified thread was not found.", -51},
    {"Retry the operation.", -52},
    {"The requested operation is already pending.", -53},
    {"Invalid UTF-8 encoding.", -54},
    {"Invalid UTF-16 encoding.", -55},
    {"The code point cannot be represented in the target encoding.", -56},
    {"Invalid code point.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"The string has no terminator.", -59},
    {"The string is too long.", -60},
    {"Number conversion lost precision.", -61},
    {"Number conversion overflowed.", -62},
    {"Number conversion underflowed.", -63},
    {"The text is not a number.", -64},
    {"Trailing characters after the number.", -65},
    {"Trailing blanks after the number.", -66},
    {"Negative number where an unsigned one was expected.", -67},
    {"Number too big.", -68},
    {"Number too small.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"The object is being destroyed.", -71},
    {"The object is already initialised.", -72},
    {"No data available.", -73},
    {"Not enough memory for the operation.", -74},
    {"The object is locked.", -75},
    {"The object is not locked.", -76},
    {"The wait was abandoned.", -77},
    {"Not found.", -78},
    {"Invalid state.", -79},
    {"Out of resources.", -80},
    {"No more handles available.", -81},
    {"The handle table is full.", -82},
    {"Wrong type.", -83},
    {"Invalid name.", -84},
    {"Duplicate name.", -85},
    {"Wrong parameter count.", -86},
    {"Parameter out of range.", -87},
    {"The value is not aligned.", -88},
    {"Unsupported version.", -89},
    {"The operation is not allowed in the current state.", -90},
    {"Internal buffer too small.", -91},
    {"The object is busy.", -92},
    {"Unknown error.", -93},
    {"Nothing was changed.", -95},
    {"Failed to allocate executable memory.", -96},
    {"Wrong alignment.", -97},
    {"Duplicate entry.", -98},
    {"Missing entry.", -99},
    {"Unable to open the file.", -100},
    {"File is already open.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Negative seek offset.", -108},
    {"Trying to seek on device.", -109},
    {"Attempt to read beyond end of file.", -110},
    {"Read error.", -111},
    {"Write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File region is already locked.", -116},
    {"The file region is not locked.", -117},
    {"File lock violation.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media change detected.", -121},
    {"Invalid file type.", -122},
    {"Invalid file name.", -123},
    {"Not a directory.", -124},
    {"Can't delete directory with files.", -125},
    {"Can't create directory.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"The directory is in use.", -129},
    {"Can't delete the current directory.", -130},
    {"Asynchronous request is pending.", -131},
    {"Asynchronous request was cancelled.", -132},
    {"Asynchronous request failed.", -133},
    {"Too many asynchronous requests.", -134},
    {"Asynchronous request not found.", -135},
    {"Asynchronous context is busy.", -136},
    {"Invalid asynchronous context.", -137},
    {"Device or resource is busy.", -138},
    {"Disk is not ready.", -139},
    {"Invalid disk.", -140},
    {"Disk read error.", -141},
    {"Disk write error.", -142},
    {"Disk seek error.", -143},
    {"Unknown media type.", -144},
    {"Disk sector not found.", -145},
    {"Disk geometry is invalid.", -146},
    {"Disk is write protected.", -147},
    {"Disk was changed.", -148},
    {"Too many partitions.", -149},
    {"Invalid partition.", -150},
    {"Disk is corrupted.", -151},
    {"Disk is full.", -152},
    {"Too many links to the file.", -153},
    {"Not a symbolic link.", -154},
    {"Symbolic link target is too long.", -155},
    {"Too many symbolic links.", -156},
    {"Symbolic links are not supported here.", -157},
    {"Invalid symbolic link.", -158},
    {"Symbolic link target not found.", -159},
    {"Invalid directory search handle.", -200},
    {"No more files.", -201},
    {"Directory entry buffer too small.", -202},
    {"Requested extra data was not retrieved.", 203},
    {"Internal error - this should never happen.", -225},
    {"Internal error: unexpected state.", -226},
    {"Internal error: invalid size.", -227},
    {"Internal error: invalid value.", -228},
    {"Internal error: unexpected code path.", -229},
    {"Internal error: corrupted list.", -230},
    {"Internal error: corrupted table.", -231},
    {"Internal error: invalid index.", -232},
    {"Internal error: invalid handle.", -233},
    {"Internal error: out of sync.", -234},
    {"Device i/o error.", -250},
    {"Device i/o: Invalid device.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: General failure.", -253},
    {"Device i/o: Bad command.", -254},
    {"Device i/o: Read error.", -255},
    {"Device i/o: Write error.", -256},
    {"Device i/o: Timeout.", -257},
    {"Device i/o: No such device or address.", -258},
    {"Invalid pipe.", -300},
    {"Broken pipe.", -301},
    {"Pipe is busy.", -302},
    {"Pipe is not connected.", -303},
    {"Pipe is closing.", -304},
    {"Pipe is already connected.", -305},
    {"No data in the pipe.", -306},
    {"Pipe is full.", -307},
    {"Invalid pipe name.", -308},
    {"Semaphore is destroyed.", -350},
    {"Too many semaphores.", -351},
    {"Too many posts to the semaphore.", -352},
    {"Semaphore is busy.", -353},
    {"Semaphore owner died.", -354},
    {"Semaphore not found.", -355},
    {"Invalid semaphore.", -356},
    {"The wait on the semaphore was interrupted.", -357},
    {"Semaphore timed out.", -358},
    {"Mutex was abandoned by its owner.", -359},
    {"Mutex is not owned by the caller.", -360},
    {"Mutex is already owned by the caller.", -361},
    {"Invalid mutex.", -362},
    {"Mutex is destroyed.", -363},
    {"Too many mutexes.", -364},
    {"Deadlock detected.", -365},
    {"Lock order violation.", -366},
    {"Lock class not found.", -367},
    {"Invalid lock class.", -368},
    {"Lock validation is disabled.", -369},
    {"Lock was taken recursively.", -370},
    {"Too many lock records.", -371},
    {"Lock record not found.", -372},
    {"Wrong lock release order.", -373},
    {"Lock is held too long.", -374},
    {"Read-write lock is busy.", -375},
    {"Read-write lock is not owned by the caller.", -376},
    {"Read-write lock upgrade failed.", -377},
    {"Network error.", -400},
    {"Network subsystem is not ready.", -401},
    {"Network version not supported.", -402},
    {"Host not found.", -403},
    {"No address for the host name.", -404},
    {"Name resolution failed temporarily.", -405},
    {"Name resolution failed permanently.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Connection timed out.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Socket error.", -467},
    {"Invalid executable.", -600},
    {"Bad executable.", -608},
    {"Executable format not supported.", -609},
    {"Module not found.", -610},
    {"Code signature check failed.", -619},
    {"Privilege not held.", -901},
    {"Account restriction.", -902},
};

// Derived from the array itself, so the bounds check in verr_table_row follows the table when rows
// change.
constexpr size_t kRows = sizeof kTable / sizeof kTable[0];
// Stops the build when a row is added or lost by accident; a deliberate change to the table has to
// update this number too.
static_assert(kRows == 258);

// A search is needed because the codes have gaps and a row's position does not give its code: row
// 13 holds -13, but row 14 holds -18. Null means that the code has no row; callers must test for
// it before reading the message.
const verr_row* find_row(int code) {
    for (const auto& r : kTable)
        if (r.code == code) return &r;
    return nullptr;
}

// Takes a started va_list, because a variadic function cannot pass its "..." on; the caller starts
// it and ends it. Everything the record held before is replaced. The format arguments must not
// point into e->msg, since that buffer is emptied first and then written while they are being
// read.
void set_imp(verr_info* e, const char* file, uint32_t line, const char* func, int code, const char* fmt, va_list ap) {
    e->file = file;
    e->line = line;
    e->func = func;
    e->code = code;
    // Covers a null fmt, where nothing is formatted: the text is then empty and verr_info_str uses
    // the code's message instead.
    e->msg[0] = '\0';
    // Text that does not fit is cut off at the buffer's size, with the terminating NUL kept inside
    // it.
    if (fmt) std::vsnprintf(e->msg, sizeof e->msg, fmt, ap);
}

}  // namespace

// The result is never null, so it can go straight into a format string's argument list. An unknown
// code yields a fixed text, which cannot be told from a real message by a null test; use
// verr_is_known for that.
const char* verr2str(int code) {
    const verr_row* r = find_row(code);
    if (r) return r->msg;
    // Shows the code in both forms: -14, which has no row, appears as -14 and 0xfffffff2. The cast
    // supplies the unsigned argument that %x expects.
    ZL_LOG(LOG2_DBG, "pal", "Invalid errno=%d (0x%x)\n", code, static_cast<unsigned>(code));
    return "Invalid error code";
}

// Unlike verr2str, this writes no log line for an unknown code, so it suits probing.
int verr_is_known(int code) { return find_row(code) ? 1 : 0; }

// Upper bound for walking the table with verr_table_row: valid rows are 0 to this count minus one.
size_t verr_table_count() { return kRows; }

// Row numbers are positions in the table, not codes: row 14 gives -18 and row 257, the last, gives
// -902. Either output may be null when the caller wants only the other.
int verr_table_row(size_t n, int* code, const char** msg) {
    // The unsigned n makes one comparison enough, as a negative argument converts to a huge value.
    // Both outputs are left untouched on this path.
    if (n >= kRows) return -1;
    if (code) *code = kTable[n].code;
    if (msg) *msg = kTable[n].msg;
    return 0;
}

// A null record makes the call do nothing, so code that reports errors need not check whether its
// caller wants the details. With a null fmt only the code and the position are recorded.
void verr_set(verr_info* e, const char* file, uint32_t line, const char* func, int code, const char* fmt, ...) {
    if (!e) return;
    va_list ap;
    // Started only after the null check, so the early return leaves no va_list open; va_end must
    // follow in this same function.
    va_start(ap, fmt);
    set_imp(e, file, line, func, code, fmt, ap);
    va_end(ap);
}

// Works like verr_set and then appends the system's own description. A message "open" with the
// text "denied" becomes "open: denied"; with a null sys_text it becomes "open: ". As sys_text is
// read after the message has been written, it must not point into this record's msg.
void verr_set_sys(verr_info* e, const char* file, uint32_t line, const char* func, int code, const char* sys_text,
                  const char* fmt, ...) {
    if (!e) return;
    va_list ap;
    va_start(ap, fmt);
    set_imp(e, file, line, func, code, fmt, ap);
    va_end(ap);
    // Measured after formatting, so it counts what was really stored, including the effect of
    // truncation.
    size_t len = std::strlen(e->msg);
    // Writing starts on the old NUL. If the message already fills the buffer, one byte remains and
    // only a new NUL is written, so the suffix is lost but the text stays terminated. Given room,
    // the separator alone makes msg non-empty, and verr_info_str then shows this text even when
    // fmt was null.
    std::snprintf(e->msg + len, sizeof e->msg - len, ": %s", sys_text ? sys_text : "");
}

void verr_clear(verr_info* e) {
    if (!e) return;
    // Strings rather than null, so that a cleared record's position can still be printed as text.
    e->file = "";
    e->func = "";
    e->line = 0;
    // Zero is the table's success code, so verr_info_str on a cleared record returns "Success.".
    e->code = 0;
    // Cutting the text at its first byte is enough, as readers stop there; the rest of the buffer
    // keeps its old bytes.
    e->msg[0] = '\0';
}

// The result points either into the record or at constant text. In the first case it changes with
// the next set or clear and lasts no longer than the record, so copy it if it has to outlive
// either.
const char* verr_info_str(const verr_info* e) {
    if (!e) return "";
    // The record's own text wins over the table. If that text is empty and the code has no row,
    // verr2str also writes its debug line.
    return e->msg[0] ? e->msg : verr2str(e->code);
}

void verr_info_copy(verr_info* dst, const verr_info* src) {
    // Copying a record onto itself has to stop here, because memcpy does not allow overlapping
    // ranges. If either pointer is null, dst keeps its old contents.
    if (!dst || !src || dst == src) return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    // Copies the whole buffer whatever the text's length, so the cost is fixed and src needs no
    // terminator for this step.
    std::memcpy(dst->msg, src->msg, sizeof dst->msg);
    // Guarantees a terminated text in dst even if src was filled by other means and has no NUL; a
    // text written by the setters above is not changed by it.
    dst->msg[sizeof dst->msg - 1] = '\0';
}
