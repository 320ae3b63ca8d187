# Domain libraries. Each domain keeps its PostgreSQL and SQLite arms side by
# side in its own folders and builds into its own library, so one domain can
# be built and tested without the others.
function(orvan_domain name)
  cmake_parse_arguments(D "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(_srcs)
  foreach(_d ${D_DIRS})
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_d}/*.cpp)
    list(APPEND _srcs ${_found})
  endforeach()
  foreach(_pattern ${D_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "${_pattern}")
  endforeach()
  if(_srcs)
    add_library(orvan_${name} STATIC ${_srcs})
    target_include_directories(orvan_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvan_${name} PUBLIC ${D_DEPS})
  else()
    add_library(orvan_${name} INTERFACE)
    target_include_directories(orvan_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvan_${name} INTERFACE ${D_DEPS})
  endif()
endfunction()

set(_base orvan_verify orvan_keyring orvan_store orvan_crypto orvan_core)
# Federation directory: records, row codecs, reads, writes, post-quantum completion.
orvan_domain(directory DIRS src/federation src/store/directory DEPS ${_base})
# Key trust columns and the agent public-key registry.
orvan_domain(keytrust DIRS src/store/keytrust DEPS orvan_directory ${_base})
# Store-wide maintenance.
orvan_domain(maintenance DIRS src/maintenance DEPS ${_base})
# Trace events and model-call rows.
orvan_domain(traces DIRS src/store/traces DEPS ${_base})
# The ingest pipeline (the wire records themselves live with verification).
orvan_domain(ingest DIRS src/ingest src/pipeline src/scrub EXCLUDE "/src/ingest/wire[^/]*\\.cpp$"
             DEPS orvan_traces orvan_directory ${_base})

# Outbound message queue.
orvan_domain(outbound DIRS src/store/outbound DEPS ${_base})
# Secrets store: records, master keys, encryption, filter catalogue, access log.
orvan_domain(secrets DIRS src/secrets DEPS ${_base})
include(${CMAKE_SOURCE_DIR}/src/secrets/component.cmake OPTIONAL)
# Scoped property graph.
orvan_domain(graph DIRS src/graph DEPS ${_base})
# Telemetry metrics and their roll-up into graph summary nodes.
orvan_domain(telemetry DIRS src/telemetry DEPS orvan_graph ${_base})
# Incident records.
orvan_domain(incident DIRS src/incident DEPS ${_base})
# Task rows.
orvan_domain(tasks DIRS src/tasks DEPS ${_base})
# Derived records: detection events and calibration bundles.
orvan_domain(derived DIRS src/derived DEPS ${_base})

# Transparency log (Merkle tree, tree heads, proofs) and the audit log.
orvan_domain(audit DIRS src/audit transparency DEPS ${_base})
# Consensus records of the contributor network.
orvan_domain(consensus DIRS src/diruvazez DEPS ${_base})
# Read side: filters, cursors, query families, analytics and scoring.
orvan_domain(read DIRS src/store/read src/scoring DEPS orvan_ingest orvan_traces orvan_directory ${_base})

add_library(orvan_engine INTERFACE)
target_link_libraries(orvan_engine INTERFACE orvan_ingest orvan_traces orvan_maintenance orvan_keytrust orvan_directory
                      orvan_outbound orvan_secrets orvan_telemetry orvan_graph orvan_incident orvan_tasks orvan_derived
                      orvan_audit orvan_consensus orvan_read)
