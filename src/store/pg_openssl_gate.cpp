// libpq's work under the fork gate of the engine's OpenSSL.
//
// libpq runs on the engine's own copy of OpenSSL (TLS, SCRAM, random
// bytes), and has process-wide state of its own (its TLS set-up lock). A
// fork must not find a thread inside either: the child's first connect would
// wait for ever on a lock that thread held. Every libpq call that can reach
// them is therefore made inside OpensslWork: the linker sends each of the
// calls listed below (--wrap, options derived from this file by
// src/store/component.cmake) to a function here that holds the gate around
// the real one.
//
// libpq waits for the server in poll(), and for a name lookup in
// getaddrinfo(), holding none of that state: there the gate is let go
// (OpensslPause), so a fork never waits for a reply, a row lock another
// session holds, or a slow resolver. libpq keeps its sockets non-blocking
// and waits nowhere else, except inside GSSAPI's own calls (a Kerberos
// server's reply), which only a GSSAPI login or encryption makes.
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>

#include <type_traits>

#include "crypto/openssl_context.hpp"

// The C library's declarations carry attributes (access hints) that a
// template argument drops; the types compared are the same.
#pragma GCC diagnostic ignored "-Wignored-attributes"

// Defines __wrap_<name>, which runs __real_<name> (the function itself)
// inside OpensslWork; the declaration is checked against libpq's own.
#define ORVAN_UNDER_OPENSSL_GATE(ret, name, params, args)                        \
    extern "C" ret __real_##name params;                                          \
    extern "C" ret __wrap_##name params {                                         \
        orvan::crypto::OpensslWork work;                                          \
        return __real_##name args;                                                \
    }                                                                             \
    static_assert(std::is_same_v<decltype(&__wrap_##name), decltype(&name)>);

// Defines __wrap_<name>, which lets the gate go while __real_<name> waits.
#define ORVAN_OFF_OPENSSL_GATE(ret, name, params, args)                          \
    extern "C" ret __real_##name params;                                          \
    extern "C" ret __wrap_##name params {                                         \
        orvan::crypto::OpensslPause pause;                                        \
        return __real_##name args;                                                \
    }                                                                             \
    static_assert(std::is_same_v<decltype(&__wrap_##name), decltype(&name)>);

// Keeps this file in every link that wraps the calls (component.cmake asks
// for this symbol), whichever of them the binary makes.
extern "C" const char orvan_libpq_openssl_gate = 0;

// Connecting, resetting and closing (TLS handshake, SCRAM, TLS close).
ORVAN_UNDER_OPENSSL_GATE(PGconn*, PQconnectStart, (const char* conninfo), (conninfo))
ORVAN_UNDER_OPENSSL_GATE(PGconn*, PQconnectStartParams, (const char* const* k, const char* const* v, int expand),
                         (k, v, expand))
ORVAN_UNDER_OPENSSL_GATE(PostgresPollingStatusType, PQconnectPoll, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(PGconn*, PQconnectdb, (const char* conninfo), (conninfo))
ORVAN_UNDER_OPENSSL_GATE(PGconn*, PQconnectdbParams, (const char* const* k, const char* const* v, int expand),
                         (k, v, expand))
ORVAN_UNDER_OPENSSL_GATE(PGconn*, PQsetdbLogin,
                         (const char* host, const char* port, const char* options, const char* tty, const char* db,
                          const char* login, const char* pwd),
                         (host, port, options, tty, db, login, pwd))
ORVAN_UNDER_OPENSSL_GATE(void, PQfinish, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(int, PQresetStart, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(PostgresPollingStatusType, PQresetPoll, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(void, PQreset, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(PGPing, PQping, (const char* conninfo), (conninfo))
ORVAN_UNDER_OPENSSL_GATE(PGPing, PQpingParams, (const char* const* k, const char* const* v, int expand),
                         (k, v, expand))

// Queries and results (TLS reads and writes).
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQexec, (PGconn* c, const char* q), (c, q))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQexecParams,
                         (PGconn* c, const char* q, int n, const Oid* types, const char* const* values,
                          const int* lengths, const int* formats, int result_format),
                         (c, q, n, types, values, lengths, formats, result_format))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQprepare, (PGconn* c, const char* name, const char* q, int n, const Oid* types),
                         (c, name, q, n, types))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQexecPrepared,
                         (PGconn* c, const char* name, int n, const char* const* values, const int* lengths,
                          const int* formats, int result_format),
                         (c, name, n, values, lengths, formats, result_format))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendQuery, (PGconn* c, const char* q), (c, q))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendQueryParams,
                         (PGconn* c, const char* q, int n, const Oid* types, const char* const* values,
                          const int* lengths, const int* formats, int result_format),
                         (c, q, n, types, values, lengths, formats, result_format))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendPrepare, (PGconn* c, const char* name, const char* q, int n, const Oid* types),
                         (c, name, q, n, types))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendQueryPrepared,
                         (PGconn* c, const char* name, int n, const char* const* values, const int* lengths,
                          const int* formats, int result_format),
                         (c, name, n, values, lengths, formats, result_format))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQgetResult, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(int, PQconsumeInput, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(int, PQflush, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(int, PQpipelineSync, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendFlushRequest, (PGconn* c), (c))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQfn,
                         (PGconn* c, int fnid, int* result_buf, int* result_len, int result_is_int,
                          const PQArgBlock* args, int nargs),
                         (c, fnid, result_buf, result_len, result_is_int, args, nargs))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQdescribePrepared, (PGconn* c, const char* name), (c, name))
