// Signature records and their JSON forms.
//
//  - HybridSignature: type tag, classical half, post-quantum half and mode.
//    Byte strings are written as JSON arrays of integers 0..255.
//  - NodeSignature: base64 Ed25519 signature, optional base64 ML-DSA-65
//    signature and the signing time, as carried by consensus records.
//  - TraceLevel (see algorithms.hpp) as a JSON string.
//
// Writers produce compact JSON with members in declaration order. Readers
// accept the object form (any order, unknown members skipped) and the array
// form (members in declaration order), and fail with the JSON reader's
// standard decode messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "signing/algorithms.hpp"

namespace orvan {

// The type tag every HybridSignature built by this engine carries.
inline constexpr std::array<std::uint8_t, 4> kCryptoKindOrv1 = {'O', 'R', 'V', '1'};

struct TaggedClassicalSignature {
    ClassicalAlgorithm algorithm = ClassicalAlgorithm::Ed25519;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> public_key;
    bool operator==(const TaggedClassicalSignature&) const = default;

    static constexpr std::string_view json_expecting = "struct TaggedClassicalSignature";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("algorithm", &TaggedClassicalSignature::algorithm),
            req("signature", &TaggedClassicalSignature::signature),
            req("public_key", &TaggedClassicalSignature::public_key),
        };
    }
    void write_json(json::Writer& w) const;
};

struct TaggedPqcSignature {
    PqcAlgorithm algorithm = PqcAlgorithm::MlDsa65;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> public_key;
    bool operator==(const TaggedPqcSignature&) const = default;

    static constexpr std::string_view json_expecting = "struct TaggedPqcSignature";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("algorithm", &TaggedPqcSignature::algorithm),
            req("signature", &TaggedPqcSignature::signature),
            req("public_key", &TaggedPqcSignature::public_key),
        };
    }
    void write_json(json::Writer& w) const;
};

struct HybridSignature {
    std::array<std::uint8_t, 4> crypto_kind = kCryptoKindOrv1;
    TaggedClassicalSignature classical;
    TaggedPqcSignature pqc;
    SignatureMode mode = SignatureMode::HybridRequired;
    bool operator==(const HybridSignature&) const = default;

    static constexpr std::string_view json_expecting = "struct HybridSignature";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("crypto_kind", &HybridSignature::crypto_kind),
            req("classical", &HybridSignature::classical),
            req("pqc", &HybridSignature::pqc),
            req("mode", &HybridSignature::mode),
        };
    }
    void write_json(json::Writer& w) const;
};

// Reads a timestamp member leniently (separator T, t or blank; offset Z, a
// numeric offset or UTC) and converts it to UTC.
struct Rfc3339Member {
    Instant read(json::Source& s) const;
};

struct NodeSignature {
    std::string ed25519;                   // standard base64 of 64 bytes
    std::optional<std::string> ml_dsa_65;  // standard base64, absent when classical only
    Instant signed_at;                     // UTC
    bool operator==(const NodeSignature&) const = default;

    // Decode errors name this record as the hybrid signature does.
    static constexpr std::string_view json_expecting = "struct HybridSignature";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("ed25519", &NodeSignature::ed25519),
            opt("ml_dsa_65", &NodeSignature::ml_dsa_65),
            req("signed_at", &NodeSignature::signed_at, Rfc3339Member{}),
        };
    }
    void write_json(json::Writer& w) const;
};

// The record as a JSON value, for embedding in a larger tree.
json::Value to_json_value(const HybridSignature& sig);
json::Value to_json_value(const NodeSignature& sig);

}  // namespace orvan

namespace orvan::json {

template <>
struct EnumTraits<ClassicalAlgorithm> {
    static constexpr EnumItem<ClassicalAlgorithm> items[] = {
        {"EcdsaP256", ClassicalAlgorithm::EcdsaP256},
        {"Ed25519", ClassicalAlgorithm::Ed25519},
        {"EcdsaP384", ClassicalAlgorithm::EcdsaP384},
    };
};

template <>
struct EnumTraits<PqcAlgorithm> {
    static constexpr EnumItem<PqcAlgorithm> items[] = {
        {"MlDsa44", PqcAlgorithm::MlDsa44},
        {"MlDsa65", PqcAlgorithm::MlDsa65},
        {"MlDsa87", PqcAlgorithm::MlDsa87},
        {"SlhDsaSha2_128s", PqcAlgorithm::SlhDsaSha2_128s},
        {"SlhDsaSha2_256s", PqcAlgorithm::SlhDsaSha2_256s},
    };
};

template <>
struct EnumTraits<SignatureMode> {
    static constexpr EnumItem<SignatureMode> items[] = {
        {"ClassicalOnly", SignatureMode::ClassicalOnly},
        {"HybridRequired", SignatureMode::HybridRequired},
        {"PqcOnly", SignatureMode::PqcOnly},
    };
};

template <>
struct EnumTraits<TraceLevel> {
    static constexpr EnumItem<TraceLevel> items[] = {
        {"generic", TraceLevel::Generic},
        {"detailed", TraceLevel::Detailed},
        {"full_traces", TraceLevel::FullTraces},
    };
};

}  // namespace orvan::json
