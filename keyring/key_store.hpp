// File-backed key store for the deployment signer.
//
// Each key is an ECDSA P-256 private key in its own file (PKCS#8 PEM, mode
// 0600) inside the key folder, named after an encoding of its alias that
// cannot leave the folder. Keys are created atomically: written to a
// temporary file in the same folder, flushed to disk, then moved into place
// with a no-replace rename, so an existing key is never overwritten and two
// racing creators end up sharing one key.
//
// A key is created or read only in a folder that the engine's effective user
// owns and no one else may write into, itself inside a folder no one else may
// rename it from (see private_folders.hpp); a key is read only from a regular
// file (never through a symbolic link) that this user owns and no one else
// may read or write. Anything else is refused with StorageFailed naming the
// path. Folders the store makes are 0700 whatever the umask.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/per_process.hpp"
#include "keyring/keyring.hpp"

namespace orvan::keyring {

// The key folder: "$ORVAN_DATA_DIR/keyring" when ORVAN_DATA_DIR is set to
// valid UTF-8 (made absolute against the working directory), otherwise
// "/tmp/orvan-persist-keyring", beside the engine's bootstrap lock file.
std::filesystem::path default_key_directory();

// File name of the key for an alias: "key-<encoded alias>.p256.pem". Bytes
// other than ASCII letters, digits, '-' and '_' are written as %XX (so '.',
// '/' and NUL never reach the file system); very long aliases are encoded as
// "~sha256-<hex of the alias>".
std::string key_file_name(std::string_view alias);

class KeyStoreSigner final : public HardwareSigner {
public:
    KeyStoreSigner(std::string alias, std::filesystem::path directory);

    ClassicalAlgorithm algorithm() const noexcept override { return ClassicalAlgorithm::EcdsaP256; }
    HardwareType hardware_type() const noexcept override { return HardwareType::SoftwareOnly; }
    // 65-byte uncompressed point: 0x04, X, Y.
    Bytes public_key() const override;
    // DER-encoded ECDSA signature over SHA-256 of the message.
    Bytes sign(ByteView message) const override;
    PlatformAttestation attestation() const override;
    // Creates the key; KeyAlreadyExists when the alias already has one.
    void generate_key(const KeyGenOptions& options) const override;
    bool key_exists() const override;
    void delete_key() const override;
    const std::string& key_alias() const noexcept override { return alias_; }
    StorageDescriptor storage_descriptor() const override;

    // Loads the key, creating it first when it does not exist. Returns true
    // when this call created it.
    bool load_or_create_key() const;

    const std::filesystem::path& key_path() const noexcept { return path_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    struct Loaded;
    std::shared_ptr<const Loaded> lookup_key() const;
    void ensure_directory() const;

    std::string alias_;
    std::filesystem::path directory_;
    std::filesystem::path path_;
    // The loaded key of the calling process: a forked child loads its own
    // (a parent thread may have held the parent's lock, or one of its
    // signing contexts, at the fork).
    struct Cached {
        std::mutex mutex;
        std::shared_ptr<const Loaded> loaded;
    };
    mutable PerProcess<Cached> cache_;
};

}  // namespace orvan::keyring
