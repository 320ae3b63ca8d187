// Throughput of the signature primitives: prints one JSON object with
// operations per second for ML-DSA-65 and Ed25519 signing and verification.
//
// Usage: bench_crypto [seconds-per-measurement]   (default 1.0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"

using namespace orvan::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// Each timed operation stores one byte of its result here, so the compiler cannot discard the call
// as unused.
volatile std::uint8_t g_sink;

// Runs op in batches of eight until the deadline passes, then divides by the measured elapsed time
// rather than the requested one. For example, 4000 calls finishing at 1.002 s give about 3992 ops
// per second.
double ops_per_second(double seconds, const std::function<void()>& op) {
    // Three untimed calls run before the clock starts.
    for (int i = 0; i < 3; ++i) op();  // warm up
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    do {
        // The clock is read once per eight calls, which keeps its cost out of the loop, so n is
        // always a positive multiple of eight.
        for (int i = 0; i < 8; ++i) op();
        n += 8;
        now = Clock::now();
    } while (now < end);
    return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // atof yields 0 for text that is not a number, and the negated test also rejects negatives and
    // NaN.
    if (!(seconds > 0)) seconds = 1.0;

    const std::string text(256, 'x');  // a typical canonical record
    const ByteView msg = bytes_of(text);

    std::array<std::uint8_t, 32> seed{};
    // A fixed seed of bytes 1..32 keeps runs reproducible and doubles as the Ed25519 seed.
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    auto kp = mldsa65_keypair_from_seed(seed).value();
    const auto ml_sig = kp.sign(msg);
    // A signature that fails to verify would make every timing meaningless, so the run stops
    // first.
    if (!mldsa65_verify(kp.public_key(), msg, ml_sig)) {
        std::fprintf(stderr, "ML-DSA-65 self-check failed\n");
        return 1;
    }
    // More keys than the verifier keeps expanded, taken in turn: every
    // verification expands its key's matrix afresh.
    constexpr int COLD_KEYS = 64;
    std::vector<MlDsa65Keys> cold_keys;
    std::vector<Bytes> cold_sigs;
    for (int i = 0; i < COLD_KEYS; ++i) {
        auto s = seed;
        // Only the last seed byte varies (100..163), giving 64 distinct keys.
        s[31] = static_cast<std::uint8_t>(i + 100);
        cold_keys.push_back(mldsa65_keygen(s));
        cold_sigs.push_back(mldsa65_sign(cold_keys.back().secret_key, msg).value());
    }
    int cold_next = 0;
    const auto ed_pk = ed25519_public_from_seed(seed);
    const auto ed_sig = ed25519_sign(seed, msg);

    struct Row {
        const char* name;
        double ops;
    };
    // The initializers run in list order, so the measurements happen one after another in the
    // order printed.
    std::vector<Row> rows = {
        {"mldsa65_keygen", ops_per_second(seconds, [&] { g_sink = mldsa65_keygen(seed).public_key[0]; })},
        {"mldsa65_sign", ops_per_second(seconds, [&] { g_sink = kp.sign(msg)[0]; })},
        {"mldsa65_sign_from_encoding",
         ops_per_second(seconds, [&] { g_sink = mldsa65_sign(kp.secret_key(), msg).value()[0]; })},
        {"mldsa65_verify", ops_per_second(seconds, [&] { g_sink = mldsa65_verify(kp.public_key(), msg, ml_sig); })},
        {"mldsa65_verify_cold", ops_per_second(seconds, [&] {
             // Round-robin over the 64 keys.
             const int i = cold_next++ % COLD_KEYS;
             g_sink = mldsa65_verify(cold_keys[i].public_key, msg, cold_sigs[i]);
         })},
        {"ed25519_sign", ops_per_second(seconds, [&] { g_sink = ed25519_sign(seed, msg)[0]; })},
        {"ed25519_verify", ops_per_second(seconds, [&] { g_sink = ed25519_verify(ed_pk, msg, ed_sig).value(); })},
        {"ed25519_verify_strict",
         ops_per_second(seconds, [&] { g_sink = ed25519_verify_strict(ed_pk, msg, ed_sig); })},
    };
    std::printf("{");
    // Every entry but the first is preceded by a comma, producing one JSON object on a single
    // line.
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("%s\"%s\": %.1f", i ? ", " : "", rows[i].name, rows[i].ops);
    std::printf("}\n");
    return 0;
}
