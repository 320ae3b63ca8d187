# Shared core: JSON, time, codecs, errors, diagnostic events.
file(GLOB ORVAN_CORE_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/*.cpp)
add_library(orvan_core STATIC ${ORVAN_CORE_SRCS})
target_include_directories(orvan_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(orvan_core PUBLIC Threads::Threads)