ORVAN_UNDER_OPENSSL_GATE(PGresult*, PQdescribePortal, (PGconn* c, const char* name), (c, name))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendDescribePrepared, (PGconn* c, const char* name), (c, name))
ORVAN_UNDER_OPENSSL_GATE(int, PQsendDescribePortal, (PGconn* c, const char* name), (c, name))
ORVAN_UNDER_OPENSSL_GATE(int, PQsetClientEncoding, (PGconn* c, const char* encoding), (c, encoding))

// COPY.
ORVAN_UNDER_OPENSSL_GATE(int, PQputCopyData, (PGconn* c, const char* buffer, int n), (c, buffer, n))
ORVAN_UNDER_OPENSSL_GATE(int, PQputCopyEnd, (PGconn* c, const char* error), (c, error))
ORVAN_UNDER_OPENSSL_GATE(int, PQgetCopyData, (PGconn* c, char** buffer, int async), (c, buffer, async))
ORVAN_UNDER_OPENSSL_GATE(int, PQgetline, (PGconn* c, char* s, int n), (c, s, n))
ORVAN_UNDER_OPENSSL_GATE(int, PQputline, (PGconn* c, const char* s), (c, s))
ORVAN_UNDER_OPENSSL_GATE(int, PQgetlineAsync, (PGconn* c, char* buffer, int n), (c, buffer, n))
ORVAN_UNDER_OPENSSL_GATE(int, PQputnbytes, (PGconn* c, const char* buffer, int n), (c, buffer, n))
ORVAN_UNDER_OPENSSL_GATE(int, PQendcopy, (PGconn* c), (c))

// Password hashing (MD5, SCRAM) and the TLS session's attributes.
ORVAN_UNDER_OPENSSL_GATE(char*, PQencryptPassword, (const char* password, const char* user), (password, user))
ORVAN_UNDER_OPENSSL_GATE(char*, PQencryptPasswordConn,
                         (PGconn* c, const char* password, const char* user, const char* algorithm),
                         (c, password, user, algorithm))
ORVAN_UNDER_OPENSSL_GATE(const char*, PQsslAttribute, (PGconn* c, const char* name), (c, name))

// Where libpq waits.
ORVAN_OFF_OPENSSL_GATE(int, poll, (pollfd* fds, nfds_t n, int timeout), (fds, n, timeout))
ORVAN_OFF_OPENSSL_GATE(int, getaddrinfo,
                       (const char* node, const char* service, const addrinfo* hints, addrinfo** res),
                       (node, service, hints, res))
