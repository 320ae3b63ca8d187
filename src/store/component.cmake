# Store core: PostgreSQL pool and connection helpers, the SQLite connection,
# typed column reads, and the schema migration runner with the embedded
# migration scripts.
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
target_link_libraries(orvan_store PUBLIC orvan_core PostgreSQL::PostgreSQL ${_orvan_sqlite_target} Threads::Threads)
