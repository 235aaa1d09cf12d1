#include "zav_worker/db/postgres.h"
#include "zav_worker/db/round_trips.h"

#include <libpq-fe.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zav_worker::db {

namespace {

// Type identifiers of the built-in types (fixed by PostgreSQL's catalogue).
constexpr Oid BOOL_OID = 16;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid OID_OID = 26;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;
constexpr Oid NUMERIC_OID = 1700;
// Integers are sent as the smallest type that holds them: the server widens
// int2 to int4 to int8 where a statement needs it, but never narrows, so a
// function taking an int4 accepts a small value sent as int2.
Oid integer_type(std::int64_t i) {
    if (std::in_range<std::int16_t>(i)) return INT2_OID;
    if (std::in_range<std::int32_t>(i)) return INT4_OID;
    return INT8_OID;
}
// Text and null parameters go untyped so the server reads them as whatever
// the statement needs there (text, uuid, json, time stamps ...).
constexpr Oid UNTYPED = 0;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Error classes psycopg and friends treat as "the server is unusable right
// now": connection exceptions, transaction rollbacks (serialization,
// deadlock), resources, lock not available, operator intervention (time-outs,
// shutdown) and system errors.
bool operational_class(const std::string& sqlstate) {
    if (sqlstate.size() != 5) return false;
    const std::string_view cls(sqlstate.data(), 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "55" || cls == "57" || cls == "58";
}

[[noreturn]] void raise_failure(PGconn* conn, const PGresult* result) {
    std::string sqlstate;
    std::string message;
    if (result != nullptr) {
        if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = s;
        if (const char* m = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) message = m;
        if (message.empty()) message = trimmed(PQresultErrorMessage(result));
    }
    if (message.empty()) message = trimmed(PQerrorMessage(conn));
    if (message.empty()) message = "PostgreSQL statement failed";
    if (operational_class(sqlstate) || PQstatus(conn) != CONNECTION_OK) {
        throw OperationalError(message, sqlstate);
    }
    throw DatabaseError(message, sqlstate);
}

PGconn* live(PGconn* conn) {
    if (conn == nullptr) throw OperationalError("Connection is closed");
    return conn;
}

std::string double_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
    return std::string(buffer, end);
}

double parse_double(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double d = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw DatabaseError("Unreadable real value: " + std::string(text));
    }
    return d;
}

std::int64_t parse_integer(std::string_view text) {
    std::int64_t i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw DatabaseError("Unreadable integer value: " + std::string(text));
    }
    return i;
}

Value column_value(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) return Value();
    const char* raw = PQgetvalue(result, row, column);
    const std::string_view text(raw, static_cast<std::size_t>(PQgetlength(result, row, column)));
    switch (PQftype(result, column)) {
        case BOOL_OID:
            return Value(text == "t");
        case INT2_OID:
        case INT4_OID:
        case INT8_OID:
        case OID_OID:
            return Value(parse_integer(text));
        case FLOAT4_OID:
        case FLOAT8_OID:
        case NUMERIC_OID:
            return Value(parse_double(text));
        case BYTEA_OID: {
            std::size_t size = 0;
            unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(raw), &size);
            if (bytes == nullptr) throw std::bad_alloc();
            Blob blob(bytes, bytes + size);
            PQfreemem(bytes);
            return Value(std::move(blob));
        }
        default:
            return Value(std::string(text));
    }
}

// The parameters of one statement in libpq's four parallel arrays. Text
// values are kept alive here until the statement has run.
struct WireParams {
    std::vector<std::string> text;
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit WireParams(const Params& params) {
        text.reserve(params.size());
        for (const Value& p : params) add(p);
    }

    void add(const Value& p) {
        const auto& v = p.storage();
        if (std::holds_alternative<std::monostate>(v)) {
            push(UNTYPED, nullptr, 0, 0);
        } else if (const bool* b = std::get_if<bool>(&v)) {
            push_text(BOOL_OID, *b ? "t" : "f");
        } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
            push_text(integer_type(*i), std::to_string(*i));
        } else if (const double* d = std::get_if<double>(&v)) {
            push_text(FLOAT8_OID, double_text(*d));
        } else if (const std::string* s = std::get_if<std::string>(&v)) {
            push(UNTYPED, s->c_str(), static_cast<int>(s->size()), 0);
        } else {
            const Blob& blob = std::get<Blob>(v);
            push(BYTEA_OID, reinterpret_cast<const char*>(blob.data()), static_cast<int>(blob.size()), 1);
        }
    }
    void push_text(Oid type, std::string value) {
        text.push_back(std::move(value));
        push(type, text.back().c_str(), static_cast<int>(text.back().size()), 0);
    }
    void push(Oid type, const char* value, int length, int format) {
        types.push_back(type);
        values.push_back(value);
        lengths.push_back(length);
        formats.push_back(format);
    }
};

