/*
 * Loads and uses the local signing identity. read_seed_file reads a seed file into a SeedFile,
 * which wipes its bytes when destroyed. load_local_signer first checks that the post-quantum
 * arguments come as a pair, then reads the 32-byte Ed25519 seed and, when asked, builds an
 * ML-DSA-65 software signer through load_pqc_signer; both go into an immutable LocalSigner. sign
 * returns a bare Ed25519 signature, and sign_hybrid feeds that signature into the ML-DSA-65 input
 * and fills a HybridSignature. Failures become LocalSignerError values, and map_local_signer_error
 * logs one and chooses the host exception class from its kind.
 */
#include "signing/local_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "core/events.hpp"
#include "keyring/mldsa65_signer.hpp"

namespace orvan {
namespace fs = std::filesystem;

namespace {

// Log target of the events this file emits: the WARN from map_local_signer_error and the two INFO
// events on a successful load.
constexpr std::string_view kTargetLocal = "orvan_persist::local_signer";
// Seed files are 32 bytes; reading stops well past that.
constexpr std::size_t kSeedReadCap = 1 << 20;

// Standard base64 through OpenSSL's block encoder, which writes a trailing NUL, so the buffer
// holds one byte more than the text. For a 32-byte public key the buffer is 4*((32+2)/3)+1 = 45
// bytes, and the encoder returns 44, the length the string is cut to.
std::string base64(std::span<const std::uint8_t> data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Buffer of one seed read. The destructor cleanses the bytes it still holds, including when an
// exception leaves the scope that owns it.
struct SeedFile {
    std::vector<std::uint8_t> bytes;
    // Can exceed bytes.size() for a file larger than the read cap, so a length check sees the true
    // size.
    std::size_t length = 0;  // length of the whole file
    ~SeedFile() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads the whole file. Returns the system error text on failure. Only a
// regular file is read: the open does not wait (a FIFO would wait for a
// writer for ever), and anything else is refused.
std::optional<std::string> read_seed_file(const fs::path& path, SeedFile& out) {
    // O_NONBLOCK keeps the open from blocking on a FIFO; O_CLOEXEC keeps the descriptor out of
    // child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A folder says so as its read did.
        return std::string(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    // The buffer starts at 64 bytes and doubles whenever it is full, up to kSeedReadCap. A 32-byte
    // seed fits in the first read, and the next read returns 0, which ends the loop.
    out.bytes.resize(64);
    std::size_t got = 0;
    for (;;) {
        if (got == out.bytes.size()) {
            if (out.bytes.size() >= kSeedReadCap) break;
            out.bytes.resize(out.bytes.size() * 2);
        }
        ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0) {
            // A read interrupted by a signal is retried with the same offset.
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.length = got;
    // Reading stopped at the cap with more file left, so the size from fstat is reported instead.
    // A 2 MiB file gives got = 1048576 and st_size = 2097152, and length becomes 2097152.
    if (got >= kSeedReadCap && static_cast<std::size_t>(st.st_size) > got) {
        out.length = static_cast<std::size_t>(st.st_size);
    }
    // Keeps only the bytes actually read, so bytes.size() equals got.
    out.bytes.resize(got);
    return std::nullopt;
}

// Paths in error texts and events use the keyring's text form.
std::string path_text(const fs::path& p) { return keyring::path_to_text(p); }

}  // namespace

// ---- errors ----------------------------------------------------------------

LocalSignerError LocalSignerError::seed_read(const fs::path& path, const std::string& error) {
    // Wraps the system error text returned by read_seed_file; reported to the host as
    // RuntimeError.
    return {Kind::SeedRead, "seed read (" + path_text(path) + "): " + error};
}
// got is the whole file length from SeedFile::length, not the number of bytes kept in memory.
LocalSignerError LocalSignerError::seed_wrong_length(std::size_t got, const fs::path& path) {
    return {Kind::SeedWrongLength,
            "seed wrong length: got " + std::to_string(got) + " bytes from " + path_text(path) + ", expected 32"};
}
LocalSignerError LocalSignerError::pqc_pair_incomplete() {
    return {Kind::PqcPairIncomplete, "pqc_key_id and pqc_key_path must both be provided or both omitted"};
}
LocalSignerError LocalSignerError::pqc_seed_load(const fs::path& path, const std::string& detail) {
    return {Kind::PqcSeedLoad, "ML-DSA-65 local seed load (" + path_text(path) + "): " + detail};
}
LocalSignerError LocalSignerError::pqc_not_configured() {
    return {Kind::PqcNotConfigured, "PQC local not configured (set pqc_key_id + pqc_key_path)"};
}
LocalSignerError LocalSignerError::pqc_sign(const std::string& detail) { return {Kind::PqcSign, "PQC sign: " + detail}; }

// These three kinds are errors in the caller's configuration or request and map to ValueError. The
// read, load and sign failures map to RuntimeError.
bool LocalSignerError::is_value_error() const noexcept {
    return kind_ == Kind::SeedWrongLength || kind_ == Kind::PqcPairIncomplete || kind_ == Kind::PqcNotConfigured;
}

MappedLocalSignerError map_local_signer_error(const LocalSignerError& error) {
    // Each mapped error is logged once at WARN, with the same text the host exception then
    // carries.
    events::warn(kTargetLocal, "local signer error", {{"error", error.text()}});
    return {error.is_value_error() ? MappedLocalSignerError::Exception::ValueError
                                   : MappedLocalSignerError::Exception::RuntimeError,
            error.text()};
}

// ---- signer ----------------------------------------------------------------

LocalSigner::LocalSigner(std::string key_id, const std::array<std::uint8_t, 32>& ed25519_seed,
                         std::optional<std::string> pqc_key_id, std::shared_ptr<const keyring::PqcSigner> pqc_signer)
    : key_id_(std::move(key_id)),
      seed_(ed25519_seed),
      public_key_(crypto::ed25519_public_from_seed(seed_)),
      pqc_key_id_(std::move(pqc_key_id)),
      pqc_signer_(std::move(pqc_signer)) {}

// Cleanses the seed copy the signer owns. public_key_ keeps the public half, which needs no
// wiping.
LocalSigner::~LocalSigner() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string LocalSigner::public_key_b64() const { return base64(public_key_); }

// Ed25519 signing is deterministic, so the same message always gives the same 64 bytes.
LocalSigner::Ed25519Signature LocalSigner::sign(std::span<const std::uint8_t> message) const {
    return crypto::ed25519_sign(seed_, message);
}

HybridSignature LocalSigner::sign_hybrid(std::span<const std::uint8_t> message) const {
    // Checked before any signing, so a signer without a post-quantum key does no Ed25519 work on
    // this path.
    if (!pqc_signer_) throw LocalSignerError::pqc_not_configured();
    // The Ed25519 signature is computed first because it becomes part of the ML-DSA-65 input.
    Ed25519Signature classical = sign(message);

    // The ML-DSA-65 input is the message followed by the 64-byte Ed25519 signature. A 100-byte
    // message gives a 164-byte input, which binds the post-quantum half to this exact classical
    // signature.
    std::vector<std::uint8_t> pqc_input;
    pqc_input.reserve(message.size() + classical.size());
    pqc_input.insert(pqc_input.end(), message.begin(), message.end());
    pqc_input.insert(pqc_input.end(), classical.begin(), classical.end());

    HybridSignature out;
    out.crypto_kind = kCryptoKindOrv1;
    out.mode = SignatureMode::HybridRequired;
    out.classical.algorithm = ClassicalAlgorithm::Ed25519;
    out.classical.signature.assign(classical.begin(), classical.end());
    out.classical.public_key.assign(public_key_.begin(), public_key_.end());
    out.pqc.algorithm = PqcAlgorithm::MlDsa65;
    // Both calls go to the shared PqcSigner. A KeyringError from either becomes a LocalSignerError
    // of kind PqcSign carrying the keyring's text, so callers see a single error type.
    try {
        out.pqc.signature = pqc_signer_->sign(pqc_input);
        out.pqc.public_key = pqc_signer_->public_key();
    } catch (const keyring::KeyringError& e) {
        throw LocalSignerError::pqc_sign(e.text());
    }
    return out;
}

// ---- loader ----------------------------------------------------------------

namespace {

// Any KeyringError raised inside the try, whether from the checks below or from building the
// signer, is rewrapped once as PqcSeedLoad with the seed path. The SeedFile is cleansed as the
// exception unwinds.
std::shared_ptr<const keyring::PqcSigner> load_pqc_signer(const std::string& alias, const fs::path& path) {
    using keyring::KeyringError;
    try {
        SeedFile seed;
        if (auto err = read_seed_file(path, seed)) {
            throw KeyringError(KeyringError::Kind::OperationFailed,
                               "reading ML-DSA-65 seed from " + path_text(path) + ": " + *err);
        }
        // Compares the whole file length, so a 33-byte file is rejected even though its first 32
        // bytes could form a seed.
        if (seed.length != 32) {
            throw KeyringError(KeyringError::Kind::InvalidKey,
                               "ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.length));
        }
        auto keypair = crypto::mldsa65_keypair_from_seed(seed.bytes);
        if (!keypair.ok()) {
            throw KeyringError(KeyringError::Kind::InvalidKey,
                               "ML-DSA-65 seed rejected by orvan-crypto: " + keypair.error().to_string());
        }
        // The signer keeps the alias and the seed path; the seed bytes themselves end with the
        // SeedFile at the close of this try block.
        auto signer = std::make_shared<keyring::MlDsa65SoftwareSigner>(alias, std::move(keypair).value(), path);
        events::info(kTargetLocal, "orvan-persist: PQC local identity loaded (ML-DSA-65, software)",
                            {{"local_pqc_key_id", alias}, {"seed_path", path_text(path)}});
        return signer;
    } catch (const KeyringError& e) {
        throw LocalSignerError::pqc_seed_load(path, e.text());
    }
}

}  // namespace

std::shared_ptr<const LocalSigner> load_local_signer(const std::string& local_key_id, const fs::path& local_key_path,
                                                     const std::optional<std::string>& local_pqc_key_id,
                                                     const std::optional<fs::path>& local_pqc_key_path) {
    // Checked before any file is touched: a key id without a path, or a path without an id, fails
    // at once with a value error.
    if (local_pqc_key_id.has_value() != local_pqc_key_path.has_value()) {
        throw LocalSignerError::pqc_pair_incomplete();
    }

    std::array<std::uint8_t, 32> ed_seed{};
    {
        SeedFile seed;
        // A missing file, a folder or a non-regular file all arrive here as seed_read, carrying
        // read_seed_file's text.
        if (auto err = read_seed_file(local_key_path, seed)) throw LocalSignerError::seed_read(local_key_path, *err);
        if (seed.length != 32) throw LocalSignerError::seed_wrong_length(seed.length, local_key_path);
        std::memcpy(ed_seed.data(), seed.bytes.data(), 32);
    }

    std::shared_ptr<const keyring::PqcSigner> pqc;
    // After the pair check, a present id means the path is present too, so dereferencing the path
    // is valid.
    if (local_pqc_key_id) pqc = load_pqc_signer(*local_pqc_key_id, *local_pqc_key_path);

    // The constructor copies ed_seed into the signer, which is why the local array is cleansed
    // right after.
    auto signer = std::make_shared<const LocalSigner>(local_key_id, ed_seed, local_pqc_key_id, std::move(pqc));
    OPENSSL_cleanse(ed_seed.data(), ed_seed.size());
    // Only the key id and the public key are logged, never seed material.
    events::info(kTargetLocal, "orvan-persist: local identity loaded",
                        {{"local_key_id", local_key_id}, {"local_pubkey_b64", signer->public_key_b64()}});
    return signer;
}

}  // namespace orvan
