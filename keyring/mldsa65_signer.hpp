// The software post-quantum signer: an ML-DSA-65 key pair derived from a
// 32-byte seed and held in memory for the life of the signer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "crypto/mldsa65.hpp"
#include "keyring/keyring.hpp"

namespace orvan::keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
public:
    // Takes ownership of the key pair. `seed_path` names the file the seed
    // came from, when it came from one.
    MlDsa65SoftwareSigner(std::string alias, crypto::MlDsa65KeyPair keypair,
                          std::optional<std::filesystem::path> seed_path);

    PqcAlgorithm algorithm() const noexcept override { return PqcAlgorithm::MlDsa65; }
    HardwareType hardware_type() const noexcept override { return HardwareType::SoftwareOnly; }
    // 1952-byte public key.
    Bytes public_key() const override;
    // 3309-byte deterministic signature.
    Bytes sign(ByteView message) const override;
    PlatformAttestation attestation() const override;
    const std::string& key_alias() const noexcept override { return alias_; }
    // SoftwareFile with the seed path, or InMemory without one.
    StorageDescriptor storage_descriptor() const override;

    const std::optional<std::filesystem::path>& seed_path() const noexcept { return seed_path_; }

private:
    std::string alias_;
    std::optional<std::filesystem::path> seed_path_;
    crypto::MlDsa65KeyPair keypair_;
};

}  // namespace orvan::keyring
