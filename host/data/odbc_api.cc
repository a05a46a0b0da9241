/*
 * Runs SQL over one ODBC connection and turns what crosses it into UTF-8 strings, 64-bit integers
 * and doubles. Each query or execute takes its own statement handle, freed on return. A query is
 * executed, its columns are described, and the description picks the path for the whole result:
 * blocks of rows in bound arrays, or one value at a time when a column has no bounded size. Writes
 * are prepared once and sent in batches of parameter arrays. The narrow UTF-8 switch is shared
 * state that sets buffer sizes and C types, so it must be set before the statement it is meant
 * for.
 */
#include "data/odbc_api.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>

#include "automation/ascii.h"
#include "automation/text.h"

// The casts between SQLWCHAR and char16_t below, and the halving of byte lengths, hold only for
// two-byte units. A driver manager built with a wider SQLWCHAR stops the build here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");

namespace host::odbc {

namespace {

constexpr SQLULEN kRowArray = 512;         // rows per fetch with bound columns
// Divided by the records each parameter row stands for, so larger groups give smaller batches.
constexpr std::size_t kParamArray = 1000;  // rows per execute with parameter arrays
// Bounds the memory of array fetches: a 4000-character column takes 8001 UTF-16 units a row, about
// 8 MB for 512 rows. The same limit decides when execute_rows declares a parameter as a long type.
constexpr SQLULEN kLongestBound = 4000;    // longer columns are read with SQLGetData
constexpr std::size_t kPiece = 8192;       // UTF-16 units per SQLGetData call

std::u16string wide(const std::string& s) { return automation::from_utf8(s); }
// The pointer is into `s`, which must stay alive and unchanged until the ODBC call returns.
SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }
// `n` counts UTF-16 units, not bytes, so callers holding an ODBC byte length halve it first. No
// terminator is needed.
std::string narrow(const SQLWCHAR* p, std::size_t n) {
    return automation::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(p), n));
}

// Decodes UTF-8 into `out` (room for text.size() units, which is never fewer
// than it needs), an invalid sequence U+FFFD by the codec's rule. Returns the
// UTF-16 units written.
std::size_t utf8_to_utf16(std::string_view text, SQLWCHAR* out) {
    auto* const first = reinterpret_cast<char16_t*>(out);
    char16_t* at = first;
    const char* const p = text.data();
    for (std::size_t i = 0, n = text.size(); i < n;) {
        // ASCII runs are widened byte by byte and only what lies between them goes through the
        // decoder. "aé" is 3 bytes: a run of 1, then one sequence of 2, giving 2 units. No
        // terminator is written; the caller passes the length on.
        const std::size_t run = automation::ascii_prefix(p + i, n - i);
        for (std::size_t k = 0; k < run; ++k) *at++ = static_cast<unsigned char>(p[i + k]);
        i += run;
        // Text that ends in ASCII is finished here, so the decoder always has at least one byte to
        // read.
        if (i == n) break;
        const automation::Utf8Sequence seq = automation::read_utf8(p + i, n - i);
        at = automation::put_utf16(at, seq.value);
        i += seq.length;
    }
    return static_cast<std::size_t>(at - first);
}

// SQL_NO_DATA does not count as success here; callers for which it is a normal outcome test for it
// themselves.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// "[SQLSTATE] message; [..] ..." of every record, the password taken out.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, const std::string& secret) {
    std::string out;
    for (SQLSMALLINT rec = 1; rec <= 8; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[2048];
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, message,
                                            static_cast<SQLSMALLINT>(std::size(message)), &length);
        if (!ok(rc)) break;
        // The driver reports the full length of a message even when it cut it to fit, so the
        // length is held to what the buffer can contain, 2047 units and the terminator.
        const std::size_t n = std::min<std::size_t>(
            static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), std::size(message) - 1);
        out += (out.empty() ? "[" : "; [") + narrow(state, 5) + "] " + narrow(message, n);
    }
    if (out.empty()) out = "the driver gave no diagnostic";
    if (!secret.empty())
        for (std::size_t at; (at = out.find(secret)) != std::string::npos;)
            out.replace(at, secret.size(), "***");
    return out;
}

// The SQLSTATE of the first diagnostic record, or an empty string when there is none. The tiny
// message buffer is enough: a cut message still returns SQL_SUCCESS_WITH_INFO, with the state
// complete. Call it right after the call it asks about, since the next one on the handle replaces
// the records.
std::string sqlstate_of(SQLSMALLINT type, SQLHANDLE handle) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[8];
    SQLSMALLINT length = 0;
    if (!ok(SQLGetDiagRecW(type, handle, 1, state, &native, message, 8, &length))) return {};
    return narrow(state, 5);
}

