# Generates the part of the Unicode word class that the regular expression
# engine has no property for: the alphabetic code points outside the letters,
# letter numbers and marks (Other_Alphabetic symbols such as the circled
# letters U+24B6..U+24E9), read from the Unicode data's PropList.txt.
#
# Included from a component.cmake, it provides
#   orvan_unicode_word_class(<target>)
# which writes <build>/generated/secrets/unicode_word_class.hpp and adds its
# directory to the target's include path. The Unicode version is pinned: a
# PropList.txt of another version stops the configuration (Debian's
# unicode-data package, /usr/share/unicode/PropList.txt; another copy of the
# same version can be named with -DORVAN_UNICODE_PROPLIST=...).

set(ORVAN_UNICODE_VERSION "15.0.0")
set(ORVAN_UNICODE_PROPLIST "/usr/share/unicode/PropList.txt" CACHE FILEPATH
    "PropList.txt of Unicode ${ORVAN_UNICODE_VERSION}")

function(orvan_unicode_word_class target)
  if(NOT EXISTS "${ORVAN_UNICODE_PROPLIST}")
    message(FATAL_ERROR "${ORVAN_UNICODE_PROPLIST} not found: install Debian's unicode-data package "
                        "(Unicode ${ORVAN_UNICODE_VERSION}) or set ORVAN_UNICODE_PROPLIST")
  endif()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVAN_UNICODE_PROPLIST}")
  file(STRINGS "${ORVAN_UNICODE_PROPLIST}" _first LIMIT_COUNT 1)
  if(NOT _first MATCHES "^# PropList-${ORVAN_UNICODE_VERSION}\\.txt")
    message(FATAL_ERROR "${ORVAN_UNICODE_PROPLIST} is not of Unicode ${ORVAN_UNICODE_VERSION} (first line: ${_first})")
  endif()
  file(STRINGS "${ORVAN_UNICODE_PROPLIST}" _lines REGEX "^[0-9A-F.]+ *; Other_Alphabetic #")
  set(_items "")
  set(_count 0)
  foreach(_line IN LISTS _lines)
    # Marks are in the engine's \p{M} already; the rest are the symbols.
    if(_line MATCHES "# M[a-z] ")
      continue()
    endif()
    if(NOT _line MATCHES "^([0-9A-F]+)(\\.\\.([0-9A-F]+))? *;")
      message(FATAL_ERROR "unreadable PropList line: ${_line}")
    endif()
    string(APPEND _items "\\\\x{${CMAKE_MATCH_1}}")
    if(CMAKE_MATCH_3)
      string(APPEND _items "-\\\\x{${CMAKE_MATCH_3}}")
    endif()
    math(EXPR _count "${_count} + 1")
  endforeach()
  if(_count EQUAL 0)
    message(FATAL_ERROR "no Other_Alphabetic symbols in ${ORVAN_UNICODE_PROPLIST}")
  endif()
  set(_out "${CMAKE_BINARY_DIR}/generated/secrets/unicode_word_class.hpp")
  set(_text "// Generated from PropList.txt of Unicode ${ORVAN_UNICODE_VERSION}; do not edit.\n#pragma once\n\n")
  string(APPEND _text "#define ORVAN_UNICODE_VERSION \"${ORVAN_UNICODE_VERSION}\"\n")
  string(APPEND _text "// Other_Alphabetic code points that are not marks, as items of a bracket.\n")
  string(APPEND _text "#define ORVAN_OTHER_ALPHABETIC_SYMBOLS \"${_items}\"\n")
  file(CONFIGURE OUTPUT "${_out}" CONTENT "${_text}" @ONLY)
  target_include_directories(${target} PUBLIC "${CMAKE_BINARY_DIR}/generated")
endfunction()
