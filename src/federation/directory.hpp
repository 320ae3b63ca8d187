// The federation directory as the engine uses it: every store operation
// dispatched on the engine's backend, the post-quantum completion that a
// write starts in the background, the sweep over rows still waiting for
// their post-quantum half, and the sweep an engine runs once at start-up.
//
//   auto id = federation::pqc_identity_of(local_signer);          // may be empty
//   federation::put_public_key(backend, record, federation::key_fill(id, record), spawn);
//   PqcSweepReport r = federation::run_pqc_sweep(backend, *id, 1000);
//
// Failures are FederationError values (StoreError for the verifying-key
// lookup and the key census).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task_pool.hpp"
#include "federation/records.hpp"
#include "keyring/keyring.hpp"
#include "store/backend.hpp"
#include "verify/hybrid.hpp"
#include "verify/trace.hpp"
#include "store/directory/directory_store.hpp"

namespace orvan {
class LocalSigner;
}

namespace orvan::federation {

// Target of the directory's diagnostic events.
inline constexpr std::string_view kEventTarget = "orvan_persist::federation";

// The engine's own post-quantum signing identity: the ML-DSA-65 signer of its
// local identity, and that identity's own directory row (its key id and
// Ed25519 public key).
struct PqcIdentity {
    std::shared_ptr<const keyring::PqcSigner> signer;
    OwnKeyRow own_key;
};

// The identity of a local signer that carries a post-quantum key, or nothing.
std::optional<PqcIdentity> pqc_identity_of(const std::shared_ptr<const LocalSigner>& local_signer);

// What a write hands to the background completion of its new row.
struct PqcFillContext {
    std::string id;
    json::Value envelope;
    std::string classical_signature;
    std::shared_ptr<const keyring::PqcSigner> signer;
};

// Contexts for the three row kinds.  Key rows are only completed with the
// engine's key when they are the engine's own row (key_id equal to its local
// key id): the ML-DSA-65 public key stored in a row is that identity's key,
// and the engine must not claim another identity's post-quantum key as its
// own.  Other key rows wait for their owner's attach_key_pqc_signature.
std::optional<PqcFillContext> key_fill(const std::optional<PqcIdentity>& id, const KeyRecord& record);
std::optional<PqcFillContext> attestation_fill(const std::optional<PqcIdentity>& id, const Attestation& record);
std::optional<PqcFillContext> revocation_fill(const std::optional<PqcIdentity>& id, const Revocation& record);

// Queues detached work (the engine's pool); false when the work was dropped.
// An empty spawner starts nothing.
using Spawner = std::function<bool(std::function<void()>)>;

// A spawner over a task pool.
inline Spawner spawner_of(TaskPool& pool) {
    return [&pool](std::function<void()> work) { return pool.spawn(std::move(work)); };
}

// ---- writes ---------------------------------------------------------------
// After a successful write (for keys also an identical re-write) and when
// `fill` is given, the completion of the row is queued with `spawn` and the
// call returns without waiting for it; when `spawn` does not take it, the
// row is completed before the call returns.

KeyWriteOutcome put_public_key(const store::StoreBackend& backend, KeyRecord record,
                               std::optional<PqcFillContext> fill, const Spawner& spawn);
void put_attestation(const store::StoreBackend& backend, Attestation record, std::optional<PqcFillContext> fill,
                     const Spawner& spawn);
void put_revocation(const store::StoreBackend& backend, Revocation record, std::optional<PqcFillContext> fill,
                    const Spawner& spawn);

// ---- reads ----------------------------------------------------------------

std::optional<KeyRecord> lookup_key_record(const store::StoreBackend& backend, const std::string& key_id);
std::vector<KeyRecord> lookup_keys_for_identity(const store::StoreBackend& backend, const std::string& identity_ref);
std::vector<Attestation> list_attestations_for(const store::StoreBackend& backend, const std::string& key_id);
std::vector<Attestation> list_attestations_by(const store::StoreBackend& backend, const std::string& key_id);
std::vector<Revocation> revocations_for(const store::StoreBackend& backend, const std::string& key_id);
// StoreError on failure (see directory_store.hpp).
std::optional<Ed25519VerifyingKey> lookup_verifying_key(const store::StoreBackend& backend,
                                                        const std::string& key_id);
PublicKeySample sample_public_keys(const store::StoreBackend& backend, uint64_t n);

// The key lookups of the signature checks: a key's directory row (whatever
// its validity, revocation or trust), or its verifying key. A failed lookup
// comes back as its text, which the checks fold into their own tokens. A key
// id holding U+0000 names no key a PostgreSQL store can hold, so it finds
// none there, as it finds none on SQLite unless such a key is stored (ids
// are matched whole).
verify::DirectoryKeyLookup directory_key_lookup(const store::StoreBackend& backend);
verify::TraceKeyLookup trace_key_lookup(const store::StoreBackend& backend);

// ---- post-quantum completion ------------------------------------------------

void attach_key_pqc_signature(const store::StoreBackend& backend, const std::string& key_id,
                              const std::string& pubkey_ml_dsa_65_base64, const std::string& scrub_signature_pqc);
void attach_attestation_pqc_signature(const store::StoreBackend& backend, const std::string& attestation_id,
                                      const std::string& scrub_signature_pqc);
void attach_revocation_pqc_signature(const store::StoreBackend& backend, const std::string& revocation_id,
                                     const std::string& scrub_signature_pqc);

struct PqcSignature {
    std::string public_key_b64;
    std::string signature_b64;
};

// Signs the canonical bytes of `envelope` followed by the decoded classical
// signature.  Failures are returned as text: "classical_sig base64 decode: {}",
// "sign: {}", "public_key: {}".
struct PqcSignResult {
    std::optional<PqcSignature> value;
    std::string error;
};
PqcSignResult cold_path_pqc_sign(const keyring::PqcSigner& signer, const json::Value& envelope,
                                 const std::string& classical_sig);

// The background completion of one written row (logs its failures only).
void run_key_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill);
void run_attestation_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill);
void run_revocation_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill);

