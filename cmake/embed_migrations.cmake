# Embeds the SQL migration scripts into the store library.
#
# Included from a component.cmake, it provides
#   orvan_embed_migrations(<target>)
# which adds a generated source holding every file of migrations/postgres/
# and migrations/sqlite/ as byte arrays. The source is regenerated whenever a
# script changes, and the script list is re-read when files are added or
# removed (the glob is re-checked at build time).
#
# Run with `cmake -DORVAN_MIGRATIONS_DIR=... -DORVAN_EMBED_OUTPUT=... -P` it
# writes the generated source itself.

function(_orvan_embed_backend_files dir out_var)
  file(GLOB _files LIST_DIRECTORIES false "${dir}/*.sql")
  list(SORT _files)
  set(${out_var} ${_files} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND ORVAN_EMBED_OUTPUT)
  set(_src "// Generated from the migration scripts; do not edit.\n")
  string(APPEND _src "#include <cstddef>\n#include <vector>\n#include \"store/migrations.hpp\"\n\n")
  string(APPEND _src "namespace orvan::store::detail {\n")
  string(APPEND _src "struct EmbeddedFile { const char* file_name; const unsigned char* data; std::size_t size; };\n")
  set(_lists "")
  foreach(_backend postgres sqlite)
    _orvan_embed_backend_files("${ORVAN_MIGRATIONS_DIR}/${_backend}" _files)
    set(_entries "")
    set(_i 0)
    foreach(_f ${_files})
      get_filename_component(_name "${_f}" NAME)
      file(SIZE "${_f}" _size)
      file(READ "${_f}" _hex HEX)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
      string(APPEND _src "static const unsigned char k_${_backend}_${_i}[] = {${_bytes}0x00};\n")
      string(APPEND _entries "        {\"${_name}\", k_${_backend}_${_i}, ${_size}},\n")
      math(EXPR _i "${_i} + 1")
    endforeach()
    set(_list_${_backend} "${_entries}")
  endforeach()
  string(APPEND _src "\nstd::vector<EmbeddedFile> embedded_files(MigrationBackend backend) {\n")
  string(APPEND _src "    if (backend == MigrationBackend::Postgres) {\n        return {\n${_list_postgres}        };\n    }\n")
  string(APPEND _src "    return {\n${_list_sqlite}    };\n}\n\n}  // namespace orvan::store::detail\n")
  file(WRITE "${ORVAN_EMBED_OUTPUT}" "${_src}")
  return()
endif()

function(orvan_embed_migrations target)
  set(_dir "${CMAKE_SOURCE_DIR}/migrations")
  file(GLOB _scripts CONFIGURE_DEPENDS LIST_DIRECTORIES false "${_dir}/postgres/*.sql" "${_dir}/sqlite/*.sql")
  set(_out "${CMAKE_BINARY_DIR}/generated/orvan_store/embedded_migrations.cpp")
  # The list of scripts, rewritten only when it changes: a script removed or
  # renamed makes the embedding run again, which the scripts' own times
  # cannot tell.
  set(_list "${CMAKE_BINARY_DIR}/generated/orvan_store/migration_scripts.txt")
  string(REPLACE ";" "\n" _names "${_scripts}")
  file(CONFIGURE OUTPUT "${_list}" CONTENT "${_names}\n" @ONLY)
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DORVAN_MIGRATIONS_DIR=${_dir} -DORVAN_EMBED_OUTPUT=${_out}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_migrations.cmake"
    DEPENDS ${_scripts} "${_list}" "${CMAKE_SOURCE_DIR}/cmake/embed_migrations.cmake"
    COMMENT "Embedding migration scripts"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
