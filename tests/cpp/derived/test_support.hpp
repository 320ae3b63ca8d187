// A signer with an Ed25519 and an ML-DSA-65 key, a directory holding its
// keys, and builders of validly signed records.
#pragma once

#include <array>
#include <map>
#include <string>

#include "core/codec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "derived/records.hpp"
#include "verify/hybrid.hpp"

namespace orvan::derived::testing {

class HybridKey {
public:
    // Both keys are derived from fill: the Ed25519 seed is filled with fill and the ML-DSA-65 seed
    // with fill XOR 0x5a. The same fill therefore always gives the same keys, and each scheme gets
    // a different seed.
    explicit HybridKey(std::uint8_t fill) : pq_(make_pq(fill)) { ed_seed_.fill(fill); }

    // Returns the Ed25519 and ML-DSA-65 public keys as base64, in that order, in the form the
    // directory holds.
    verify::DirectoryKeys keys() const {
        auto pub = crypto::ed25519_public_from_seed(ed_seed_);
        return {base64_encode(std::span<const std::uint8_t>(pub)),
                base64_encode(std::span<const std::uint8_t>(pq_.public_key()))};
    }

    // Signs `canonical` in place of the record's signature members.
    template <class R>
    void sign(R& rec) const {
        // The ML-DSA-65 signature covers canonical_bytes followed by the Ed25519 signature, so
        // changing either one invalidates it. No other record field is signed.
        auto ed = crypto::ed25519_sign(ed_seed_, rec.canonical_bytes);
        rec.ed25519_sig.assign(ed.begin(), ed.end());
        Bytes msg = rec.canonical_bytes;
        msg.insert(msg.end(), ed.begin(), ed.end());
        rec.ml_dsa_65_sig = pq_.sign(msg);
    }

private:
    static crypto::MlDsa65KeyPair make_pq(std::uint8_t fill) {
        std::array<std::uint8_t, 32> seed;
        seed.fill(static_cast<std::uint8_t>(fill ^ 0x5a));
        auto r = crypto::mldsa65_keypair_from_seed(seed);
        return std::move(r).value();
    }
    crypto::Ed25519Seed ed_seed_{};
    crypto::MlDsa65KeyPair pq_;
};

// An in-memory directory: key id -> keys.
struct Directory {
    std::map<std::string, verify::DirectoryKeys> rows;
    verify::DirectoryKeyLookup lookup() const {
        // The lambda captures this, so the Directory must outlive the lookup. A known id yields a
        // copy of its keys, and an unknown id yields an empty optional rather than an error.
        return [this](std::string_view id) -> verify::DirectoryKeyLookupResult {
            auto it = rows.find(std::string(id));
            if (it == rows.end()) return std::optional<verify::DirectoryKeys>();
            return std::optional<verify::DirectoryKeys>(it->second);
        };
    }
};

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline DetectionEvent make_event(const HybridKey& key, const std::string& key_id, const std::string& id,
                                 std::string canonical, Instant ts) {
    DetectionEvent e;
    e.detection_id = Uuid::parse(id).value();
    e.trace_id = "trace-1";
    e.body_sha256 = Bytes(32, 0xab);
    e.detector = "drift";
    e.severity = DetectionSeverity::Warning;
    e.cohort_cell = json::parse(R"(["role","tmpl","dom","type","eu","strict"])");
    e.conformity_variant = ConformityVariant::Numeric;
    e.conformity_payload = json::parse("0.25");
    e.zive_core_version = "1.0.0";
    e.vorlith_calibration_version = 3;
    e.canonical_bytes = text_bytes(canonical);
    e.signing_key_id = key_id;
    e.ts = ts;
    // Signing runs last, after canonical_bytes is set. Later edits to canonical_bytes or to the
    // signatures break verification, while other fields can change freely.
    key.sign(e);
    return e;
}

inline CalibrationBundle make_bundle(const HybridKey& key, const std::string& key_id, std::int32_t version,
                                     bool current, std::string canonical) {
    CalibrationBundle b;
    b.vorlith_calibration_version = version;
    b.projection_version = "crc-v1";
    // The fraction 123456000 ns is already whole microseconds, so calibrated_at survives
    // microsecond storage unchanged and round trips compare equal.
    b.calibrated_at = Instant::from_unix(1700000000, 123456000);
    b.calibration_corpus_sha256 = "abc123";
    b.calibration_corpus_n = 500;
    b.sample_size_gate = 30;
    b.manifold_threshold_global = 0.1f;
    b.projection_metadata = json::parse(R"({"dims":8})");
    b.cohort_centroids = json::parse(R"({"a":[0.5,1.5]})");
    b.is_current = current;
    b.canonical_bytes = text_bytes(canonical);
    b.signing_key_id = key_id;
    b.inserted_at = Instant::from_unix(1700000100, 0);
    key.sign(b);
    return b;
}

}  // namespace orvan::derived::testing
