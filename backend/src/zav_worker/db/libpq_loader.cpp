// libpq, opened on first use.
//
// Only the PostgreSQL stores talk to libpq, yet linked as usual it would be
// mapped into every process this program starts: with the security
// libraries it brings along (Kerberos, LDAP, SASL, GnuTLS, p11-kit ...) about
// twenty shared objects, their relocations and constructors, some 40 ms of
// processor time on each start of the service, the worker and every
// short-lived computation child, none of which but the PostgreSQL users need
// it. So the program is not linked against libpq; this file defines libpq's
// functions (every function its header declares, so that new callers need no
// change here) as forwarders that open libpq.so.5 the first time any of them
// is called and then call the library's own function.
//
// The header is included, so the compiler checks each forwarder against the
// library's declaration. A library or function that cannot be found fails
// the call with OperationalError (a PostgreSQL connection failure without a
// SQL state), which callers already treat as an unreachable database.
#include <dlfcn.h>

#include <libpq-fe.h>

#include <string>

#include "zav_worker/db/value.h"

namespace zav_worker::db {

namespace {

constexpr const char* LIBPQ_SONAME = "libpq.so.5";

void* libpq() {
    static void* const handle = ::dlopen(LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw OperationalError(std::string("PostgreSQL client library unavailable: ") + LIBPQ_SONAME);
    }
    return handle;
}

void* libpq_function(const char* name) {
    void* function = ::dlsym(libpq(), name);
    if (function == nullptr) throw OperationalError(std::string("PostgreSQL client function unavailable: ") + name);
    return function;
}

}  // namespace

}  // namespace zav_worker::db

