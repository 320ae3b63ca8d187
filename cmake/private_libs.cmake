# The engine's own OpenSSL and libpq: the static archives Debian ships
# (libssl-dev, libpq-dev, postgresql-server-dev-15) linked into every binary
# that uses them, the module, the C++ tests, the fuzz targets and the
# benchmarks alike. In the module their symbols are hidden
# (--exclude-libs,ALL), so the host's OpenSSL (its hash and TLS modules, the
# `cryptography` package, a PostgreSQL driver) and the engine's never share a
# lock, a table or an exit-time clean-up. GSSAPI and LDAP, which libpq calls,
# stay the system's shared libraries (neither uses OpenSSL). SQLite stays
# shared as well: two copies of it in one process break its POSIX locks on a
# file both open.
#
# Defines OrvanPrivate::Crypto (libcrypto) and OrvanPrivate::Libpq (libpq with
# its TLS and SCRAM, libpgcommon, libpgport, libssl, libcrypto).

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PostgreSQL REQUIRED)
find_package(Threads REQUIRED)
find_program(ORVAN_PG_CONFIG pg_config REQUIRED)
execute_process(COMMAND ${ORVAN_PG_CONFIG} --libdir OUTPUT_VARIABLE _pg_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${ORVAN_PG_CONFIG} --pkglibdir OUTPUT_VARIABLE _pg_pkglibdir OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_ssl_libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)

function(_orvan_static_archive var file dir package)
  find_file(${var} ${file} PATHS ${dir} NO_DEFAULT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "${file} not found in ${dir}: install ${package} (scripts/install-deps.sh does)")
  endif()
endfunction()
_orvan_static_archive(ORVAN_LIBCRYPTO_A libcrypto.a "${_ssl_libdir}" libssl-dev)
_orvan_static_archive(ORVAN_LIBSSL_A libssl.a "${_ssl_libdir}" libssl-dev)
_orvan_static_archive(ORVAN_LIBPQ_A libpq.a "${_pg_libdir}" libpq-dev)
_orvan_static_archive(ORVAN_LIBPGCOMMON_A libpgcommon_shlib.a "${_pg_pkglibdir}" postgresql-server-dev-15)
_orvan_static_archive(ORVAN_LIBPGPORT_A libpgport_shlib.a "${_pg_pkglibdir}" postgresql-server-dev-15)

add_library(OrvanPrivate::Crypto STATIC IMPORTED)
set_target_properties(OrvanPrivate::Crypto PROPERTIES
  IMPORTED_LOCATION "${ORVAN_LIBCRYPTO_A}"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

add_library(OrvanPrivate::Ssl STATIC IMPORTED)
set_target_properties(OrvanPrivate::Ssl PROPERTIES
  IMPORTED_LOCATION "${ORVAN_LIBSSL_A}"
  INTERFACE_LINK_LIBRARIES OrvanPrivate::Crypto)

add_library(OrvanPrivate::Pgport STATIC IMPORTED)
set_target_properties(OrvanPrivate::Pgport PROPERTIES
  IMPORTED_LOCATION "${ORVAN_LIBPGPORT_A}"
  INTERFACE_LINK_LIBRARIES OrvanPrivate::Ssl)

add_library(OrvanPrivate::Pgcommon STATIC IMPORTED)
set_target_properties(OrvanPrivate::Pgcommon PROPERTIES
  IMPORTED_LOCATION "${ORVAN_LIBPGCOMMON_A}"
  INTERFACE_LINK_LIBRARIES "OrvanPrivate::Pgport;OrvanPrivate::Ssl")

# libpq's shared dependencies, by their run-time names when no development
# link is installed (libpq-dev does not need one).
find_library(ORVAN_GSSAPI_LIB NAMES gssapi_krb5 libgssapi_krb5.so.2 REQUIRED)
find_library(ORVAN_LDAP_LIB NAMES ldap libldap-2.5.so.0 REQUIRED)
add_library(OrvanPrivate::Libpq STATIC IMPORTED)
set_target_properties(OrvanPrivate::Libpq PROPERTIES
  IMPORTED_LOCATION "${ORVAN_LIBPQ_A}"
  INTERFACE_INCLUDE_DIRECTORIES "${PostgreSQL_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "OrvanPrivate::Pgcommon;OrvanPrivate::Pgport;OrvanPrivate::Ssl;${ORVAN_GSSAPI_LIB};${ORVAN_LDAP_LIB};m")
