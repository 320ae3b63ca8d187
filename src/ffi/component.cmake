# The Python extension module, built against the limited API (abi3, 3.11+).
# Every src/ffi/*.cpp is compiled straight into the module, so method bodies
# registered by static initialisers (ORVAN_METHOD) are always linked in.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.SABIModule)
file(GLOB ORVAN_FFI_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ffi/*.cpp)
Python_add_library(orvan_persist MODULE USE_SABI 3.11 WITH_SOABI ${ORVAN_FFI_SRCS})
target_include_directories(orvan_persist PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
# A build of the C++ tests outside pip (the sanitizer build) uses only the
# binding shell below; the module the Python tests import is the one pip
# builds (scripts/test.sh has pip build the C++ tests in the same tree).
# Outside pip it is made only when asked for by name.
if(ORVAN_BUILD_TESTS AND NOT SKBUILD)
  set_target_properties(orvan_persist PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# Link every engine library defined so far (this file is included last).
get_property(_orvan_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
set(_orvan_module_libs)
foreach(_t ${_orvan_targets})
  if(_t MATCHES "^orvan_" AND NOT _t STREQUAL "orvan_persist")
    get_target_property(_type ${_t} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|SHARED_LIBRARY)$")
      list(APPEND _orvan_module_libs ${_t})
    endif()
  endif()
endforeach()
target_link_libraries(orvan_persist PRIVATE ${_orvan_module_libs})
set_target_properties(orvan_persist PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# The engine's OpenSSL and libpq (static archives, cmake/private_libs.cmake)
# export nothing: the host's libraries of the same names never bind to them.
target_link_options(orvan_persist PRIVATE "LINKER:--exclude-libs,ALL")
install(TARGETS orvan_persist LIBRARY DESTINATION .)

# For the C++ tests of the binding layer (tests/cpp/ffi): the shell itself
# without any method bodies (the tests attach their own), run inside an
# embedded interpreter.
if(ORVAN_BUILD_TESTS)
  find_package(Python 3.11 COMPONENTS Development.Embed)
  if(Python_Development.Embed_FOUND)
    set(_ffi_shell_srcs)
    foreach(_f py args exceptions shell module method_table engine_record)
      list(APPEND _ffi_shell_srcs ${CMAKE_SOURCE_DIR}/src/ffi/${_f}.cpp)
    endforeach()
    add_library(orvan_ffi OBJECT ${_ffi_shell_srcs})
    target_compile_definitions(orvan_ffi PRIVATE Py_LIMITED_API=0x030B0000)
    target_include_directories(orvan_ffi PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(orvan_ffi PUBLIC Python::Python ${_orvan_module_libs})
  endif()
endif()
