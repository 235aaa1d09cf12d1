/*
 * Wraps SQLite's C interface in owning connection and statement objects and turns its result codes
 * into exceptions. A query runs through prepare, bind_all and repeated step calls, with each row
 * copied into Values, so a returned Result needs neither the statement nor the connection. Codes
 * pass through one classifier that separates retryable failures from errors of the statement
 * itself. A write transaction takes its lock at the start and rolls back on scope exit unless
 * commit succeeded. Outside Windows, connections open through a registered file layer that alters
 * only how an existing write-ahead log is opened.
 */
#include "zav_worker/db/sqlite.h"

#include <sqlite3.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstring>
#include <new>
#include <utility>

namespace zav_worker::db {

namespace {

// Failures of the file or of locking are "try later" failures; everything
// else (constraints, syntax, type errors) is the statement's own.
bool operational(int code) {
    // Extended codes keep their primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY. Without the mask no extended code would match a case.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL:
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

// The message is copied out at once because the handle's text is overwritten by later calls on it.
// The exception carries the full extended code, not the masked one.
[[noreturn]] void raise(sqlite3* db, int code) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (operational(code)) throw OperationalError(message, {}, code);
    throw DatabaseError(message, {}, code);
}

// Not for the result of sqlite3_step, whose normal answers SQLITE_ROW and SQLITE_DONE differ from
// SQLITE_OK and would be raised as errors.
void check(sqlite3* db, int code) {
    if (code != SQLITE_OK) raise(db, code);
}

// Stray semicolons and white space pass, but a comment after the closing semicolon does not: the
// tail " -- note" stops at the first dash and gives false.
bool only_blanks(const char* tail) {
    for (; *tail != '\0'; ++tail) {
        if (std::strchr(" \t\r\n;", *tail) == nullptr) return false;
    }
    return true;
}

// SQLite passes null for arguments that do not apply to an action, and a string_view must not be
// built from a null pointer. The views borrow SQLite's strings, so an authorizer that keeps one
// beyond its call must copy it.
std::string_view text_or_empty(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// Called by SQLite while it compiles a statement; `user` is the function object the connection
// holds in authorizer_. No exception may leave here, since it would unwind through SQLite's C
// frames.
int authorize(void* user, int code, const char* a, const char* b, const char* database, const char* trigger) {
    const auto& authorizer = *static_cast<const SqliteAuthorizer*>(user);
    const SqliteAction action{code, text_or_empty(a), text_or_empty(b), text_or_empty(database),
                              text_or_empty(trigger)};
    try {
        switch (authorizer(action)) {
            case SqliteVerdict::allow:
                return SQLITE_OK;
            case SqliteVerdict::ignore:
                return SQLITE_IGNORE;
            case SqliteVerdict::deny:
                return SQLITE_DENY;
        }
    } catch (...) {
        // An authorizer that fails denies: a failure must never widen access.
    }
    return SQLITE_DENY;
}

// The operating system's file layer, except that an existing write-ahead
// log is opened without the create flag. SQLite syncs the folder of a log
// it opened with that flag at the first commit through the handle, so that a
// new log's name is durable; the job store opens a connection per
// transaction, and with the flag every commit would sync the folder too,
// although the log was created (and its folder synced) long before. A log
// that vanishes between the check and the open is opened again as asked.
#ifndef _WIN32
constexpr const char* LOG_AWARE_VFS = "zav-unix-log";

// Set once in log_aware_vfs() before the layer is registered, so it is non-null whenever the open
// function below runs.
sqlite3_vfs* base_vfs = nullptr;

// Both opens are handed base_vfs, the layer the function belongs to, not the registered copy. If
// the open without the create flag fails for whatever reason, control falls through to the second
// one with the flags unchanged.
int open_existing_log_plainly(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr &&
        ::access(name, F_OK) == 0) {
        const int rc = base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
        if (rc == SQLITE_OK) return rc;
    }
    (void)vfs;
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

const char* log_aware_vfs() {
    // A function-local static registers the layer once per process, even when several threads open
    // their first connection together. A null result makes sqlite3_open_v2 use the default layer,
    // so a failed registration costs only the saved syncs.
    static const char* const registered = [] () -> const char* {
        base_vfs = sqlite3_vfs_find(nullptr);
        if (base_vfs == nullptr) return nullptr;
        // Static because SQLite keeps the pointer after registration. Copying the whole structure
        // keeps the base's file object size and its other functions, so files opened through the
        // copy are laid out as those functions expect.
        static sqlite3_vfs vfs = *base_vfs;
        vfs.zName = LOG_AWARE_VFS;
        vfs.pNext = nullptr;
        vfs.xOpen = open_existing_log_plainly;
        // The 0 leaves the default layer as it was; only connections that ask for this name get
        // the changed open.
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? LOG_AWARE_VFS : nullptr;
    }();
    return registered;
}
#else
const char* log_aware_vfs() { return nullptr; }
#endif

}  // namespace

// ---- SqliteStatement --------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The old statement is finalized before its pointer is replaced, or it would leak. Without the
// self-assignment test, the statement would be finalized and then its dangling pointer taken back.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy text and bytes, so `value` may end before
// the statement runs. A statement that has been stepped must be reset first, or SQLite refuses the
// binding as misuse.
void SqliteStatement::bind(int index, const Value& value) {
    struct Binder {
        sqlite3_stmt* s;
        int i;
        int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
        // SQLite has no boolean type, so a truth value is stored as 0 or 1 and column() reads it
        // back as an integer.
        int operator()(bool b) const { return sqlite3_bind_int64(s, i, b ? 1 : 0); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
        int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
        int operator()(const std::string& v) const {
            return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        int operator()(const Blob& v) const {
            // A null pointer would bind NULL; an empty blob stays a blob.
            if (v.empty()) return sqlite3_bind_zeroblob(s, i, 0);
            return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
        }
    };
    check(db_, std::visit(Binder{stmt_, index}, value.storage()));
}

// The count must match exactly, because SQLite would silently treat an unbound parameter as NULL.
// The vector counts from 0 and SQLite from 1, so params[0] goes to parameter 1.
void SqliteStatement::bind_all(const Params& params) {
    if (static_cast<int>(params.size()) != parameter_count()) {
        throw DatabaseError("Statement takes " + std::to_string(parameter_count()) + " parameters, " +
                            std::to_string(params.size()) + " given");
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + 1, params[i]);
}

// True means a row is ready for column(), false that the statement has finished; everything else
// throws.
bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

// Values are copied because SQLite's pointers last only until the next step, reset or finalize.
// The text pointer is fetched before the byte count, so that the count is that of the UTF-8 form;
// embedded zero bytes survive.
Value SqliteStatement::column(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt_, index));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
            return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
            return Value(size == 0 ? Blob{} : Blob(data, data + size));
        }
        default:
            return Value();
    }
}

