// orvan-keyring: the signer layer of the engine.
//
// Two kinds of signer share the shapes declared here:
//  - the deployment signer (`HardwareSigner`), an ECDSA P-256 key held by the
//    platform key store and found by an alias (see key_store.hpp for the
//    file-backed key store used on this platform);
//  - the post-quantum signer (`PqcSigner`), an ML-DSA-65 key held in memory
//    (see mldsa65_signer.hpp).
//
// Signer operations report failures by throwing `KeyringError`.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "signing/algorithms.hpp"

namespace orvan::keyring {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class HardwareType : std::uint8_t {
    AndroidKeystore = 1,
    AndroidStrongbox = 2,
    IosSecureEnclave = 3,
    TpmDiscrete = 4,
    TpmFirmware = 5,
    IntelSgx = 6,
    SoftwareOnly = 7,
    AwsCloudHsm = 8,
    AzureHsm = 9,
    GcpCloudHsm = 10,
    YubiHsm = 11,
    MacOsSecureEnclave = 12,
};
std::string_view name_of(HardwareType t) noexcept;

enum class KeyringScope : std::uint8_t { User = 0, System = 1, Unknown = 2 };
std::string_view name_of(KeyringScope s) noexcept;

// Where a signer's key lives.
struct StorageDescriptor {
    struct Hardware {
        HardwareType hardware_type;
        std::optional<std::filesystem::path> blob_path;  // wrapped key envelope, if any
        bool operator==(const Hardware&) const = default;
    };
    struct SoftwareFile {
        std::filesystem::path path;
        bool operator==(const SoftwareFile&) const = default;
    };
    struct SoftwareOsKeyring {
        std::string backend;
        KeyringScope scope;
        bool operator==(const SoftwareOsKeyring&) const = default;
    };
    struct InMemory {
        bool operator==(const InMemory&) const = default;
    };
    using Variant = std::variant<Hardware, SoftwareFile, SoftwareOsKeyring, InMemory>;

    Variant value;

    StorageDescriptor(Variant v) : value(std::move(v)) {}  // NOLINT(implicit)
    StorageDescriptor(Hardware v) : value(std::move(v)) {}  // NOLINT(implicit)
    StorageDescriptor(SoftwareFile v) : value(std::move(v)) {}  // NOLINT(implicit)
    StorageDescriptor(SoftwareOsKeyring v) : value(std::move(v)) {}  // NOLINT(implicit)
    StorageDescriptor(InMemory v) : value(v) {}  // NOLINT(implicit)
    bool operator==(const StorageDescriptor&) const = default;
};

// Structured diagnostic form, e.g.
//   Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }
//   SoftwareFile { path: "/srv/keys/deploy.pem" }
std::string debug_string(const StorageDescriptor& d);

// The path the key store reports for a descriptor (blob path of a hardware
// key, the file of a software key), as text; non-UTF-8 bytes become U+FFFD.
std::optional<std::string> keyring_path(const StorageDescriptor& d);
// One token naming the kind of storage ("hardware_hsm_only", "software_file", ...).
std::string_view keyring_storage_kind(const StorageDescriptor& d) noexcept;

// Lossy conversion of a path to UTF-8 text.
std::string path_to_text(const std::filesystem::path& p);

// True when the path text begins with /home/, /root/, /tmp/, /var/cache/ or
// /var/tmp/ (directories that commonly do not survive a restart).
bool is_ephemeral_seed_path(const std::filesystem::path& p);

class KeyringError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        NoHardware = 0,
        HardwareNotAvailable,
        KeyNotFound,
        KeyAlreadyExists,
        KeyGenerationFailed,
        SigningFailed,
        AttestationFailed,
        AuthenticationRequired,
        AuthenticationFailed,
        HardwareError,
        PlatformError,
        Serialization,
        InvalidConfiguration,
        NotSupported,
        InitializationFailed,
        InvalidKey,
        StorageFailed,
        OperationFailed,
    };

    KeyringError(Kind kind, std::string detail = {});

    Kind kind() const noexcept { return kind_; }
    // The carried detail (the alias for KeyNotFound); empty for the kinds
    // without one.
    const std::string& detail() const noexcept { return detail_; }
    // Display text, e.g. "Key not found: deploy-key".
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string text_;
};