// ---- sweep ----------------------------------------------------------------

struct SweepCounts {
    int64_t scanned = 0;
    int64_t signed_ = 0;
    int64_t failed = 0;
    bool operator==(const SweepCounts&) const = default;
};

struct PqcSweepReport {
    int64_t scanned = 0;
    int64_t signed_ = 0;
    int64_t failed = 0;
    SweepCounts keys;
    SweepCounts attestations;
    SweepCounts revocations;
};

// Completes at most `batch` pending rows per table (keys: only the engine's
// own row), oldest first.  Never fails: listing, signing and attach failures
// are logged and counted.  A row completed by another worker meanwhile
// counts as scanned only.  Rows that cannot be completed (a classical
// signature that is not base64, an envelope that no longer reproduces its
// content hash) are counted as failed on every call, so a caller draining a
// backlog stops once a call signs nothing.
PqcSweepReport run_pqc_sweep(const store::StoreBackend& backend, const PqcIdentity& identity, int64_t batch);
PqcSweepReport pg_run_pqc_sweep(const std::shared_ptr<store::PgStore>& store, const PqcIdentity& identity,
                                int64_t batch);
PqcSweepReport sqlite_run_pqc_sweep(const std::shared_ptr<store::SqliteStore>& store, const PqcIdentity& identity,
                                    int64_t batch);

// ---- start-up sweep ---------------------------------------------------------

inline constexpr int64_t kStartupSweepBatch = 1000;

// Body of the start-up task: one PostgreSQL sweep with a batch of 1000, then
// the INFO event "orvan-persist v0.3.2: cold-path PQC sweep on init complete".
void run_pqc_sweep_on_init(const std::shared_ptr<store::PgStore>& store, const PqcIdentity& identity);

// Called at the end of engine construction: when `pqc_sweep_on_init` is set,
// the local signer carries a post-quantum key and the backend is PostgreSQL,
// queues run_pqc_sweep_on_init with `spawn` and returns true; otherwise
// starts nothing.  Never throws for these cases.
bool start_pqc_sweep_on_init(const Spawner& spawn, const store::StoreBackend& backend,
                             const std::shared_ptr<const LocalSigner>& local_signer, bool pqc_sweep_on_init);

}  // namespace orvan::federation
