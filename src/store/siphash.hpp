// SipHash with a configurable number of compression and finalisation rounds.
// The migration history uses SipHash-1-3 with both keys zero as the checksum
// of each script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvan::store {

// Incremental SipHash-c-d. Feeding data in pieces gives the same digest as
// feeding the concatenation in one call.
class SipHasher {
public:
    SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

    void update(const void* data, std::size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3);

    int c_rounds_;
    int d_rounds_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t ntail_ = 0;      // number of pending bytes (0..7)
    std::uint64_t length_ = 0;   // total bytes fed
};

// SipHash-1-3 of one buffer.
std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace orvan::store