// The code of sqlite3_reset is ignored because it repeats the failure of the last step, which
// step() has already thrown. A reset alone keeps the old bindings, so they are cleared separately.
void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ---- SqliteConnection -------------------------------------------------------

SqliteConnection::SqliteConnection(const std::filesystem::path& path, SqliteMode mode) {
    // NOMUTEX turns off SQLite's own locking of the handle, so a connection and its statements
    // must not be used by two threads at once. EXRESCODE makes calls return extended codes.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    switch (mode) {
        case SqliteMode::read_only:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case SqliteMode::read_write:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case SqliteMode::create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
    }
    const int rc = sqlite3_open_v2(path.string().c_str(), &db_, flags, log_aware_vfs());
    if (rc != SQLITE_OK) {
        // The handle exists even on failure and carries the message.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        // The destructor does not run when a constructor throws, so the handle is released here,
        // after its message has been copied.
        close();
        throw OperationalError(message, {}, rc);
    }
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), authorizer_(std::move(other.authorizer_)) {}

// The old handle is closed while its authorizer still exists. The new authorizer keeps its heap
// address when moved, so the pointer SQLite holds for it stays valid.
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        authorizer_ = std::move(other.authorizer_);
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() noexcept {
    // close_v2 defers the close until every statement is finalized, so a
    // statement outliving its connection cannot touch freed memory.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SqliteConnection::busy_timeout(std::chrono::milliseconds timeout) {
    check(db_, sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())));
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The text is copied so the tail test below sees a terminated string.
    const std::string text(sql);
    check(db_, sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size() + 1), 0, &stmt, &tail));
    // Ownership is taken before the tests below, so that a throw finalizes the statement. Blank or
    // comment-only text compiles without error to a null statement, and "SELECT 1; SELECT 2"
    // leaves " SELECT 2" as its tail; both are refused.
    SqliteStatement statement(db_, stmt);
    if (stmt == nullptr) throw DatabaseError("Empty statement");
    if (tail != nullptr && !only_blanks(tail)) throw DatabaseError("Only one statement may be prepared at a time");
    return statement;
}

