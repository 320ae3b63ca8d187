// SipHash and migration checksums, cross-checked against independent
// computations: the published SipHash-2-4 vectors and the interpreter's own
// SipHash-1-3 (Python's bytes hash with hash randomisation off uses
// SipHash-1-3 with zero keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "store/migrations.hpp"
#include "store/siphash.hpp"

using orvan::store::migration_checksum;
using orvan::store::SipHasher;
using orvan::store::siphash13;

namespace {

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Digests computed by the Python interpreter, or empty when it is missing
// or does not hash with SipHash-1-3.
std::vector<unsigned long long> python_siphash13(const std::vector<std::string>& inputs) {
    std::string cmd =
        "PYTHONHASHSEED=0 python3 -c \"import sys\n"
        "assert sys.hash_info.algorithm == 'siphash13'\n"
        "for h in sys.argv[1:]: print(hash(bytes.fromhex(h)) & 0xFFFFFFFFFFFFFFFF)\"";
    for (const auto& s : inputs) cmd += " " + hex(s);
    cmd += " 2>/dev/null";
    std::vector<unsigned long long> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[64];
    while (fgets(line, sizeof line, p)) out.push_back(std::stoull(line));
    if (pclose(p) != 0) out.clear();
    return out;
}

}  // namespace

TEST(SipHash, PublishedSipHash24Vectors) {
    // Reference vectors: key 00..0f, message 00..(n-1).
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) {
        k0 |= std::uint64_t(i) << (8 * i);
        k1 |= std::uint64_t(i + 8) << (8 * i);
    }
    const struct {
        int len;
        std::uint64_t want;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {8, 0x93f5f5799a932462ULL},
                 {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    for (const auto& c : cases) {
        std::string msg;
        for (int i = 0; i < c.len; ++i) msg.push_back(static_cast<char>(i));
        SipHasher h(2, 4, k0, k1);
        h.update(msg);
        EXPECT_EQ(h.finish(), c.want) << "length " << c.len;
    }
}

TEST(SipHash, SipHash13MatchesInterpreter) {
    std::vector<std::string> inputs = {"a", "abcdefg", "abcdefgh", "abcdefghi", std::string(1, '\xff'),
                                       std::string(1000, 'x')};
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    inputs.push_back(all);
    const auto want = python_siphash13(inputs);
    if (want.empty()) GTEST_SKIP() << "python3 with SipHash-1-3 not available";
    ASSERT_EQ(want.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(siphash13(inputs[i].data(), inputs[i].size()), want[i]) << "input " << i;
        // Feeding in pieces gives the same digest.
        SipHasher h(1, 3);
        for (char c : inputs[i]) h.update(&c, 1);
        EXPECT_EQ(h.finish(), want[i]);
    }
}

TEST(SipHash, MigrationChecksumLayout) {
    // name, 0xFF, version (4 bytes little-endian), script, 0xFF
    const std::string name = "trace_events";
    const std::string sql = "CREATE TABLE t (id INT);\n-- comment\n";
    std::string bytes = name + '\xff' + std::string("\x0d\x01\x00\x00", 4) + sql + '\xff';
    const auto want = python_siphash13({bytes});
    if (want.empty()) GTEST_SKIP() << "python3 with SipHash-1-3 not available";
    EXPECT_EQ(migration_checksum(name, 269, sql), want[0]);
    EXPECT_EQ(migration_checksum(name, 269, sql), siphash13(bytes.data(), bytes.size()));
    EXPECT_NE(migration_checksum(name, 269, sql), migration_checksum(name, 269, sql + " "));
}
