target_link_libraries(orvan_secrets PUBLIC PkgConfig::RE2)