// Result of the attestation operations. Signers on this platform have no
// hardware attestation and return the software form.
struct PlatformAttestation {
    std::string key_source;
    std::string storage;
    std::string note;
    bool operator==(const PlatformAttestation&) const = default;
};

// Options of generate_key; the key store accepts the defaults only.
struct KeyGenOptions {};

// The deployment signer. Implementations are shared between threads and
// must be safe to use concurrently.
class HardwareSigner {
public:
    virtual ~HardwareSigner() = default;

    virtual ClassicalAlgorithm algorithm() const noexcept = 0;
    virtual HardwareType hardware_type() const noexcept = 0;
    virtual Bytes public_key() const = 0;
    virtual Bytes sign(ByteView message) const = 0;
    virtual PlatformAttestation attestation() const = 0;
    // The challenge is not used: every signer answers as attestation() does.
    virtual PlatformAttestation attestation_for_challenge(ByteView challenge) const { return attestation(); }
    virtual void generate_key(const KeyGenOptions& options) const = 0;
    virtual bool key_exists() const = 0;
    virtual void delete_key() const = 0;
    virtual const std::string& key_alias() const noexcept = 0;
    virtual StorageDescriptor storage_descriptor() const = 0;
};

// The post-quantum signer.
class PqcSigner {
public:
    virtual ~PqcSigner() = default;

    virtual PqcAlgorithm algorithm() const noexcept = 0;
    virtual HardwareType hardware_type() const noexcept = 0;
    virtual Bytes public_key() const = 0;
    virtual Bytes sign(ByteView message) const = 0;
    virtual PlatformAttestation attestation() const = 0;
    virtual const std::string& key_alias() const noexcept = 0;
    virtual StorageDescriptor storage_descriptor() const = 0;
};

// Makes the deployment signer for `alias` on this platform without touching
// the key store. With require_hardware set it fails with NoHardware, since
// this platform has no hardware key store.
std::shared_ptr<HardwareSigner> create_hardware_signer(std::string_view alias, bool require_hardware);

class Folder;

// The same with the key folder `key_folder_name` inside `data_folder`, a
// data folder the caller reached (see private_folders.hpp), instead of the
// key folder named by the environment.
std::shared_ptr<HardwareSigner> create_hardware_signer(std::string_view alias, bool require_hardware,
                                                       const Folder& data_folder, const std::string& key_folder_name);

// The engine's factory for the deployment signer: makes the signer and loads
// the key named by `alias`, creating it when it does not exist yet. The
// caller serialises concurrent creators (the engine holds its bootstrap
// lock); the key store also never lets two creators overwrite each other.
std::shared_ptr<HardwareSigner> create_platform_signer(std::string_view alias);
std::shared_ptr<HardwareSigner> create_platform_signer(std::string_view alias, const Folder& data_folder,
                                                       const std::string& key_folder_name);

// Start-up report on where the deployment key lives: exactly one INFO or
// WARN event, chosen by the descriptor and ORVAN_PERSIST_KEYRING_PATH_OK.
void report_signer_storage(const HardwareSigner& signer, std::string_view signing_key_id);
void report_signer_storage(const StorageDescriptor& descriptor, std::string_view signing_key_id);

// Diagnostic targets of the library.
inline constexpr std::string_view kTargetLibrary = "orvan_keyring";
inline constexpr std::string_view kTargetPqc = "orvan_keyring::pqc";
inline constexpr std::string_view kTargetFactory = "orvan_keyring::factory";
inline constexpr std::string_view kTargetEngine = "orvan_persist::signer";

}  // namespace orvan::keyring
