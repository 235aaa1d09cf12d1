#pragma once
// A small RAII wrapper over libpq.
//
// PgConnection owns one connection (closed on destruction). Statements take
// their values only as parameters ($1, $2, ...), sent apart from the text,
// so an outside value never becomes SQL. Results are read in full and typed
// by the column's type: booleans, integers (int2/int4/int8/oid), reals
// (float4/float8, and numeric read as a double), bytea as bytes, everything
// else (text, uuid, json, time stamps, regclass ...) as text.
//
// Parameters travel typed where the type is clear: truth values as boolean,
// integers as the smallest of int2/int4/int8 that holds them (the server
// widens, never narrows; cast explicitly where integer arithmetic on a
// parameter could overflow), doubles as float8, bytes as bytea. Text and null
// go untyped, so the server reads them as the statement needs (text, uuid,
// json, time stamps ...).
//
// A connection is used by one thread at a time. Connections are normally
// borrowed from the pool (postgres_pool.h) rather than opened directly.
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "zav_worker/db/value.h"

struct pg_conn;

namespace zav_worker::db {

// A connection string libpq cannot parse; libpq's own message would quote
// it, password included, so it is never shown.
inline constexpr std::string_view INVALID_CONNECTION_STRING = "Invalid PostgreSQL connection string";

struct PgSettings {
    // Seconds to wait for the server when connecting; 0 waits as long as the
    // operating system does.
    int connect_timeout_seconds = 0;
    // Server options sent at start-up, for instance "-c statement_timeout=10000".
    std::string options;
};

enum class PgTransactionStatus { idle, active, in_transaction, in_error, unknown };

class PgConnection {
public:
    // Fails with OperationalError when the server cannot be reached or refuses.
    explicit PgConnection(const std::string& dsn, const PgSettings& settings = {});
    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // One statement with placeholders $1..$n bound from `params`.
    Result execute(std::string_view sql, const Params& params = {});
    // A script of statements without parameters (schema scripts).
    void execute_script(std::string_view sql);

    void begin() { execute("BEGIN"); }
    void commit() { execute("COMMIT"); }
    void rollback() { execute("ROLLBACK"); }
    PgTransactionStatus transaction_status() const;

    // False once closed or once the connection broke.
    bool usable() const;
    bool closed() const { return conn_ == nullptr; }
    void close() noexcept;
    // The server process serving this connection.
    int backend_pid() const;
    pg_conn* handle() const { return conn_; }

private:
    pg_conn* conn_ = nullptr;
};

// Runs `work` in one transaction on `conn`: committed when it returns,
// rolled back when it throws.
template <class Work>
auto in_transaction(PgConnection& conn, Work&& work) {
    conn.begin();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            conn.commit();
        } else {
            auto out = work();
            conn.commit();
            return out;
        }
    } catch (...) {
        try {
            conn.rollback();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace zav_worker::db