// One forwarder: the function is looked up once, on its first call.
#define ZAV_LIBPQ(result, name, parameters, arguments)                                                     \
    extern "C" result name parameters {                                                                     \
        static const auto function = reinterpret_cast<decltype(&::name)>(zav_worker::db::libpq_function(#name)); \
        return function arguments;                                                                          \
    }

ZAV_LIBPQ(PGconn *, PQconnectStart, (const char *conninfo), (conninfo))
ZAV_LIBPQ(PGconn *, PQconnectStartParams, (const char *const *keywords, const char *const *values, int expand_dbname), (keywords, values, expand_dbname))
ZAV_LIBPQ(PostgresPollingStatusType, PQconnectPoll, (PGconn *conn), (conn))
ZAV_LIBPQ(PGconn *, PQconnectdb, (const char *conninfo), (conninfo))
ZAV_LIBPQ(PGconn *, PQconnectdbParams, (const char *const *keywords, const char *const *values, int expand_dbname), (keywords, values, expand_dbname))
ZAV_LIBPQ(PGconn *, PQsetdbLogin, (const char *pghost, const char *pgport, const char *pgoptions, const char *pgtty, const char *dbName, const char *login, const char *pwd), (pghost, pgport, pgoptions, pgtty, dbName, login, pwd))
ZAV_LIBPQ(void, PQfinish, (PGconn *conn), (conn))
ZAV_LIBPQ(PQconninfoOption *, PQconndefaults, (void), ())
ZAV_LIBPQ(PQconninfoOption *, PQconninfoParse, (const char *conninfo, char **errmsg), (conninfo, errmsg))
ZAV_LIBPQ(PQconninfoOption *, PQconninfo, (PGconn *conn), (conn))
ZAV_LIBPQ(void, PQconninfoFree, (PQconninfoOption *connOptions), (connOptions))
ZAV_LIBPQ(int, PQresetStart, (PGconn *conn), (conn))
ZAV_LIBPQ(PostgresPollingStatusType, PQresetPoll, (PGconn *conn), (conn))
ZAV_LIBPQ(void, PQreset, (PGconn *conn), (conn))
ZAV_LIBPQ(PGcancel *, PQgetCancel, (PGconn *conn), (conn))
ZAV_LIBPQ(void, PQfreeCancel, (PGcancel *cancel), (cancel))
ZAV_LIBPQ(int, PQcancel, (PGcancel *cancel, char *errbuf, int errbufsize), (cancel, errbuf, errbufsize))
ZAV_LIBPQ(int, PQrequestCancel, (PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQdb, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQuser, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQpass, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQhost, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQhostaddr, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQport, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQtty, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQoptions, (const PGconn *conn), (conn))
ZAV_LIBPQ(ConnStatusType, PQstatus, (const PGconn *conn), (conn))
ZAV_LIBPQ(PGTransactionStatusType, PQtransactionStatus, (const PGconn *conn), (conn))
ZAV_LIBPQ(const char *, PQparameterStatus, (const PGconn *conn, const char *paramName), (conn, paramName))
ZAV_LIBPQ(int, PQprotocolVersion, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQserverVersion, (const PGconn *conn), (conn))
ZAV_LIBPQ(char *, PQerrorMessage, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQsocket, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQbackendPID, (const PGconn *conn), (conn))
ZAV_LIBPQ(PGpipelineStatus, PQpipelineStatus, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQconnectionNeedsPassword, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQconnectionUsedPassword, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQclientEncoding, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQsetClientEncoding, (PGconn *conn, const char *encoding), (conn, encoding))
ZAV_LIBPQ(int, PQsslInUse, (PGconn *conn), (conn))
ZAV_LIBPQ(void *, PQsslStruct, (PGconn *conn, const char *struct_name), (conn, struct_name))
ZAV_LIBPQ(const char *, PQsslAttribute, (PGconn *conn, const char *attribute_name), (conn, attribute_name))
ZAV_LIBPQ(const char *const *, PQsslAttributeNames, (PGconn *conn), (conn))
ZAV_LIBPQ(void *, PQgetssl, (PGconn *conn), (conn))
ZAV_LIBPQ(void, PQinitSSL, (int do_init), (do_init))
ZAV_LIBPQ(void, PQinitOpenSSL, (int do_ssl, int do_crypto), (do_ssl, do_crypto))
ZAV_LIBPQ(int, PQgssEncInUse, (PGconn *conn), (conn))
ZAV_LIBPQ(void *, PQgetgssctx, (PGconn *conn), (conn))
ZAV_LIBPQ(PGVerbosity, PQsetErrorVerbosity, (PGconn *conn, PGVerbosity verbosity), (conn, verbosity))
ZAV_LIBPQ(PGContextVisibility, PQsetErrorContextVisibility, (PGconn *conn, PGContextVisibility show_context), (conn, show_context))
ZAV_LIBPQ(PQnoticeReceiver, PQsetNoticeReceiver, (PGconn *conn, PQnoticeReceiver proc, void *arg), (conn, proc, arg))
ZAV_LIBPQ(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn *conn, PQnoticeProcessor proc, void *arg), (conn, proc, arg))
ZAV_LIBPQ(pgthreadlock_t, PQregisterThreadLock, (pgthreadlock_t newhandler), (newhandler))
ZAV_LIBPQ(void, PQtrace, (PGconn *conn, FILE *debug_port), (conn, debug_port))
ZAV_LIBPQ(void, PQuntrace, (PGconn *conn), (conn))
ZAV_LIBPQ(void, PQsetTraceFlags, (PGconn *conn, int flags), (conn, flags))
ZAV_LIBPQ(PGresult *, PQexec, (PGconn *conn, const char *query), (conn, query))
ZAV_LIBPQ(PGresult *, PQexecParams, (PGconn *conn, const char *command, int nParams, const Oid *paramTypes, const char *const *paramValues, const int *paramLengths, const int *paramFormats, int resultFormat), (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
ZAV_LIBPQ(PGresult *, PQprepare, (PGconn *conn, const char *stmtName, const char *query, int nParams, const Oid *paramTypes), (conn, stmtName, query, nParams, paramTypes))
ZAV_LIBPQ(PGresult *, PQexecPrepared, (PGconn *conn, const char *stmtName, int nParams, const char *const *paramValues, const int *paramLengths, const int *paramFormats, int resultFormat), (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
ZAV_LIBPQ(int, PQsendQuery, (PGconn *conn, const char *query), (conn, query))
ZAV_LIBPQ(int, PQsendQueryParams, (PGconn *conn, const char *command, int nParams, const Oid *paramTypes, const char *const *paramValues, const int *paramLengths, const int *paramFormats, int resultFormat), (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
ZAV_LIBPQ(int, PQsendPrepare, (PGconn *conn, const char *stmtName, const char *query, int nParams, const Oid *paramTypes), (conn, stmtName, query, nParams, paramTypes))
ZAV_LIBPQ(int, PQsendQueryPrepared, (PGconn *conn, const char *stmtName, int nParams, const char *const *paramValues, const int *paramLengths, const int *paramFormats, int resultFormat), (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
ZAV_LIBPQ(int, PQsetSingleRowMode, (PGconn *conn), (conn))
ZAV_LIBPQ(PGresult *, PQgetResult, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQisBusy, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQconsumeInput, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQenterPipelineMode, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQexitPipelineMode, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQpipelineSync, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQsendFlushRequest, (PGconn *conn), (conn))
ZAV_LIBPQ(PGnotify *, PQnotifies, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQputCopyData, (PGconn *conn, const char *buffer, int nbytes), (conn, buffer, nbytes))
ZAV_LIBPQ(int, PQputCopyEnd, (PGconn *conn, const char *errormsg), (conn, errormsg))
ZAV_LIBPQ(int, PQgetCopyData, (PGconn *conn, char **buffer, int async), (conn, buffer, async))
ZAV_LIBPQ(int, PQgetline, (PGconn *conn, char *string, int length), (conn, string, length))
ZAV_LIBPQ(int, PQputline, (PGconn *conn, const char *string), (conn, string))
ZAV_LIBPQ(int, PQgetlineAsync, (PGconn *conn, char *buffer, int bufsize), (conn, buffer, bufsize))
ZAV_LIBPQ(int, PQputnbytes, (PGconn *conn, const char *buffer, int nbytes), (conn, buffer, nbytes))
ZAV_LIBPQ(int, PQendcopy, (PGconn *conn), (conn))
ZAV_LIBPQ(int, PQsetnonblocking, (PGconn *conn, int arg), (conn, arg))
ZAV_LIBPQ(int, PQisnonblocking, (const PGconn *conn), (conn))
ZAV_LIBPQ(int, PQisthreadsafe, (void), ())
ZAV_LIBPQ(PGPing, PQping, (const char *conninfo), (conninfo))
ZAV_LIBPQ(PGPing, PQpingParams, (const char *const *keywords, const char *const *values, int expand_dbname), (keywords, values, expand_dbname))
ZAV_LIBPQ(int, PQflush, (PGconn *conn), (conn))
ZAV_LIBPQ(PGresult *, PQfn, (PGconn *conn, int fnid, int *result_buf, int *result_len, int result_is_int, const PQArgBlock *args, int nargs), (conn, fnid, result_buf, result_len, result_is_int, args, nargs))
ZAV_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult *res), (res))
ZAV_LIBPQ(char *, PQresStatus, (ExecStatusType status), (status))
ZAV_LIBPQ(char *, PQresultErrorMessage, (const PGresult *res), (res))
ZAV_LIBPQ(char *, PQresultVerboseErrorMessage, (const PGresult *res, PGVerbosity verbosity, PGContextVisibility show_context), (res, verbosity, show_context))
ZAV_LIBPQ(char *, PQresultErrorField, (const PGresult *res, int fieldcode), (res, fieldcode))
ZAV_LIBPQ(int, PQntuples, (const PGresult *res), (res))
ZAV_LIBPQ(int, PQnfields, (const PGresult *res), (res))
ZAV_LIBPQ(int, PQbinaryTuples, (const PGresult *res), (res))
ZAV_LIBPQ(char *, PQfname, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(int, PQfnumber, (const PGresult *res, const char *field_name), (res, field_name))
ZAV_LIBPQ(Oid, PQftable, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(int, PQftablecol, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(int, PQfformat, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(Oid, PQftype, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(int, PQfsize, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(int, PQfmod, (const PGresult *res, int field_num), (res, field_num))
ZAV_LIBPQ(char *, PQcmdStatus, (PGresult *res), (res))
ZAV_LIBPQ(char *, PQoidStatus, (const PGresult *res), (res))
ZAV_LIBPQ(Oid, PQoidValue, (const PGresult *res), (res))
ZAV_LIBPQ(char *, PQcmdTuples, (PGresult *res), (res))
ZAV_LIBPQ(char *, PQgetvalue, (const PGresult *res, int tup_num, int field_num), (res, tup_num, field_num))
ZAV_LIBPQ(int, PQgetlength, (const PGresult *res, int tup_num, int field_num), (res, tup_num, field_num))
ZAV_LIBPQ(int, PQgetisnull, (const PGresult *res, int tup_num, int field_num), (res, tup_num, field_num))
ZAV_LIBPQ(int, PQnparams, (const PGresult *res), (res))
ZAV_LIBPQ(Oid, PQparamtype, (const PGresult *res, int param_num), (res, param_num))
ZAV_LIBPQ(PGresult *, PQdescribePrepared, (PGconn *conn, const char *stmt), (conn, stmt))
ZAV_LIBPQ(PGresult *, PQdescribePortal, (PGconn *conn, const char *portal), (conn, portal))
ZAV_LIBPQ(int, PQsendDescribePrepared, (PGconn *conn, const char *stmt), (conn, stmt))
ZAV_LIBPQ(int, PQsendDescribePortal, (PGconn *conn, const char *portal), (conn, portal))
ZAV_LIBPQ(void, PQclear, (PGresult *res), (res))
ZAV_LIBPQ(void, PQfreemem, (void *ptr), (ptr))
ZAV_LIBPQ(PGresult *, PQmakeEmptyPGresult, (PGconn *conn, ExecStatusType status), (conn, status))
ZAV_LIBPQ(PGresult *, PQcopyResult, (const PGresult *src, int flags), (src, flags))
ZAV_LIBPQ(int, PQsetResultAttrs, (PGresult *res, int numAttributes, PGresAttDesc *attDescs), (res, numAttributes, attDescs))
ZAV_LIBPQ(void *, PQresultAlloc, (PGresult *res, size_t nBytes), (res, nBytes))
ZAV_LIBPQ(size_t, PQresultMemorySize, (const PGresult *res), (res))
ZAV_LIBPQ(int, PQsetvalue, (PGresult *res, int tup_num, int field_num, char *value, int len), (res, tup_num, field_num, value, len))
ZAV_LIBPQ(size_t, PQescapeStringConn, (PGconn *conn, char *to, const char *from, size_t length, int *error), (conn, to, from, length, error))
ZAV_LIBPQ(char *, PQescapeLiteral, (PGconn *conn, const char *str, size_t len), (conn, str, len))
ZAV_LIBPQ(char *, PQescapeIdentifier, (PGconn *conn, const char *str, size_t len), (conn, str, len))
ZAV_LIBPQ(unsigned char *, PQescapeByteaConn, (PGconn *conn, const unsigned char *from, size_t from_length, size_t *to_length), (conn, from, from_length, to_length))
ZAV_LIBPQ(unsigned char *, PQunescapeBytea, (const unsigned char *strtext, size_t *retbuflen), (strtext, retbuflen))
ZAV_LIBPQ(size_t, PQescapeString, (char *to, const char *from, size_t length), (to, from, length))
ZAV_LIBPQ(unsigned char *, PQescapeBytea, (const unsigned char *from, size_t from_length, size_t *to_length), (from, from_length, to_length))
ZAV_LIBPQ(void, PQprint, (FILE *fout, const PGresult *res, const PQprintOpt *ps), (fout, res, ps))
ZAV_LIBPQ(void, PQdisplayTuples, (const PGresult *res, FILE *fp, int fillAlign, const char *fieldSep, int printHeader, int quiet), (res, fp, fillAlign, fieldSep, printHeader, quiet))
ZAV_LIBPQ(void, PQprintTuples, (const PGresult *res, FILE *fout, int PrintAttNames, int TerseOutput, int colWidth), (res, fout, PrintAttNames, TerseOutput, colWidth))
ZAV_LIBPQ(int, lo_open, (PGconn *conn, Oid lobjId, int mode), (conn, lobjId, mode))
ZAV_LIBPQ(int, lo_close, (PGconn *conn, int fd), (conn, fd))
ZAV_LIBPQ(int, lo_read, (PGconn *conn, int fd, char *buf, size_t len), (conn, fd, buf, len))
ZAV_LIBPQ(int, lo_write, (PGconn *conn, int fd, const char *buf, size_t len), (conn, fd, buf, len))
ZAV_LIBPQ(int, lo_lseek, (PGconn *conn, int fd, int offset, int whence), (conn, fd, offset, whence))
ZAV_LIBPQ(pg_int64, lo_lseek64, (PGconn *conn, int fd, pg_int64 offset, int whence), (conn, fd, offset, whence))
ZAV_LIBPQ(Oid, lo_creat, (PGconn *conn, int mode), (conn, mode))
ZAV_LIBPQ(Oid, lo_create, (PGconn *conn, Oid lobjId), (conn, lobjId))
ZAV_LIBPQ(int, lo_tell, (PGconn *conn, int fd), (conn, fd))
ZAV_LIBPQ(pg_int64, lo_tell64, (PGconn *conn, int fd), (conn, fd))
ZAV_LIBPQ(int, lo_truncate, (PGconn *conn, int fd, size_t len), (conn, fd, len))
ZAV_LIBPQ(int, lo_truncate64, (PGconn *conn, int fd, pg_int64 len), (conn, fd, len))
ZAV_LIBPQ(int, lo_unlink, (PGconn *conn, Oid lobjId), (conn, lobjId))
ZAV_LIBPQ(Oid, lo_import, (PGconn *conn, const char *filename), (conn, filename))
ZAV_LIBPQ(Oid, lo_import_with_oid, (PGconn *conn, const char *filename, Oid lobjId), (conn, filename, lobjId))
ZAV_LIBPQ(int, lo_export, (PGconn *conn, Oid lobjId, const char *filename), (conn, lobjId, filename))
ZAV_LIBPQ(int, PQlibVersion, (void), ())
ZAV_LIBPQ(int, PQmblen, (const char *s, int encoding), (s, encoding))
ZAV_LIBPQ(int, PQmblenBounded, (const char *s, int encoding), (s, encoding))
ZAV_LIBPQ(int, PQdsplen, (const char *s, int encoding), (s, encoding))
ZAV_LIBPQ(int, PQenv2encoding, (void), ())
ZAV_LIBPQ(char *, PQencryptPassword, (const char *passwd, const char *user), (passwd, user))
ZAV_LIBPQ(char *, PQencryptPasswordConn, (PGconn *conn, const char *passwd, const char *user, const char *algorithm), (conn, passwd, user, algorithm))
ZAV_LIBPQ(int, pg_char_to_encoding, (const char *name), (name))
ZAV_LIBPQ(const char *, pg_encoding_to_char, (int encoding), (encoding))
ZAV_LIBPQ(int, pg_valid_server_encoding_id, (int encoding), (encoding))
ZAV_LIBPQ(PQsslKeyPassHook_OpenSSL_type, PQgetSSLKeyPassHook_OpenSSL, (void), ())
ZAV_LIBPQ(void, PQsetSSLKeyPassHook_OpenSSL, (PQsslKeyPassHook_OpenSSL_type hook), (hook))
ZAV_LIBPQ(int, PQdefaultSSLKeyPassHook_OpenSSL, (char *buf, int size, PGconn *conn), (buf, size, conn))

#undef ZAV_LIBPQ
