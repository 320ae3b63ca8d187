# Canonical bytes, hybrid and trace signature verification, and the trace
# wire records they read (src/ingest/wire*.cpp).
file(GLOB ORVAN_VERIFY_SRCS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/verify/*.cpp
     ${CMAKE_SOURCE_DIR}/src/ingest/wire*.cpp)
add_library(orvan_verify STATIC ${ORVAN_VERIFY_SRCS})
target_include_directories(orvan_verify PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(orvan_verify PUBLIC orvan_crypto orvan_core)
