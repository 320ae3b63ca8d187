/*
 * Exercises loading a local signer from seed files and using the signer it returns. A temporary
 * SeedDir holds the seed files each test writes. load_local_signer takes an Ed25519 seed path plus
 * an optional ML-DSA-65 key id and seed path, and either returns a signer or throws
 * LocalSignerError. For each refusal, map_local_signer_error is checked for its message, its
 * warning event and its exception class. Ed25519 output is checked against a published test vector
 * and an independent OpenSSL verifier, and hybrid signatures are checked half by half, with each
 * test creating an events::CaptureSink before the calls whose events it then looks up.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/events.hpp"
#include "crypto/mldsa65.hpp"
#include "keyring/mldsa65_signer.hpp"
#include "signing/local_signer.hpp"

namespace fs = std::filesystem;
using namespace orvan;

namespace {

// Owns a fresh directory made by mkdtemp under the system temp folder, and removes it together
// with everything written into it when it goes out of scope; the error_code overload of remove_all
// keeps the destructor from throwing.
class SeedDir {
public:
    SeedDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvan-seeds-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so tmpl must be a writable buffer ending
        // in exactly those six characters.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~SeedDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Writes the bytes verbatim in binary mode, replacing any file of that name, and returns the
    // full path; the stream closes when f leaves scope, before the path reaches a loader.
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        fs::path p = path_ / name;
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Turns each pair of hex digits into one byte, e.g. "0aff" gives {10, 255}; the i + 1 bound skips
// a lone trailing digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Builds n bytes counting up from start and wrapping at 256, e.g. seq(3, 254) gives {254, 255, 0},
// so different starts give different seeds.
std::vector<std::uint8_t> seq(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

// Views the characters of s as bytes without copying, so the span is valid only while the storage
// behind s lives.
std::span<const std::uint8_t> view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Ed25519 verification by OpenSSL alone.
bool openssl_ed25519_verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                            std::span<const std::uint8_t> sig) {
    // Builds the key from the raw public key bytes; a key of the wrong size yields null, which
    // makes ok false without calling either verify function.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the init gets a null digest and the message goes
    // through the one-shot EVP_DigestVerify.
    bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    // Both frees run on every path, including a null key, which OpenSSL treats as a no-op.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// RFC 8032, section 7.1, test 1.
const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kRfcSigEmpty =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

}  // namespace

// Each row gives the loader inputs, the expected error kind and text, and whether mapping should
// yield ValueError (pair and length refusals) or RuntimeError (read and PQC load failures).
TEST(LocalSignerLoad, RefusalsCarryTheirTextsAndExceptionKinds) {
    SeedDir d;
    fs::path ok32 = d.write("ok", seq(32, 1));
    fs::path s31 = d.write("short", seq(31, 1));
    fs::path s33 = d.write("long", seq(33, 1));
    fs::path missing = d.path() / "missing";
    using K = LocalSignerError::Kind;
    struct Case {
        const char* name;
        fs::path ed;
        std::optional<std::string> pqc_id;
        std::optional<fs::path> pqc_path;
        K kind;
        std::string text;
        bool value_error;
    };
    // The system's text for a missing file, as it appears inside read failures.
    const std::string enoent = "No such file or directory";
    const std::vector<Case> cases = {
        // The pair check comes before any file is read: the Ed25519 path is missing here.
        {"pqc id alone", missing, "pqc", std::nullopt, K::PqcPairIncomplete,
         "pqc_key_id and pqc_key_path must both be provided or both omitted", true},
        {"pqc path alone", missing, std::nullopt, ok32, K::PqcPairIncomplete,
         "pqc_key_id and pqc_key_path must both be provided or both omitted", true},
        {"ed25519 seed missing", missing, std::nullopt, std::nullopt, K::SeedRead,
         "seed read (" + missing.string() + "): " + enoent, false},
        {"ed25519 seed is a folder", d.path(), std::nullopt, std::nullopt, K::SeedRead,
         "seed read (" + d.path().string() + "): Is a directory", false},
        {"ed25519 seed 31 bytes", s31, std::nullopt, std::nullopt, K::SeedWrongLength,
         "seed wrong length: got 31 bytes from " + s31.string() + ", expected 32", true},
        {"ed25519 seed 33 bytes", s33, std::nullopt, std::nullopt, K::SeedWrongLength,
         "seed wrong length: got 33 bytes from " + s33.string() + ", expected 32", true},
        {"pqc seed 33 bytes", ok32, "pqc", s33, K::PqcSeedLoad,
         "ML-DSA-65 local seed load (" + s33.string() + "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 33",
         false},
        {"pqc seed 31 bytes", ok32, "pqc", s31, K::PqcSeedLoad,
         "ML-DSA-65 local seed load (" + s31.string() + "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 31",
         false},
        {"pqc seed missing", ok32, "pqc", missing, K::PqcSeedLoad,
         "ML-DSA-65 local seed load (" + missing.string() + "): Operation failed: reading ML-DSA-65 seed from " +
             missing.string() + ": " + enoent,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The return value is ignored because only the throw matters; a row that loads without
            // error is reported by ADD_FAILURE.
            load_local_signer("local", c.ed, c.pqc_id, c.pqc_path);
            ADD_FAILURE() << "expected LocalSignerError";
        } catch (const LocalSignerError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.text(), c.text);
            // Created after the load and before the mapping, so the warning it finds comes from
            // map_local_signer_error.
            events::CaptureSink sink;
            auto mapped = map_local_signer_error(e);
            EXPECT_EQ(mapped.message, c.text);
            auto warning = sink.find("local signer error");
            ASSERT_TRUE(warning);
            EXPECT_EQ(warning->level, events::Level::Warn);
            EXPECT_EQ(warning->field("error"), c.text);
            EXPECT_EQ(mapped.exception, c.value_error ? MappedLocalSignerError::Exception::ValueError
                                                      : MappedLocalSignerError::Exception::RuntimeError);
        }
    }
}

// Loads the seed from the RFC 8032 vector and checks the public key, its base64 form and the
// empty-message signature against that vector, then checks a fresh signature with OpenSSL.
TEST(LocalSigner, Ed25519IdentityMatchesRfc8032AndVerifiesIndependently) {
    SeedDir d;
    events::CaptureSink sink;
    auto signer = load_local_signer("agent-1", d.write("ed", from_hex(kRfcSeed)), std::nullopt, std::nullopt);
    auto loaded = sink.find("orvan-persist: local identity loaded");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->field("local_key_id"), "agent-1");
    EXPECT_EQ(loaded->field("local_pubkey_b64"), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    // With no PQC pair given, no PQC load event is emitted.
    EXPECT_FALSE(sink.find("orvan-persist: PQC local identity loaded (ML-DSA-65, software)"));
    EXPECT_EQ(signer->key_id(), "agent-1");
    EXPECT_EQ(std::vector<std::uint8_t>(signer->public_key().begin(), signer->public_key().end()), from_hex(kRfcPublic));
    // 32 key bytes encode to ceil(32 / 3) * 4 = 44 base64 characters, the last one padding.
    EXPECT_EQ(signer->public_key_b64().size(), 44u);
    EXPECT_EQ(signer->public_key_b64(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    auto empty_sig = signer->sign({});
    EXPECT_EQ(std::vector<std::uint8_t>(empty_sig.begin(), empty_sig.end()), from_hex(kRfcSigEmpty));

    auto sig = signer->sign(view("payload"));
    EXPECT_TRUE(openssl_ed25519_verify(signer->public_key(), view("payload"), sig));
    // Ed25519 signing is deterministic, so the same message signed twice gives the same bytes.
    EXPECT_EQ(sig, signer->sign(view("payload")));

    EXPECT_FALSE(signer->pqc_key_id());
    EXPECT_EQ(signer->pqc_signer(), nullptr);
    // sign_hybrid needs the PQC half, and without one it refuses with an error that maps to a
    // value error.
    try {
        signer->sign_hybrid(view("x"));
        ADD_FAILURE() << "expected PqcNotConfigured";
    } catch (const LocalSignerError& e) {
        EXPECT_EQ(e.kind(), LocalSignerError::Kind::PqcNotConfigured);
        EXPECT_EQ(e.text(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
        EXPECT_TRUE(e.is_value_error());
    }
}

TEST(LocalSigner, SignHybridHalvesVerify) {
    SeedDir d;
    // The PQC seed seq(32, 7) differs from the Ed25519 seed seq(32, 1), so the two halves come
    // from different seed bytes.
    fs::path pqc_path = d.write("pqc", seq(32, 7));
    events::CaptureSink sink;
    auto signer = load_local_signer("agent-1", d.write("ed", seq(32, 1)), "agent-1-pqc", pqc_path);
    auto pqc_loaded = sink.find("orvan-persist: PQC local identity loaded (ML-DSA-65, software)");
    ASSERT_TRUE(pqc_loaded);
    EXPECT_EQ(pqc_loaded->field("local_pqc_key_id"), "agent-1-pqc");
    EXPECT_EQ(pqc_loaded->field("seed_path"), pqc_path.string());
    EXPECT_TRUE(sink.find("MlDsa65SoftwareSigner: key imported from bytes"));
    ASSERT_NE(signer->pqc_signer(), nullptr);
    EXPECT_EQ(signer->pqc_key_id(), "agent-1-pqc");

    const std::string msg = "audit entry bytes";
    HybridSignature h = signer->sign_hybrid(view(msg));
    // crypto_kind and mode are fixed header values of the hybrid signature, independent of the
    // message.
    EXPECT_EQ(h.crypto_kind, (std::array<std::uint8_t, 4>{'O', 'R', 'V', '1'}));
    EXPECT_EQ(h.mode, SignatureMode::HybridRequired);
    EXPECT_EQ(h.classical.algorithm, ClassicalAlgorithm::Ed25519);
    ASSERT_EQ(h.classical.signature.size(), 64u);
    EXPECT_EQ(h.classical.public_key,
              std::vector<std::uint8_t>(signer->public_key().begin(), signer->public_key().end()));
    EXPECT_TRUE(openssl_ed25519_verify(h.classical.public_key, view(msg), h.classical.signature));

    EXPECT_EQ(h.pqc.algorithm, PqcAlgorithm::MlDsa65);
    // 3309 and 1952 are the ML-DSA-65 signature and public key sizes in bytes.
    ASSERT_EQ(h.pqc.signature.size(), 3309u);
    ASSERT_EQ(h.pqc.public_key.size(), 1952u);
    // The PQC half signs the message followed by the 64-byte classical signature, which binds the
    // halves together; verifying it over the message alone must fail.
    std::vector<std::uint8_t> bound(msg.begin(), msg.end());
    bound.insert(bound.end(), h.classical.signature.begin(), h.classical.signature.end());
    EXPECT_TRUE(crypto::mldsa65_verify(h.pqc.public_key, bound, h.pqc.signature));
    EXPECT_FALSE(crypto::mldsa65_verify(h.pqc.public_key, view(msg), h.pqc.signature));

    // Same seed, same keys: a second load signs identically.
    auto again = load_local_signer("agent-1", d.path() / "ed", "agent-1-pqc", pqc_path);
    // Equality of whole values requires the ML-DSA-65 half to be reproducible from the same seed
    // and message as well.
    EXPECT_EQ(again->sign_hybrid(view(msg)), h);
}

TEST(MlDsa65SoftwareSigner, StorageFollowsTheSeedPath) {
    auto seed = seq(32, 3);
    // Two key pairs come from one seed because each signer takes its pair by move; equal seeds
    // must then give equal public keys and identical signatures.
    auto kp1 = crypto::mldsa65_keypair_from_seed(seed);
    auto kp2 = crypto::mldsa65_keypair_from_seed(seed);
    ASSERT_TRUE(kp1.ok() && kp2.ok());
    // The seed path only feeds the storage descriptor and attestation here; the key itself comes
    // from kp1.
    keyring::MlDsa65SoftwareSigner file_signer("pq", std::move(kp1).value(), fs::path("/srv/keys/pq.seed"));
    keyring::MlDsa65SoftwareSigner mem_signer("pq", std::move(kp2).value(), std::nullopt);

    EXPECT_EQ(file_signer.storage_descriptor(),
              keyring::StorageDescriptor(keyring::StorageDescriptor::SoftwareFile{"/srv/keys/pq.seed"}));
    EXPECT_EQ(file_signer.attestation().storage, "software-file:/srv/keys/pq.seed");
    EXPECT_EQ(file_signer.attestation().key_source, "seed-bytes-or-file");
    EXPECT_EQ(mem_signer.storage_descriptor(), keyring::StorageDescriptor(keyring::StorageDescriptor::InMemory{}));
    EXPECT_EQ(mem_signer.attestation().storage, "memory");

    EXPECT_EQ(file_signer.algorithm(), PqcAlgorithm::MlDsa65);
    EXPECT_EQ(file_signer.hardware_type(), keyring::HardwareType::SoftwareOnly);
    EXPECT_EQ(file_signer.public_key(), mem_signer.public_key());
    auto sig = file_signer.sign(view("m"));
    EXPECT_EQ(sig.size(), 3309u);
    EXPECT_EQ(sig, mem_signer.sign(view("m")));
}
