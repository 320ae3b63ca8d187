target_link_libraries(orvan_secrets PUBLIC PkgConfig::RE2)
include(${CMAKE_SOURCE_DIR}/cmake/unicode_word_class.cmake)
orvan_unicode_word_class(orvan_secrets)
