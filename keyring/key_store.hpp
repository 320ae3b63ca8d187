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
// owns and no one else may write into, reached once by a checked walk and
// kept open for the signer's life (see private_folders.hpp): every later
// read, write, rename and removal happens inside it through its descriptor,
// never by path. A key is read only from a regular file (never through a
// symbolic link) that this user owns and no one else may read or write.
// Anything else is refused with StorageFailed naming the path, its owner and
// its mode. Folders the store makes are 0700 whatever the umask.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/per_process.hpp"
#include "keyring/keyring.hpp"
#include "keyring/private_folders.hpp"

namespace orvan::keyring {

// Where the engine keeps its files: the data folder, and the names of the
// bootstrap lock file and of the key folder in it. With ORVAN_DATA_DIR set
// to valid UTF-8 the folder is its value, unchanged (empty: the working
// directory), holding ".persist-bootstrap.lock" and "keyring"; otherwise it
// is "/tmp", holding "orvan-persist-bootstrap.lock" and
// "orvan-persist-keyring".
struct DataFolderLayout {
    std::filesystem::path folder;
    std::string lock_name;
    std::string key_folder_name;
};
DataFolderLayout data_folder_layout();

// The key folder of that layout, made absolute against the working
// directory: "$ORVAN_DATA_DIR/keyring" or "/tmp/orvan-persist-keyring".
std::filesystem::path default_key_directory();

// File name of the key for an alias: "key-<encoded alias>.p256.pem". Bytes
// other than ASCII letters, digits, '-' and '_' are written as %XX (so '.',
// '/' and NUL never reach the file system); very long aliases are encoded as
// "~sha256-<hex of the alias>".
std::string key_file_name(std::string_view alias);

class KeyStoreSigner final : public HardwareSigner {
public:
    // The key folder `directory`, reached by path when first needed.
    KeyStoreSigner(std::string alias, std::filesystem::path directory);
    // The key folder `folder_name` inside `holder`, an open data folder.
    KeyStoreSigner(std::string alias, const Folder& holder, const std::string& folder_name);
    ~KeyStoreSigner() override;
    KeyStoreSigner(const KeyStoreSigner&) = delete;
    KeyStoreSigner& operator=(const KeyStoreSigner&) = delete;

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
    // The key folder's descriptor, reached (and with `create` made) on first
    // use; -1 when it does not exist and `create` is false.
    int key_folder(bool create) const;

    std::string alias_;
    std::filesystem::path directory_;
    std::filesystem::path path_;
    std::string file_name_;
    // The folder holding the key folder and the key folder itself, each
    // reached once and kept until the signer goes: set once, never by name
    // again (a forked child has copies of both).
    mutable std::atomic<int> holder_fd_{-1};
    mutable std::atomic<int> key_fd_{-1};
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
