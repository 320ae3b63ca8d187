/*
 * Implements the software ML-DSA-65 signer. Key operations pass straight to the owned key pair.
 * The attestation and the storage descriptor are derived from whether a seed path was given.
 */
#include "keyring/mldsa65_signer.hpp"

#include "core/events.hpp"

namespace orvan::keyring {

// Members are initialised in declaration order: alias_, seed_path_, then keypair_. Both events,
// the warning included, fire on every construction, and they read alias_ after it has been moved
// in.
MlDsa65SoftwareSigner::MlDsa65SoftwareSigner(std::string alias, crypto::MlDsa65KeyPair keypair,
                                             std::optional<std::filesystem::path> seed_path)
    : alias_(std::move(alias)), seed_path_(std::move(seed_path)), keypair_(std::move(keypair)) {
    events::info(kTargetPqc, "MlDsa65SoftwareSigner: key imported from bytes", {{"alias", alias_}});
    events::warn(kTargetPqc,
               "MlDsa65SoftwareSigner: software-only signer with no hardware binding; "
               "used for the cold-path ML-DSA-65 fill-in only",
               {{"alias", alias_}});
}

Bytes MlDsa65SoftwareSigner::public_key() const { return keypair_.public_key(); }

Bytes MlDsa65SoftwareSigner::sign(ByteView message) const { return keypair_.sign(message); }

// The storage field is "software-file:" followed by the seed path text, for example
// software-file:/srv/seed.bin, or "memory" when there is no path.
PlatformAttestation MlDsa65SoftwareSigner::attestation() const {
    return PlatformAttestation{
        "seed-bytes-or-file",
        seed_path_ ? "software-file:" + path_to_text(*seed_path_) : std::string("memory"),
        "software-only ML-DSA-65 signer with no hardware binding; it serves the cold-path post-quantum fill-in of "
        "federation_keys, federation_attestations and federation_revocations, while the classical Ed25519 "
        "signature covers the synchronous path",
    };
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
    if (seed_path_) return StorageDescriptor::SoftwareFile{*seed_path_};
    return StorageDescriptor::InMemory{};
}

}  // namespace orvan::keyring
