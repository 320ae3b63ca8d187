/*
 * Computes SipHash digests incrementally. The constructor mixes the two keys into four state
 * words. update packs bytes little-endian into 64-bit words and compresses each full word with c
 * rounds. finish works on copies of the state, so it can be called more than once. siphash13 is a
 * single update then finish, with one compression round and three finalisation rounds.
 */
#include "store/siphash.hpp"

namespace orvan::store {

namespace {
// b must lie in 1..63; every call here passes 13, 16, 17, 21 or 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

void SipHasher::compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < c_rounds_; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher::update(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += len;
    while (len > 0) {
        // Byte k of a word lands in bits 8k..8k+7: feeding bytes 01 then 02 leaves tail_ at
        // 0x0201.
        tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
        ++p;
        --len;
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
}

std::uint64_t SipHasher::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // Only the total length mod 256 enters the last block: 9 bytes put 0x09 in the top byte, above
    // the one byte left pending in tail_.
    const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
    v3 ^= b;
    for (int i = 0; i < c_rounds_; ++i) round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds_; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1) {
    SipHasher h(1, 3, k0, k1);
    h.update(data, len);
    return h.finish();
}

}  // namespace orvan::store
