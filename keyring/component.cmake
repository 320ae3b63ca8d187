# Signer layer: the deployment key store, the ML-DSA-65 software signer, the
# local signing identity and the signature records.
file(GLOB ORVAN_KEYRING_SRCS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/keyring/*.cpp
  ${CMAKE_SOURCE_DIR}/src/signing/*.cpp)
add_library(orvan_keyring STATIC ${ORVAN_KEYRING_SRCS})
target_include_directories(orvan_keyring PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(orvan_keyring PUBLIC orvan_crypto orvan_core OrvanPrivate::Crypto)