void ignore_notice(void*, const char*) {}

// libpq reads the address as a connection string (rather than a database
// name) when it holds "=" or starts with a URI prefix.
bool connection_string(std::string_view dsn) {
    return dsn.find('=') != std::string_view::npos || dsn.starts_with("postgresql://") ||
           dsn.starts_with("postgres://");
}

// libpq's own refusals of a malformed connection string quote the text,
// password and all; such a string is refused here with a fixed text.
void check_connection_string(const std::string& dsn) {
    if (!connection_string(dsn)) return;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) throw OperationalError(std::string(INVALID_CONNECTION_STRING));
    PQconninfoFree(options);
}

}  // namespace

PgConnection::PgConnection(const std::string& dsn, const PgSettings& settings) {
    check_connection_string(dsn);
    const std::string timeout = std::to_string(settings.connect_timeout_seconds);
    // The address may be a key=value string or a URI; the keywords after it
    // override anything it says about time-outs, options and encoding.
    std::vector<const char*> keys{"dbname", "client_encoding"};
    std::vector<const char*> values{dsn.c_str(), "UTF8"};
    if (settings.connect_timeout_seconds > 0) {
        keys.push_back("connect_timeout");
        values.push_back(timeout.c_str());
    }
    if (!settings.options.empty()) {
        keys.push_back("options");
        values.push_back(settings.options.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr) throw std::bad_alloc();
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string message = trimmed(PQerrorMessage(conn_));
        close();
        throw OperationalError(message.empty() ? "Could not connect to PostgreSQL" : message);
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
}

PgConnection::PgConnection(PgConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() noexcept {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

namespace {
std::atomic<std::uint64_t> sent_requests{0};
}  // namespace

std::uint64_t round_trips() { return sent_requests.load(std::memory_order_relaxed); }

Result PgConnection::execute(std::string_view sql, const Params& params) {
    PGconn* conn = live(conn_);
    sent_requests.fetch_add(1, std::memory_order_relaxed);
    const std::string text(sql);
    WireParams wire(params);
    ResultPtr result(PQexecParams(conn, text.c_str(), static_cast<int>(params.size()), wire.types.data(),
                                  wire.values.data(), wire.lengths.data(), wire.formats.data(), 0));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) raise_failure(conn, result.get());

    const int width = PQnfields(result.get());
    auto columns = std::make_shared<std::vector<std::string>>();
    columns->reserve(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c) columns->emplace_back(PQfname(result.get(), c));
    std::vector<Row> rows;
    const int height = PQntuples(result.get());
    rows.reserve(static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r) {
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(width));
        for (int c = 0; c < width; ++c) values.push_back(column_value(result.get(), r, c));
        rows.emplace_back(columns, std::move(values));
    }
    // Reads report no changed rows, as on SQLite.
    const std::string_view command = PQcmdStatus(result.get());
    const std::string_view count = PQcmdTuples(result.get());
    std::int64_t affected = 0;
    if (!command.starts_with("SELECT") && !count.empty()) affected = parse_integer(count);
    return Result(std::move(rows), affected);
}

void PgConnection::execute_script(std::string_view sql) {
    PGconn* conn = live(conn_);
    sent_requests.fetch_add(1, std::memory_order_relaxed);
    const std::string text(sql);
    ResultPtr result(PQexec(conn, text.c_str()));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
        raise_failure(conn, result.get());
    }
}

PgTransactionStatus PgConnection::transaction_status() const {
    if (conn_ == nullptr) return PgTransactionStatus::unknown;
    switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE:
            return PgTransactionStatus::idle;
        case PQTRANS_ACTIVE:
            return PgTransactionStatus::active;
        case PQTRANS_INTRANS:
            return PgTransactionStatus::in_transaction;
        case PQTRANS_INERROR:
            return PgTransactionStatus::in_error;
        default:
            return PgTransactionStatus::unknown;
    }
}

bool PgConnection::usable() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

int PgConnection::backend_pid() const { return PQbackendPID(live(conn_)); }

}  // namespace zav_worker::db
