# Cryptographic wrappers: hashes, HMAC, PBKDF2, AES-256-GCM, OS randomness,
# Ed25519 (OpenSSL, with libsodium for the strict rule) and ML-DSA-65.
file(GLOB ORVAN_CRYPTO_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/crypto/*.cpp)
add_library(orvan_crypto STATIC ${ORVAN_CRYPTO_SRCS})
target_include_directories(orvan_crypto PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(orvan_crypto PUBLIC orvan_core OrvanPrivate::Crypto PkgConfig::SODIUM)

# Throughput benchmark (not built by default): bench/bench_crypto.py runs it.
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/bench_crypto.cpp)
  add_executable(bench_crypto EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/bench_crypto.cpp)
  target_link_libraries(bench_crypto PRIVATE orvan_crypto)
endif()
