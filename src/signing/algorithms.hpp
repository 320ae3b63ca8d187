// Algorithm and mode enums of signature records, with their names.
// Header-only so that lower layers (the crypto wrappers' error texts) can
// name an algorithm without linking the signing library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvan {

// The underlying values are fixed explicitly, so reordering the enumerators does not change them.
enum class ClassicalAlgorithm : std::uint8_t {
    EcdsaP256 = 1,
    Ed25519 = 2,
    EcdsaP384 = 3,
};

enum class PqcAlgorithm : std::uint8_t {
    MlDsa44 = 1,
    MlDsa65 = 2,
    MlDsa87 = 3,
    // The SLH-DSA values start at 10, not 4, so the numbering has a gap after MlDsa87.
    SlhDsaSha2_128s = 10,
    SlhDsaSha2_256s = 11,
};

enum class SignatureMode : std::uint8_t {
    ClassicalOnly = 1,
    HybridRequired = 2,
    PqcOnly = 3,
};

// Trace level of the trace wire records; its names are shared with the
// canonical forms used for verification.
enum class TraceLevel : std::uint8_t {
    // Unlike the three enums above, this one starts at 0.
    Generic = 0,
    Detailed = 1,
    FullTraces = 2,
};

// name_of and the _from_name functions below are exact inverses for every enumerator.
constexpr std::string_view name_of(ClassicalAlgorithm a) noexcept {
    switch (a) {
        case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
        case ClassicalAlgorithm::Ed25519: return "Ed25519";
        case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
    }
    // Reached only for a value that is no enumerator, such as static_cast<ClassicalAlgorithm>(0),
    // so the function still returns a text.
    return "?";
}

constexpr std::string_view name_of(PqcAlgorithm a) noexcept {
    switch (a) {
        case PqcAlgorithm::MlDsa44: return "MlDsa44";
        case PqcAlgorithm::MlDsa65: return "MlDsa65";
        case PqcAlgorithm::MlDsa87: return "MlDsa87";
        case PqcAlgorithm::SlhDsaSha2_128s: return "SlhDsaSha2_128s";
        case PqcAlgorithm::SlhDsaSha2_256s: return "SlhDsaSha2_256s";
    }
    return "?";
}

constexpr std::string_view name_of(SignatureMode m) noexcept {
    switch (m) {
        case SignatureMode::ClassicalOnly: return "ClassicalOnly";
        case SignatureMode::HybridRequired: return "HybridRequired";
        case SignatureMode::PqcOnly: return "PqcOnly";
    }
    return "?";
}

// JSON name of a trace level.
constexpr std::string_view name_of(TraceLevel t) noexcept {
    // These names are lower-case snake case, unlike the PascalCase names of the other enums.
    switch (t) {
        case TraceLevel::Generic: return "generic";
        case TraceLevel::Detailed: return "detailed";
        case TraceLevel::FullTraces: return "full_traces";
    }
    return "?";
}

// Exact, case-sensitive lookups by name.
constexpr std::optional<ClassicalAlgorithm> classical_algorithm_from_name(std::string_view s) noexcept {
    // A different case such as "ed25519" matches nothing and yields nullopt; surrounding blanks
    // are not trimmed.
    if (s == "EcdsaP256") return ClassicalAlgorithm::EcdsaP256;
    if (s == "Ed25519") return ClassicalAlgorithm::Ed25519;
    if (s == "EcdsaP384") return ClassicalAlgorithm::EcdsaP384;
    return std::nullopt;
}

constexpr std::optional<PqcAlgorithm> pqc_algorithm_from_name(std::string_view s) noexcept {
    if (s == "MlDsa44") return PqcAlgorithm::MlDsa44;
    if (s == "MlDsa65") return PqcAlgorithm::MlDsa65;
    if (s == "MlDsa87") return PqcAlgorithm::MlDsa87;
    if (s == "SlhDsaSha2_128s") return PqcAlgorithm::SlhDsaSha2_128s;
    if (s == "SlhDsaSha2_256s") return PqcAlgorithm::SlhDsaSha2_256s;
    return std::nullopt;
}

constexpr std::optional<SignatureMode> signature_mode_from_name(std::string_view s) noexcept {
    if (s == "ClassicalOnly") return SignatureMode::ClassicalOnly;
    if (s == "HybridRequired") return SignatureMode::HybridRequired;
    if (s == "PqcOnly") return SignatureMode::PqcOnly;
    return std::nullopt;
}

// Accepts exactly the three texts name_of(TraceLevel) produces.
constexpr std::optional<TraceLevel> trace_level_from_name(std::string_view s) noexcept {
    if (s == "generic") return TraceLevel::Generic;
    if (s == "detailed") return TraceLevel::Detailed;
    if (s == "full_traces") return TraceLevel::FullTraces;
    return std::nullopt;
}

}  // namespace orvan
