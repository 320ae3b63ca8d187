// What libpq finds in the environment while it makes one of the engine's
// connections.
//
// libpq reads its environment variables (PGHOST, PGPORT, PGDATABASE,
// PGUSER, PGSERVICE, PGOPTIONS, PGDATESTYLE, ...) for every option a
// connection is made without, at every connection. The engine settles its
// connections' options once, when a store is opened (parse_pg_dsn), and
// makes every later connection with exactly those: what the host sets in
// its environment afterwards, for a tool of its own, must not reach them.
// The linker sends every call of getenv to the function here (--wrap,
// src/store/component.cmake), which, on a thread inside
// PgEnvironmentHidden, finds libpq's variables unset. PGLOCALEDIR, where
// libpq finds its message translations, is left alone.
#include <cstdlib>
#include <cstring>

#include "store/pg.hpp"

namespace {
thread_local int tls_hidden = 0;
}  // namespace

extern "C" char* __real_getenv(const char* name);
extern "C" char* __wrap_getenv(const char* name) {
    if (tls_hidden > 0 && name && name[0] == 'P' && name[1] == 'G' && std::strcmp(name, "PGLOCALEDIR") != 0)
        return nullptr;
    return __real_getenv(name);
}

// Keeps this file in every link that wraps getenv (component.cmake asks
// for this symbol).
extern "C" const char orvan_libpq_environment_gate = 0;

namespace orvan::store {

PgEnvironmentHidden::PgEnvironmentHidden() noexcept { ++tls_hidden; }
PgEnvironmentHidden::~PgEnvironmentHidden() { --tls_hidden; }

}  // namespace orvan::store