// Owns one ODBC handle and frees it when it goes out of scope, also when an error is thrown. It
// cannot be copied, as two owners would free the same handle twice. The parent handle has to
// outlive it.
struct Handle {
    SQLSMALLINT type = 0;
    SQLHANDLE h = SQL_NULL_HANDLE;
    Handle(SQLSMALLINT t, SQLHANDLE parent) : type(t) {
        if (!ok(SQLAllocHandle(t, parent, &h))) throw Error("cannot allocate an ODBC handle");
    }
    ~Handle() {
        if (h != SQL_NULL_HANDLE) SQLFreeHandle(type, h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Chooses how a column is carried. The driver's type name comes before its SQL type for booleans
// and money: "bool" reported as a character type becomes boolean_text, but as SQL_BIT it becomes
// bit, and "money" reported as SQL_DECIMAL is still exact.
Kind kind_of(SQLSMALLINT type, const std::string& type_name, bool is_unsigned) {
    const std::string t = automation::lower_ascii(std::string_view(type_name));
    if (t == "bool" || t == "boolean") return type == SQL_BIT ? Kind::bit : Kind::boolean_text;
    if (t == "money" && type != SQL_DECIMAL && type != SQL_NUMERIC) return Kind::money_text;
    switch (type) {
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
            return Kind::integer;
        case SQL_BIGINT:
            // An unsigned 64-bit value can exceed 9223372036854775807, the most a std::int64_t
            // holds, so it travels as text.
            return is_unsigned ? Kind::exact : Kind::integer;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return Kind::real;
        case SQL_BIT:
            return Kind::bit;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return Kind::exact;
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP:
        // These are the ODBC 2 codes for the same types, for drivers that still report them.
        case SQL_DATE:
        case SQL_TIME:
        case SQL_TIMESTAMP:
            return Kind::datetime;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return Kind::binary;
        default:
            return Kind::text;
    }
}

// The kinds whose values cross as text and may therefore be too long to bind. Binary is left out
// because describe() rules it out of array fetching whatever its size.
bool texty(Kind k) {
    return k == Kind::text || k == Kind::exact || k == Kind::datetime || k == Kind::boolean_text ||
           k == Kind::money_text;
}

}  // namespace

// Teardown depends on order: the destructor body disconnects, then the members go in reverse, the
// connection handle before the environment it was allocated from.
struct Connection::Impl {
    Handle env{SQL_HANDLE_ENV, SQL_NULL_HANDLE};
    // A pointer because it can only be allocated once the ODBC version has been set on `env`.
    std::unique_ptr<Handle> dbc;
    // Kept as long as the connection, since diagnostics() needs it to mask the password in later
    // errors too.
    std::string secret;
    bool connected = false;
    bool utf8 = false;  // text as UTF-8 bytes (the connection's charset is pinned to it)

    // Reads the diagnostics from the handle, so it must be called while the handle is alive and
    // before another ODBC call on it.
    [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE h, const std::string& what) const {
        throw Error(what + ": " + diagnostics(type, h, secret));
    }
    void check(SQLRETURN rc, const Handle& handle, const std::string& what) const {
        if (!ok(rc)) fail(handle.type, handle.h, what);
    }
    // A fresh handle for each call, so bindings and array sizes of one statement never carry over
    // to the next.
    std::unique_ptr<Handle> statement() const {
        auto st = std::make_unique<Handle>(SQL_HANDLE_STMT, dbc->h);
        return st;
    }
    ~Impl() {
        if (connected) SQLDisconnect(dbc->h);
    }
};

Connection::Connection(const std::string& connection_string, const std::string& password)
    : impl_(std::make_unique<Impl>()) {
    // Set before anything can fail, so that the error of a failed connect is masked as well.
    impl_->secret = password;
    // ODBC requires the version to be declared before a connection handle is allocated.
    SQLSetEnvAttr(impl_->env.h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    impl_->dbc = std::make_unique<Handle>(SQL_HANDLE_DBC, impl_->env.h);
    // Ten seconds to log in. The attribute has to be set before connecting to have an effect.
    SQLSetConnectAttrW(impl_->dbc->h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    std::string full = connection_string;
    if (!password.empty()) {
        // Inside braces a ';' is plain text and a '}' is written twice: the password "a;b}c"
        // becomes PWD={a;b}}c}. Without this it would end the value early.
        std::string escaped;
        for (char c : password) escaped += c == '}' ? std::string("}}") : std::string(1, c);
        if (!full.empty() && full.back() != ';') full += ';';
        full += "PWD={" + escaped + "}";
    }
    std::u16string cs = wide(full);
    std::fill(full.begin(), full.end(), '\0');
    // Receives the completed connection string, which is not used. One too long for it still gives
    // SQL_SUCCESS_WITH_INFO, which counts as connected.
    SQLWCHAR out[1024];
    SQLSMALLINT out_length = 0;
    const SQLRETURN rc = SQLDriverConnectW(
        impl_->dbc->h, nullptr, w(cs), static_cast<SQLSMALLINT>(cs.size()), out,
        static_cast<SQLSMALLINT>(std::size(out)), &out_length, SQL_DRIVER_NOPROMPT);
    std::fill(cs.begin(), cs.end(), u'\0');
    std::memset(out, 0, sizeof out);  // the completed string may hold the password
    if (!ok(rc)) throw Error(diagnostics(SQL_HANDLE_DBC, impl_->dbc->h, impl_->secret));
    // Set only after success, so the destructor does not disconnect a connection that was never
    // made.
    impl_->connected = true;
}

// Defined here, where Impl is a complete type, as destroying the pointer to it requires.
Connection::~Connection() = default;

std::string Connection::dbms_name() const {
    SQLWCHAR name[256] = {};
    SQLSMALLINT length = 0;
    if (!ok(SQLGetInfoW(impl_->dbc->h, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
    // SQLGetInfoW counts bytes, so a five-letter name reports 10 and gives 5 units. A longer name
    // than fits reports its full length, hence the cap at 255.
    return narrow(name, std::min<std::size_t>(static_cast<std::size_t>(length) / 2, 255));
}

std::string Connection::driver_name() const {
    SQLWCHAR name[256] = {};
    SQLSMALLINT length = 0;
    if (!ok(SQLGetInfoW(impl_->dbc->h, SQL_DRIVER_NAME, name, sizeof name, &length))) return {};
    return narrow(name, std::min<std::size_t>(static_cast<std::size_t>(length) / 2, 255));
}

// Falls back to the standard double quote when the driver does not answer, reports less than one
// UTF-16 unit (2 bytes), or gives a character beyond ASCII that a char could not hold.
char Connection::quote() const {
    SQLWCHAR q[8] = {};
    SQLSMALLINT length = 0;
    if (!ok(SQLGetInfoW(impl_->dbc->h, SQL_IDENTIFIER_QUOTE_CHAR, q, sizeof q, &length)) ||
        length < 2 || q[0] > 0x7F)
        return '"';
    return static_cast<char>(q[0]);
}

namespace {

// Returns 0 when the driver does not answer. ODBC also uses 0 for a limit that is absent or
// unknown, so callers must take 0 as "no known limit", not as a length.
std::size_t info_number(SQLHDBC dbc, SQLUSMALLINT what) {
    SQLUSMALLINT n = 0;
    SQLSMALLINT length = 0;
    if (!ok(SQLGetInfoW(dbc, what, &n, sizeof n, &length))) return 0;
    return n;
}

}  // namespace

std::size_t Connection::max_table_name() const {
    return info_number(impl_->dbc->h, SQL_MAX_TABLE_NAME_LEN);
}

std::size_t Connection::max_column_name() const {
    return info_number(impl_->dbc->h, SQL_MAX_COLUMN_NAME_LEN);
}

void Connection::execute(const std::string& sql) {
    const auto st = impl_->statement();
    std::u16string text = wide(sql);
    const SQLRETURN rc = SQLExecDirectW(st->h, w(text), static_cast<SQLINTEGER>(text.size()));
    // ODBC 3 drivers return SQL_NO_DATA for an UPDATE or DELETE that touched no rows, which is not
    // an error.
    if (!ok(rc) && rc != SQL_NO_DATA) impl_->fail(st->type, st->h, "the statement failed");
}

namespace {

// A result set as described: its columns, the room each one's text needs (in
// UTF-16 units, or UTF-8 bytes on a narrow UTF-8 connection, with the
// terminator), and whether every column has a bounded size (then the rows can
// be fetched in arrays of bound columns).
struct Described {
    std::vector<Column> columns;
    std::vector<SQLULEN> sizes;
    // One column is enough to clear it, and the whole result is then read value by value.
    bool bounded = true;
};

// How a kind of a fixed size crosses: its C type and width. Text, exact
// numbers, dates and binary data have none (width 0).
struct Fixed {
    SQLSMALLINT c_type = 0;
    SQLLEN width = 0;
};

// A width of 0 is how callers tell that a kind crosses as text or binary. The kinds listed here
// must match those read_fixed() handles.
Fixed fixed_of(Kind kind) {
    switch (kind) {
        case Kind::integer:
            return {SQL_C_SBIGINT, sizeof(std::int64_t)};
        case Kind::real:
            return {SQL_C_DOUBLE, sizeof(double)};
        case Kind::bit:
            return {SQL_C_BIT, 1};
        default:
            return {};
    }
}

// The value of a fixed-size kind from the bytes the driver wrote.
void read_fixed(Kind kind, const unsigned char* p, Value& v) {
    // `p` points into a plain byte buffer, so the numbers are copied out with memcpy, which asks
    // nothing of alignment. Sets the type but leaves any old text in `v`.
    switch (kind) {
        case Kind::integer:
            v.type = Value::Type::integer;
            std::memcpy(&v.integer, p, sizeof v.integer);
            break;
        case Kind::real:
            v.type = Value::Type::real;
            std::memcpy(&v.real, p, sizeof v.real);
            break;
        // Only bit gets here, as callers come only for kinds to which fixed_of() gives a width.
        default:  // Kind::bit
            v.type = Value::Type::integer;
            v.integer = *p ? 1 : 0;
            break;
    }
}

// One column bound to an array of `rows` values: fixed-size kinds in their C
// type, everything else as text (UTF-16, or the UTF-8 bytes of a narrow UTF-8
// connection), `size` units each.
class BoundColumn {
  public:
    // Allocates room for the whole block at once. A 50-character column has size 101 in UTF-16, so
    // each row takes 202 bytes and 512 rows take 103424. On a narrow UTF-8 connection the size is
    // 201 and so is the width.
    BoundColumn(Kind kind, SQLULEN size, SQLULEN rows, bool utf8)
        : kind_(kind), fixed_(fixed_of(kind)), indicators_(rows) {
        if (fixed_.width == 0) {
            fixed_ = {utf8 ? SQLSMALLINT{SQL_C_CHAR} : SQLSMALLINT{SQL_C_WCHAR},
                      static_cast<SQLLEN>(size * (utf8 ? 1 : sizeof(SQLWCHAR)))};
            text_ = true;
            utf8_ = utf8;
        }
        buffer_.resize(rows * static_cast<std::size_t>(fixed_.width));
    }

    // The driver keeps both addresses and writes through them at every fetch. The object must
    // outlive the last SQLFetch, and neither vector may be resized after this.
    SQLRETURN bind(SQLHSTMT st, SQLUSMALLINT col) {
        return SQLBindCol(st, col, fixed_.c_type, buffer_.data(), fixed_.width, indicators_.data());
    }

    // Row `r` of the last fetch into `v`; false when the driver cut a text short.
    bool read(SQLULEN r, Value& v) const {
        // The driver stores the value's length in bytes here, or a marker for Null or for an
        // unknown length.
        const SQLLEN ind = indicators_[r];
        if (ind == SQL_NULL_DATA) {
            v.type = Value::Type::null;
            return true;
        }
        const unsigned char* p = buffer_.data() + r * static_cast<std::size_t>(fixed_.width);
        if (!text_) {
            read_fixed(kind_, p, v);
            return true;
        }
        // The room less the terminator.
        const SQLLEN room = fixed_.width - (utf8_ ? 1 : static_cast<SQLLEN>(sizeof(SQLWCHAR)));
        // The indicator is the full length even if the value did not fit. With a width of 202 the
        // room is 200: an indicator of 200 is a whole value, 202 means it was cut. An unknown
        // length is treated as cut, since nothing proves the value complete.
        if (ind == SQL_NO_TOTAL || ind > room) return false;
        v.type = Value::Type::text;
        if (utf8_)
            v.text.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(ind));
        else
            v.text = narrow(reinterpret_cast<const SQLWCHAR*>(p),
                            static_cast<std::size_t>(ind) / sizeof(SQLWCHAR));
        return true;
    }

  private:
    Kind kind_;
    Fixed fixed_;
    bool text_ = false, utf8_ = false;
    std::vector<unsigned char> buffer_;
    std::vector<SQLLEN> indicators_;
};

}  // namespace

// The state of one running query. It borrows the connection, the statement and the row callback
// from query(), which keeps them alive until fetching ends.
struct Connection::Query {
    const Impl& impl;
    const Handle& st;
    const std::function<void(std::vector<Value>&, std::size_t)>& on_row;
    Described d;
    // One row, reused for every row: each fetch overwrites it before the callback sees it. The
    // callback gets it by mutable reference and may move the texts out.
    std::vector<Value> values;
    // Counts from 1 and is raised before the row is handed out, so errors and the callback name
    // the same row.
    std::size_t row_number = 0;

    Error truncated(std::size_t col) const {
        return Error("the driver cut the value of column '" + d.columns[col].name + "' (row " +
                     std::to_string(row_number) + ") short; it is not sent shorter");
    }
    [[noreturn]] void fetch_failed(std::size_t row) const {
        impl.fail(st.type, st.h, "fetching row " + std::to_string(row) + " failed");
    }

    void describe();
    void fetch_arrays();
    void fetch_pieces();
    // The text of column `col` of the current row, every piece of it; false for Null.
    bool read_text(SQLUSMALLINT col, const std::string& what, std::u16string& whole,
                   std::vector<SQLWCHAR>& piece);
};

// The columns: names, kinds, and the room their text takes.
void Connection::Query::describe() {
    SQLSMALLINT n = 0;
    impl.check(SQLNumResultCols(st.h, &n), st, "the query failed");
    // A statement without a result set, such as an UPDATE, ends here, but it has already been
    // executed by then.
    if (n <= 0) throw Error("the query returns no columns");
    const auto count = static_cast<std::size_t>(n);
    d.columns.resize(count);
    d.sizes.resize(count);
    // ODBC numbers columns from 1, the vectors from 0.
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLWCHAR name[512] = {};
        SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        impl.check(
            SQLDescribeColW(st.h, i, name, 511, &name_length, &type, &size, &digits, &nullable), st,
            "cannot describe column " + std::to_string(i));
        SQLWCHAR type_name[128] = {};
        SQLSMALLINT type_name_length = 0;
        // This call takes its buffer size in bytes and reports bytes, unlike SQLDescribeColW,
        // which counts characters; hence the halving below. If it fails the name stays empty and
        // the kind rests on the SQL type alone.
        SQLColAttributeW(st.h, i, SQL_DESC_TYPE_NAME, type_name, sizeof type_name,
                         &type_name_length, nullptr);
        // Starts as signed, which stands if the driver does not answer.
        SQLLEN is_unsigned = SQL_FALSE;
        SQLColAttributeW(st.h, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
        Column& c = d.columns[i - 1];
        c.name =
            narrow(name, std::min<std::size_t>(
                             static_cast<std::size_t>(std::max<SQLSMALLINT>(name_length, 0)), 511));
        c.type_name = narrow(
            type_name,
            std::min<std::size_t>(
                static_cast<std::size_t>(std::max<SQLSMALLINT>(type_name_length, 0)) / 2, 127));
        c.kind = kind_of(type, c.type_name, is_unsigned == SQL_TRUE);
        // Characters of the column; a UTF-16 unit each but for characters beyond
        // the BMP, which take two.
        SQLULEN chars = size;
        // A DECIMAL(10,10) can read "-0.1234567890", 13 characters for a size of 10. That makes 27
        // units in UTF-16 or 53 bytes in UTF-8, terminator included.
        if (c.kind == Kind::exact) chars = size + 3;  // sign, point, a leading zero
        // The reported size may be shorter than the text a driver writes for these kinds, so at
        // least 64 characters are reserved.
        if (c.kind == Kind::datetime || c.kind == Kind::boolean_text)
            chars = std::max<SQLULEN>(size, 64);
        // UTF-16 units, or UTF-8 bytes (up to 4 a character) for a narrow UTF-8 connection.
        d.sizes[i - 1] = (impl.utf8 ? 4 : 2) * chars + 1;
        const bool long_type = type == SQL_LONGVARCHAR || type == SQL_WLONGVARCHAR;
        // A size of 0 means the driver does not know the length, so no buffer could be known to
        // hold it. A text column of 4000 is still bound, one of 4001 is not.
        if (c.kind == Kind::binary ||
            (texty(c.kind) && (long_type || size == 0 || size > kLongestBound)))
            d.bounded = false;
    }
    values.resize(count);
}

// Every column of a bounded size: bound, in arrays of rows.
void Connection::Query::fetch_arrays() {
    // A driver that refuses arrays is read one row per fetch through the same loop. This is
    // settled first because the status array and the column buffers are sized by it.
    SQLULEN rows = kRowArray;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integers so
    if (!ok(SQLSetStmtAttrW(st.h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0)))
        rows = 1;
    // Each SQLFetch writes here how many rows the block holds: a result of 1000 rows comes as 512
    // and then 488. The loop must stop there, as the rest of the buffers holds old rows.
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> status(rows);
    SQLSetStmtAttrW(st.h, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN),
                    0);
    SQLSetStmtAttrW(st.h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttrW(st.h, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    std::vector<BoundColumn> bound;
    bound.reserve(d.columns.size());
    for (std::size_t c = 0; c < d.columns.size(); ++c) {
        bound.emplace_back(d.columns[c].kind, d.sizes[c], rows, impl.utf8);
        impl.check(bound.back().bind(st.h, static_cast<SQLUSMALLINT>(c + 1)), st,
                   "cannot bind column '" + d.columns[c].name + "'");
    }
    for (;;) {
        const SQLRETURN rc = SQLFetch(st.h);
        if (rc == SQL_NO_DATA) break;
        // The whole block failed, so the error names its first row.
        if (!ok(rc)) fetch_failed(row_number + 1);
        for (SQLULEN r = 0; r < fetched; ++r) {
            ++row_number;
            // A fetch can succeed with a warning while a single row in the block failed, so each
            // row's own status is checked before its values are read.
            if (status[r] == SQL_ROW_ERROR) fetch_failed(row_number);
            if (status[r] == SQL_ROW_NOROW) continue;
            // A cut value throws before the callback runs, so no row is handed out incomplete.
            // Rows ahead of it in the block have already gone out.
            for (std::size_t c = 0; c < bound.size(); ++c)
                if (!bound[c].read(r, values[c])) throw truncated(c);
            on_row(values, row_number);
        }
    }
}

// SQLGetData continues where its last call on the column stopped, so calling it until nothing is
// left collects the whole value. `piece` must hold kPiece units and a terminator.
bool Connection::Query::read_text(SQLUSMALLINT col, const std::string& what, std::u16string& whole,
                                  std::vector<SQLWCHAR>& piece) {
    whole.clear();
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN g = SQLGetData(st.h, col, SQL_C_WCHAR, piece.data(),
                                       static_cast<SQLLEN>(piece.size() * sizeof(SQLWCHAR)), &ind);
        if (g == SQL_NO_DATA) return true;
        if (!ok(g)) impl.fail(st.type, st.h, what);
        if (ind == SQL_NULL_DATA) return false;
        // SQL_SUCCESS_WITH_INFO can carry any warning; only state 01004 says that the value was
        // cut and more follows.
        const bool more = g == SQL_SUCCESS_WITH_INFO && sqlstate_of(st.type, st.h) == "01004";
        // While more follows, the indicator tells what was left before this call, not what
        // arrived. A text of 20000 units reports 40000, 23616 and 7232 bytes and arrives as 8192,
        // 8192 and 3616 units.
        const std::size_t got =
            more || ind == SQL_NO_TOTAL
                ? kPiece
                : std::min<std::size_t>(static_cast<std::size_t>(ind) / sizeof(SQLWCHAR), kPiece);
        // Pieces are joined as UTF-16 and converted only when complete, so a surrogate pair split
        // between two pieces comes out whole.
        whole.append(reinterpret_cast<const char16_t*>(piece.data()), got);
        if (!more) return true;
    }
}

// A long or unbounded column: row by row, every value with SQLGetData, a text in pieces.
void Connection::Query::fetch_pieces() {
    // The extra unit is for the terminator the driver adds to each piece. Both buffers are reused
    // for every value to save allocations.
    std::vector<SQLWCHAR> piece(kPiece + 1);
    std::u16string whole;
    for (;;) {
        const SQLRETURN rc = SQLFetch(st.h);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc)) fetch_failed(row_number + 1);
        ++row_number;
        // Columns are read from left to right, once each, because many drivers allow SQLGetData
        // only in ascending order.
        for (std::size_t c = 0; c < d.columns.size(); ++c) {
            const auto col = static_cast<SQLUSMALLINT>(c + 1);
            const Kind kind = d.columns[c].kind;
            Value& v = values[c];
            const std::string what =
                "reading column '" + d.columns[c].name + "' of row " + std::to_string(row_number);
            if (const Fixed f = fixed_of(kind); f.width > 0) {
                // Eight bytes hold the widest fixed kind, a 64-bit integer or a double. They start
                // as zero because the driver writes nothing for a Null; the type is then corrected
                // after read_fixed().
                unsigned char bytes[sizeof(std::int64_t)] = {};
                SQLLEN ind = 0;
                impl.check(SQLGetData(st.h, col, f.c_type, bytes, 0, &ind), st, what);
                read_fixed(kind, bytes, v);
                if (ind == SQL_NULL_DATA) v.type = Value::Type::null;
            } else if (kind == Kind::binary) {
                unsigned char b[1];
                SQLLEN ind = 0;
                // A buffer length of 0 fetches no data and asks only whether the value is Null.
                // The warning that the value was cut is expected and passes as success.
                const SQLRETURN g = SQLGetData(st.h, col, SQL_C_BINARY, b, 0, &ind);
                if (!ok(g) && g != SQL_NO_DATA) impl.fail(st.type, st.h, what);
                v.type = ind == SQL_NULL_DATA
                             ? Value::Type::null
                             : Value::Type::text;  // the caller refuses a non-null binary value
                // Drops the text a previous row may have left in the reused value.
                v.text.clear();
            } else if (read_text(col, what, whole, piece)) {
                v.type = Value::Type::text;
                v.text = automation::to_utf8(whole);
            } else {
                v.type = Value::Type::null;
            }
        }
        on_row(values, row_number);
    }
}

void Connection::query(const std::string& sql,
                       const std::function<void(const std::vector<Column>&)>& on_columns,
                       const std::function<void(std::vector<Value>&, std::size_t)>& on_row) {
    // Declared before the Query that refers to it, so it is destroyed after it.
    const auto st = impl_->statement();
    std::u16string text = wide(sql);
    if (!ok(SQLExecDirectW(st->h, w(text), static_cast<SQLINTEGER>(text.size()))))
        impl_->fail(st->type, st->h, "the query failed");
    Query q{*impl_, *st, on_row, {}, {}, 0};
    q.describe();
    // The columns are announced before the first fetch, also for a result without rows, so a
    // callback that throws stops the query before any row is read.
    on_columns(q.d.columns);
    if (q.d.bounded)
        q.fetch_arrays();
    else
        q.fetch_pieces();
}

// Sends all rows through one prepared statement. Each pass of the loop fills the buffers for a
// batch, binds them, executes and looks for the first failed row.
void Connection::execute_rows(const std::string& sql, const Params& p) {
    const auto st = impl_->statement();
    std::u16string text = wide(sql);
    impl_->check(SQLPrepareW(st->h, w(text), static_cast<SQLINTEGER>(text.size())), *st,
                 "the statement failed");
    // A group of 1 gives batches of 1000 and a group of 300 gives 3. A group over 1000 would give
    // 0 and is raised to 1, and a group of 0 counts as 1.
    std::size_t batch = std::max<std::size_t>(1, kParamArray / std::max<std::size_t>(p.group, 1));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integers so
    if (!ok(SQLSetStmtAttrW(st->h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(batch), 0)))
        batch = 1;
    SQLSetStmtAttrW(st->h, SQL_ATTR_PARAM_BIND_TYPE,
                    reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
    std::vector<SQLUSMALLINT> status(batch);
    SQLULEN processed = 0;
    SQLSetStmtAttrW(st->h, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
    SQLSetStmtAttrW(st->h, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);

    // The driver reads bound parameters only at SQLExecute, so these buffers live outside the loop
    // and must not change between binding and executing. Each parameter uses one of the three
    // value buffers, and its indicators.
    std::vector<std::vector<SQLWCHAR>> texts(p.count);
    std::vector<std::vector<char>> bytes(p.count);
    std::vector<std::vector<std::int64_t>> numbers(p.count);
    std::vector<std::vector<SQLLEN>> indicators(p.count);
    // The bytes of the longest text of column i in rows first to first + n (1 at the least).
    const auto widest_text = [&p](std::size_t first, std::size_t n, std::size_t i) {
        // Starts at 1 so that a column of only Nulls or empty strings is not declared with a size
        // of 0.
        std::size_t widest = 1;
        for (std::size_t r = 0; r < n; ++r)
            if (const std::string* v = p.text(first + r, i)) widest = std::max(widest, v->size());
        return widest;
    };
    for (std::size_t first = 0; first < p.rows; first += batch) {
        // The last batch may be short: 2500 rows go as 1000, 1000 and 500, and the driver must be
        // told the new count or it would read past the rows filled in.
        const std::size_t n = std::min(batch, p.rows - first);
        if (batch > 1)
            // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integers so
            SQLSetStmtAttrW(st->h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(n), 0);
        for (std::size_t i = 0; i < p.count; ++i) {
            // For an integer, 0 simply means not Null. Text rows overwrite it with their length in
            // bytes or the Null marker.
            indicators[i].assign(n, 0);
            const auto at = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN rc;
            if (p.integer[i]) {
                numbers[i].resize(n);
                for (std::size_t r = 0; r < n; ++r) numbers[i][r] = p.number(first + r, i);
                rc = SQLBindParameter(st->h, at, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      numbers[i].data(), 0, indicators[i].data());
            } else if (impl_->utf8) {
                // The UTF-8 as it is, each row with the room of the batch's longest value.
                const std::size_t widest = widest_text(first, n, i);
                const std::size_t width = widest + 1;
                // Row r starts at r * width. With "ab" and "abcde" the width is 6, so the second
                // value starts at byte 6. The resize may move the buffer, one reason why every
                // batch binds again.
                bytes[i].resize(n * width);
                for (std::size_t r = 0; r < n; ++r) {
                    const std::string* v = p.text(first + r, i);
                    if (!v) {
                        indicators[i][r] = SQL_NULL_DATA;
                        continue;
                    }
                    std::memcpy(bytes[i].data() + r * width, v->data(), v->size());
                    indicators[i][r] = static_cast<SQLLEN>(v->size());
                }
                rc = SQLBindParameter(st->h, at, SQL_PARAM_INPUT, SQL_C_CHAR,
                                      widest > kLongestBound ? SQL_LONGVARCHAR : SQL_VARCHAR,
                                      widest, 0, bytes[i].data(), static_cast<SQLLEN>(width),
                                      indicators[i].data());
            } else {
                // Column-wise: every row gets the room of the batch's longest value
                // (a UTF-8 byte never gives more than one UTF-16 unit).
                const std::size_t widest = widest_text(first, n, i);
                // The width comes from the UTF-8 length, which is known without decoding. "éé" is
                // 4 bytes, so its row gets 5 units though it fills only 2.
                const std::size_t width = widest + 1;
                texts[i].resize(n * width);
                std::size_t longest = 1;
                for (std::size_t r = 0; r < n; ++r) {
                    const std::string* v = p.text(first + r, i);
                    if (!v) {
                        indicators[i][r] = SQL_NULL_DATA;
                        continue;
                    }
                    const std::size_t units = utf8_to_utf16(*v, texts[i].data() + r * width);
                    // The declared column size follows the units really produced, so text that
                    // shrinks in UTF-16 is not pushed into the long type by its byte count.
                    longest = std::max(longest, units);
                    indicators[i][r] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
                }
                rc = SQLBindParameter(st->h, at, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      longest > kLongestBound ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                                      longest, 0, texts[i].data(),
                                      static_cast<SQLLEN>(width * sizeof(SQLWCHAR)),
                                      indicators[i].data());
            }
            impl_->check(rc, *st, "cannot bind parameter " + std::to_string(i + 1));
        }
        // Clears what the last batch left, so a row the driver does not report on cannot pass for
        // an old error.
        std::fill(status.begin(), status.end(), static_cast<SQLUSMALLINT>(SQL_PARAM_UNUSED));
        const SQLRETURN rc = SQLExecute(st->h);
        // `n` stands for "no single row is known to have failed".
        std::size_t failed = n;
        for (std::size_t r = 0; r < n && batch > 1; ++r)
            if (status[r] == SQL_PARAM_ERROR) {
                failed = r;
                break;
            }
        // With arrays a driver may report success with a warning although one row failed, so the
        // statuses count beside the return code.
        if ((!ok(rc) && rc != SQL_NO_DATA) || failed < n) {
            // Records, 1-based: a row of parameters stands for `group` of them.
            const std::size_t g = std::max<std::size_t>(p.group, 1);
            // With p.first 0 and groups of 3, the fifth parameter row (index 4) covers "rows 13 to
            // 15". With groups of 1 both ends meet and it reads "row 5".
            auto range = [&](std::size_t from, std::size_t count) {
                const std::size_t a = p.first + from * g + 1, b = p.first + (from + count) * g;
                return a == b ? "row " + std::to_string(a)
                              : "rows " + std::to_string(a) + " to " + std::to_string(b);
            };
            const std::string row = failed < n ? range(first + failed, 1) : range(first, n);
            // Throws at the first failed batch. Earlier batches have already been executed, and
            // undoing them is up to the caller's transaction.
            impl_->fail(st->type, st->h, row);
        }
        // Drain what a batch may give back (row counts, results).
        while (ok(SQLMoreResults(st->h))) {
        }
        // Closes any open cursor but keeps the prepared statement, so the next batch can execute
        // it again.
        SQLFreeStmt(st->h, SQL_CLOSE);
    }
}

// Affects text in bound columns and in parameters from the next statement on. SQL text, and values
// read in pieces, still cross as UTF-16. Turn it on only when the connection's charset is UTF-8,
// since the bytes are passed on unconverted.
void Connection::set_narrow_utf8(bool on) { impl_->utf8 = on; }

// Turning autocommit off makes the next statement open a transaction. Turning it back on commits
// whatever is still open, so a rollback has to come first.
void Connection::set_autocommit(bool on) {
    const SQLRETURN rc = SQLSetConnectAttrW(
        impl_->dbc->h, SQL_ATTR_AUTOCOMMIT,
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integers so
        reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    impl_->check(rc, *impl_->dbc, on ? "cannot end the transaction" : "cannot begin a transaction");
}

// Ends the work of every statement on this connection. Autocommit stays as it was: while it is
// off, the next statement begins another transaction.
void Connection::end_transaction(bool commit) {
    const SQLRETURN rc =
        SQLEndTran(SQL_HANDLE_DBC, impl_->dbc->h, commit ? SQL_COMMIT : SQL_ROLLBACK);
    impl_->check(rc, *impl_->dbc, commit ? "the commit failed" : "the rollback failed");
}

}  // namespace host::odbc
