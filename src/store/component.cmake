# Store core: the PostgreSQL backend (pg_connect: settling and connecting;
# pg_statements: results, parameters and the binder; pg_pool: the pool and
# the store handle; pg_open: opening a store, its migration session and
# waits), the SQLite connection, typed column reads, and the schema migration
# runner with the embedded migration scripts.
include(${CMAKE_SOURCE_DIR}/cmake/embed_migrations.cmake)
file(GLOB ORVAN_STORE_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/store/*.cpp)
add_library(orvan_store STATIC ${ORVAN_STORE_SRCS})
orvan_embed_migrations(orvan_store)
target_include_directories(orvan_store PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
# Newer CMake names the SQLite target SQLite3::SQLite3 and deprecates the old name.
if(TARGET SQLite3::SQLite3)
  set(_orvan_sqlite_target SQLite3::SQLite3)
else()
  set(_orvan_sqlite_target SQLite::SQLite3)
endif()
target_link_libraries(orvan_store PUBLIC orvan_core orvan_crypto OrvanPrivate::Libpq ${_orvan_sqlite_target} Threads::Threads)
# libpq's calls that reach OpenSSL, and its waits, go through
# pg_openssl_gate.cpp (the fork gate of the engine's OpenSSL): every binary
# linking libpq has the linker wrap each name that file defines, and keeps
# that file.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/store/pg_openssl_gate.cpp _gated
     REGEX "^ORVAN_(UNDER|OFF)_OPENSSL_GATE\\([^,]+, *[A-Za-z_0-9]+,")
set(_wraps)
foreach(_line ${_gated})
  string(REGEX REPLACE "^ORVAN_[A-Z_]+\\([^,]+, *([A-Za-z_0-9]+),.*" "\\1" _name "${_line}")
  list(APPEND _wraps "LINKER:--wrap=${_name}")
endforeach()
# Every call of getenv goes through pg_environment.cpp, which hides libpq's
# variables while the engine makes a connection to its settled target.
list(APPEND _wraps "LINKER:--wrap=getenv")
target_link_options(orvan_store INTERFACE ${_wraps} "LINKER:--undefined=orvan_libpq_openssl_gate"
                    "LINKER:--undefined=orvan_libpq_environment_gate")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/store/pg_openssl_gate.cpp)
