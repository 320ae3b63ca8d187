// UTF-8 helpers shared by the key-store files.
#pragma once

#include <string>
#include <string_view>

namespace orvan::keyring::detail {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace orvan::keyring::detail