Result SqliteConnection::execute(std::string_view sql, const Params& params) {
    SqliteStatement statement = prepare(sql);
    statement.bind_all(params);
    // One list of names is shared by all rows instead of being copied into each.
    auto columns = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < statement.column_count(); ++i) columns->push_back(statement.column_name(i));
    std::vector<Row> rows;
    while (statement.step()) {
        std::vector<Value> values;
        values.reserve(columns->size());
        for (int i = 0; i < statement.column_count(); ++i) values.push_back(statement.column(i));
        rows.emplace_back(columns, std::move(values));
    }
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, so after a plain
    // SELECT it would report an earlier statement's rows.
    const std::int64_t affected = statement.read_only() ? 0 : sqlite3_changes64(db_);
    return Result(std::move(rows), affected);
}

// Stops at the first failing statement; those before it stay in effect unless the script opened a
// transaction. Rows are discarded.
void SqliteConnection::execute_script(std::string_view sql) {
    char* error = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        if (operational(rc)) throw OperationalError(message, {}, rc);
        throw DatabaseError(message, {}, rc);
    }
}

// Returns the previous limit; a negative value only reads it.
int SqliteConnection::limit(int id, int value) { return sqlite3_limit(db_, id, value); }

void SqliteConnection::set_authorizer(SqliteAuthorizer authorizer) {
    if (!authorizer) {
        check(db_, sqlite3_set_authorizer(db_, nullptr, nullptr));
        authorizer_.reset();
        return;
    }
    // The new function is registered before the old one is freed, so SQLite never holds a dangling
    // pointer, and a failed registration leaves the old one in force.
    auto held = std::make_unique<SqliteAuthorizer>(std::move(authorizer));
    check(db_, sqlite3_set_authorizer(db_, authorize, held.get()));
    authorizer_ = std::move(held);
}

Blob SqliteConnection::serialize(const std::string& schema) const {
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(db_, schema.c_str(), &size, 0);
    // A null image counts as an empty database only when the size is zero as well.
    if (data == nullptr) {
        if (size == 0) return {};
        throw DatabaseError("Could not serialize database " + schema);
    }
    Blob image(data, data + size);
    sqlite3_free(data);
    return image;
}

void SqliteConnection::deserialize(const Blob& image, bool read_only) {
    const auto size = static_cast<sqlite3_int64>(image.size());
    // SQLite takes over this buffer and may resize it, so it must come from SQLite's allocator. An
    // empty image still asks for one byte, since a request for zero returns null and would look
    // like lack of memory.
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.empty() ? 1 : image.size()));
    if (buffer == nullptr) throw std::bad_alloc();
    if (!image.empty()) std::memcpy(buffer, image.data(), image.size());
    unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE;
    flags |= read_only ? SQLITE_DESERIALIZE_READONLY : SQLITE_DESERIALIZE_RESIZEABLE;
    // On failure SQLite frees the buffer itself (FREEONCLOSE).
    check(db_, sqlite3_deserialize(db_, "main", buffer, size, size, flags));
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- SqliteWriteTransaction -------------------------------------------------

SqliteWriteTransaction::SqliteWriteTransaction(SqliteConnection& conn) : conn_(conn) {
    // IMMEDIATE takes the write lock now, so contention with another writer shows here and not
    // halfway through the work. If this throws, no transaction is open and the destructor does not
    // run.
    conn_.execute("BEGIN IMMEDIATE");
    open_ = true;
}

SqliteWriteTransaction::~SqliteWriteTransaction() { rollback(); }

void SqliteWriteTransaction::commit() {
    if (!open_) throw DatabaseError("Transaction is not open");
    // A failed COMMIT (busy readers past the timeout) leaves the transaction
    // open; the destructor then rolls it back.
    conn_.execute("COMMIT");
    open_ = false;
}

// SQLite may have ended the transaction itself, for instance after a full disk, and a ROLLBACK
// would then fail, hence the test. The raw call is used because execute() can throw, which a
// noexcept function run from the destructor must not.
void SqliteWriteTransaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    if (conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace zav_worker::db
