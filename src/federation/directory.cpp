/*
 * Keeps the federation key directory. Public keys, attestations and revocations are checked,
 * written to PostgreSQL or SQLite through dispatch, and then completed with a post-quantum
 * signature over their envelope plus classical signature. A write may carry a PqcFillContext,
 * built by key_fill, attestation_fill or revocation_fill from the engine's PqcIdentity. After the
 * row is stored, spawn_fill hands that context to a worker or runs it inline, and fill_row signs
 * it with cold_path_pqc_sign and attaches the result. run_pqc_sweep lists hybrid-pending rows per
 * table and completes them the same way, and the reads and verifier lookup closures route through
 * dispatch.
 */
#include "federation/directory.hpp"

#include <exception>
#include <type_traits>
#include <variant>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "signing/local_signer.hpp"

namespace orvan::federation {

namespace {

// Calls pg with the PgStore or lite with the SqliteStore. decltype(auto) needs both lambdas to
// return the same type, and void arms fit as well as value arms.
template <class Pg, class Lite>
decltype(auto) dispatch(const store::StoreBackend& backend, Pg&& pg, Lite&& lite) {
    if (const auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg(**p);
    return lite(*std::get<std::shared_ptr<store::SqliteStore>>(backend));
}

// Hands the completion of a written row to `spawn`; when it cannot take it
// (no worker could be started in this process, or the pool is closing), the
// row is completed here before the write returns rather than left pending.
void spawn_fill(const Spawner& spawn, const store::StoreBackend& backend, std::optional<PqcFillContext> fill,
                void (*body)(const store::StoreBackend&, const PqcFillContext&)) {
    // With no fill context or an empty spawner, no completion is attempted here, and the row keeps
    // only its classical signature.
    if (!fill || !spawn) return;
    // The context moves into a shared pointer so the task and the inline fallback share one copy.
    // The backend copy captured by the task holds the store's shared pointer for as long as the
    // task lives.
    auto work = std::make_shared<PqcFillContext>(std::move(*fill));
    // spawn returns false when it cannot take the task, and the body then runs on this thread
    // before the write returns.
    if (!spawn([backend, work, body] { body(backend, *work); })) body(backend, *work);
}

std::optional<PqcFillContext> make_fill(const std::optional<PqcIdentity>& id, const std::string& row_id,
                                        const json::Value& envelope, const std::string& classical) {
    // Without an identity or its signer there is nothing to sign with, so no fill is built.
    if (!id || !id->signer) return std::nullopt;
    return PqcFillContext{row_id, envelope, classical, id->signer};
}

// One background completion: sign, then attach; every failure is logged.
template <class Attach>
void fill_row(const PqcFillContext& fill, std::string_view id_field, std::string_view attach_failed_message,
              Attach attach) {
    // A signing failure is logged and the row is left as it is; attach runs only once a signature
    // exists. DomainError and std::exception thrown by attach are logged and not rethrown, so the
    // background task ends quietly.
    PqcSignResult signed_row = cold_path_pqc_sign(*fill.signer, fill.envelope, fill.classical_signature);
    if (!signed_row.value) {
        events::warn(kEventTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                     {{id_field, fill.id}, {"error", signed_row.error}});
        return;
    }
    try {
        attach(*signed_row.value);
    } catch (const DomainError& e) {
        events::warn(kEventTarget, attach_failed_message, {{id_field, fill.id}, {"error", e.display()}});
    } catch (const std::exception& e) {
        events::warn(kEventTarget, attach_failed_message, {{id_field, fill.id}, {"error", std::string(e.what())}});
    }
}

// The sweep over one table.
template <class List, class Attach>
SweepCounts sweep_table(List list, Attach attach, std::string_view list_failed_message, std::string_view id_field,
                        std::string_view attach_failed_message, const keyring::PqcSigner& signer) {
    // Counts start at zero, and a failed list returns them unchanged with nothing signed.
    SweepCounts counts;
    std::vector<PendingRow> rows;
    try {
        rows = list();
    } catch (const DomainError& e) {
        events::warn(kEventTarget, list_failed_message, {{"error", e.display()}});
        return counts;
    } catch (const std::exception& e) {
        events::warn(kEventTarget, list_failed_message, {{"error", std::string(e.what())}});
        return counts;
    }
    // scanned counts every listed row, including those left untouched when a stop ends the loop.
    counts.scanned = static_cast<int64_t>(rows.size());
    for (const PendingRow& row : rows) {
        // The start-up sweep ends early when its engine is released; the
        // rows left stay pending for the next sweep.
        if (TaskPool::stopping()) break;
        // A post-quantum half must cover the bytes the classical half covers.
        // Where the stored envelope no longer reproduces the recorded content
        // hash (a row PostgreSQL stored before envelopes kept their text
        // beside the jsonb column, which prints some numbers otherwise),
        // those bytes cannot be recovered: leave the row pending rather than
        // sign something else.
        if (row.content_hash && canonical_sha256_hex(row.envelope) != *row.content_hash) {
            // A hash mismatch is counted as failed and logged under the same message as a signing
            // failure.
            events::warn(kEventTarget, "sweep: cold_path_pqc_sign failed",
                         {{id_field, row.id},
                          {"error", std::string("stored envelope no longer matches original_content_hash")}});
            ++counts.failed;
            continue;
        }
        // The classical signature is passed along so that the new signature covers the envelope
        // and that signature together.
        PqcSignResult signed_row = cold_path_pqc_sign(signer, row.envelope, row.classical_signature);
        if (!signed_row.value) {
            events::warn(kEventTarget, "sweep: cold_path_pqc_sign failed", {{id_field, row.id}, {"error", signed_row.error}});
            ++counts.failed;
            continue;
        }
        try {
            // Example: 5 rows with one hash mismatch, one attach Conflict and three attached give
            // scanned 5, signed 3, failed 1, because a Conflict counts as neither signed nor
            // failed.
            attach(row.id, *signed_row.value);
            ++counts.signed_;
        } catch (const FederationError& e) {
            // Conflict means another worker completed the row first, so it is logged at debug
            // level and not counted as failed.
            if (e.kind() == FederationError::Kind::Conflict) {
                events::debug(kEventTarget, "sweep: row hybrid-completed by another worker", {{id_field, row.id}});
            } else {
                events::warn(kEventTarget, attach_failed_message, {{id_field, row.id}, {"error", e.display()}});
                ++counts.failed;
            }
        } catch (const std::exception& e) {
            events::warn(kEventTarget, attach_failed_message, {{id_field, row.id}, {"error", std::string(e.what())}});
            ++counts.failed;
        }
    }
    return counts;
}

}  // namespace

// No identity exists without a local signer that holds a post-quantum signer. The own-key row
// pairs the signer's key id with its base64 public key, which key_fill compares against
// pubkey_ed25519_base64.
std::optional<PqcIdentity> pqc_identity_of(const std::shared_ptr<const LocalSigner>& local_signer) {
    if (!local_signer || !local_signer->pqc_signer()) return std::nullopt;
    return PqcIdentity{local_signer->pqc_signer(), OwnKeyRow{local_signer->key_id(), local_signer->public_key_b64()}};
}

std::optional<PqcFillContext> key_fill(const std::optional<PqcIdentity>& id, const KeyRecord& record) {
    // Only the engine's own key speaks for itself: a row under its key id
    // holding another agent's public key is that agent's to complete.
    if (!id || record.key_id != id->own_key.key_id ||
        record.pubkey_ed25519_base64 != id->own_key.pubkey_ed25519_base64)
        return std::nullopt;
    // The fill id is the record's key_id, and the envelope and classical signature come straight
    // from the record.
    return make_fill(id, record.key_id, record.registration_envelope, record.scrub_signature_classical);
}
// Attestations and revocations have no own-key check: any identity with a signer gets a fill.
std::optional<PqcFillContext> attestation_fill(const std::optional<PqcIdentity>& id, const Attestation& record) {
    return make_fill(id, record.attestation_id, record.attestation_envelope, record.scrub_signature_classical);
}
std::optional<PqcFillContext> revocation_fill(const std::optional<PqcIdentity>& id, const Revocation& record) {
    return make_fill(id, record.revocation_id, record.revocation_envelope, record.scrub_signature_classical);
}

// ---- writes -----------------------------------------------------------------

KeyWriteOutcome put_public_key(const store::StoreBackend& backend, KeyRecord record,
                               std::optional<PqcFillContext> fill, const Spawner& spawn) {
    // All texts and the envelope's numbers are checked before dispatch, so a rejected record
    // writes nothing and spawns nothing.
    check_key_text<FederationError>("key_id", record.key_id, kMaxKeyIdBytes);
    check_key_text<FederationError>("identity_type", record.identity_type);
    check_key_text<FederationError>("identity_ref", record.identity_ref);
    check_key_text<FederationError>("scrub_key_id", record.scrub_key_id, kMaxKeyIdBytes);
    json::check_stored_numbers<FederationError>("registration_envelope", record.registration_envelope);
    // A write that throws skips spawn_fill, so no completion runs for a row that was not stored.
    const KeyWriteOutcome out = dispatch(
        backend, [&](const store::PgStore& s) { return pg_put_public_key(s, record); },
        [&](const store::SqliteStore& s) { return sqlite_put_public_key(s, record); });
    // Spawned only after the row exists, since the attach updates that stored row.
    spawn_fill(spawn, backend, std::move(fill), &run_key_pqc_fill);
    return out;
}

void put_attestation(const store::StoreBackend& backend, Attestation record, std::optional<PqcFillContext> fill,
                     const Spawner& spawn) {
    // Same order as put_public_key: checks, then the write, then the completion, with no outcome
    // returned.
    check_key_text<FederationError>("attesting_key_id", record.attesting_key_id, kMaxKeyIdBytes);
    check_key_text<FederationError>("attested_key_id", record.attested_key_id, kMaxKeyIdBytes);
    check_key_text<FederationError>("scrub_key_id", record.scrub_key_id, kMaxKeyIdBytes);
    json::check_stored_numbers<FederationError>("attestation_envelope", record.attestation_envelope);
    dispatch(
        backend, [&](const store::PgStore& s) { pg_put_attestation(s, record); },
        [&](const store::SqliteStore& s) { sqlite_put_attestation(s, record); });
    if (fill) fill->id = record.attestation_id;  // as stored
    spawn_fill(spawn, backend, std::move(fill), &run_attestation_pqc_fill);
}

void put_revocation(const store::StoreBackend& backend, Revocation record, std::optional<PqcFillContext> fill,
                    const Spawner& spawn) {
    // Same order as put_attestation, with the fill id reset to the stored revocation_id before
    // spawning.
    check_key_text<FederationError>("revoked_key_id", record.revoked_key_id, kMaxKeyIdBytes);
    check_key_text<FederationError>("revoking_key_id", record.revoking_key_id, kMaxKeyIdBytes);
    check_key_text<FederationError>("scrub_key_id", record.scrub_key_id, kMaxKeyIdBytes);
    json::check_stored_numbers<FederationError>("revocation_envelope", record.revocation_envelope);
    dispatch(
        backend, [&](const store::PgStore& s) { pg_put_revocation(s, record); },
        [&](const store::SqliteStore& s) { sqlite_put_revocation(s, record); });
    if (fill) fill->id = record.revocation_id;  // as stored
    spawn_fill(spawn, backend, std::move(fill), &run_revocation_pqc_fill);
}

// ---- reads --------------------------------------------------------------------

std::optional<KeyRecord> lookup_key_record(const store::StoreBackend& backend, const std::string& key_id) {
    // Each read only routes to its backend's function; results and exceptions pass through
    // unchanged.
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_lookup_key_record(s, key_id); },
        [&](const store::SqliteStore& s) { return sqlite_lookup_key_record(s, key_id); });
}
std::vector<KeyRecord> lookup_keys_for_identity(const store::StoreBackend& backend, const std::string& identity_ref) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_lookup_keys_for_identity(s, identity_ref); },
        [&](const store::SqliteStore& s) { return sqlite_lookup_keys_for_identity(s, identity_ref); });
}
std::vector<Attestation> list_attestations_for(const store::StoreBackend& backend, const std::string& key_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_attestations_for(s, key_id); },
        [&](const store::SqliteStore& s) { return sqlite_list_attestations_for(s, key_id); });
}
std::vector<Attestation> list_attestations_by(const store::StoreBackend& backend, const std::string& key_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_attestations_by(s, key_id); },
        [&](const store::SqliteStore& s) { return sqlite_list_attestations_by(s, key_id); });
}
std::vector<Revocation> revocations_for(const store::StoreBackend& backend, const std::string& key_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_revocations_for(s, key_id); },
        [&](const store::SqliteStore& s) { return sqlite_revocations_for(s, key_id); });
}
std::optional<Ed25519VerifyingKey> lookup_verifying_key(const store::StoreBackend& backend,
                                                        const std::string& key_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_lookup_verifying_key(s, key_id); },
        [&](const store::SqliteStore& s) { return sqlite_lookup_verifying_key(s, key_id); });
}
PublicKeySample sample_public_keys(const store::StoreBackend& backend, uint64_t n) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_sample_public_keys(s, n); },
        [&](const store::SqliteStore& s) { return sqlite_sample_public_keys(s, n); });
}

namespace {
// PostgreSQL text cannot hold a NUL byte, so on that backend such a key id matches no row and is
// answered as not found without a query.
bool names_no_storable_key(const store::StoreBackend& backend, std::string_view key_id) {
    return store::is_postgres(backend) && key_id.find('\0') != std::string_view::npos;
}
}  // namespace

verify::DirectoryKeyLookup directory_key_lookup(const store::StoreBackend& backend) {
    // The closure holds backend by reference, so the backend must outlive every use of the
    // returned lookup.
    return [&backend](std::string_view key_id) -> verify::DirectoryKeyLookupResult {
        // An empty optional means not found; a string in the result means the lookup failed.
        if (names_no_storable_key(backend, key_id)) return std::optional<verify::DirectoryKeys>();
        try {
            std::optional<KeyRecord> row = lookup_key_record(backend, std::string(key_id));
            if (!row) return std::optional<verify::DirectoryKeys>();
            return std::optional<verify::DirectoryKeys>(
                verify::DirectoryKeys{row->pubkey_ed25519_base64, row->pubkey_ml_dsa_65_base64});
        } catch (const DomainError& e) {
            // Errors become the string arm of the result instead of propagating out of the
            // closure.
            return e.display();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
}

verify::TraceKeyLookup trace_key_lookup(const store::StoreBackend& backend) {
    return [&backend](std::string_view key_id) -> verify::TraceKeyLookupResult {
        // Unlike the directory lookup, only DomainError is turned into a result string; other
        // exceptions leave the closure.
        if (names_no_storable_key(backend, key_id)) return std::optional<std::array<std::uint8_t, 32>>();
        try {
            return lookup_verifying_key(backend, std::string(key_id));
        } catch (const DomainError& e) {
            return e.display();
        }
    };
}

// ---- post-quantum completion ------------------------------------------------------

void attach_key_pqc_signature(const store::StoreBackend& backend, const std::string& key_id,
                              const std::string& pubkey_ml_dsa_65_base64, const std::string& scrub_signature_pqc) {
    // Key rows take the ML-DSA-65 public key as well as the signature; attestations and
    // revocations take only the signature.
    dispatch(
        backend,
        [&](const store::PgStore& s) { pg_attach_key_pqc_signature(s, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc); },
        [&](const store::SqliteStore& s) {
            sqlite_attach_key_pqc_signature(s, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
        });
}
void attach_attestation_pqc_signature(const store::StoreBackend& backend, const std::string& attestation_id,
                                      const std::string& scrub_signature_pqc) {
    dispatch(
        backend, [&](const store::PgStore& s) { pg_attach_attestation_pqc_signature(s, attestation_id, scrub_signature_pqc); },
        [&](const store::SqliteStore& s) {
            sqlite_attach_attestation_pqc_signature(s, attestation_id, scrub_signature_pqc);
        });
}
void attach_revocation_pqc_signature(const store::StoreBackend& backend, const std::string& revocation_id,
                                     const std::string& scrub_signature_pqc) {
    dispatch(
        backend, [&](const store::PgStore& s) { pg_attach_revocation_pqc_signature(s, revocation_id, scrub_signature_pqc); },
        [&](const store::SqliteStore& s) {
            sqlite_attach_revocation_pqc_signature(s, revocation_id, scrub_signature_pqc);
        });
}

// The signed message is the canonical JSON text of the envelope followed by the decoded classical
// signature bytes. Example: a 200-byte canonical text and a 64-byte decoded signature give a
// 264-byte message. Each caught failure fills error with a step prefix and leaves value empty.
PqcSignResult cold_path_pqc_sign(const keyring::PqcSigner& signer, const json::Value& envelope,
                                 const std::string& classical_sig) {
    PqcSignResult out;
    std::string canonical;
    // Reserve is only a size hint; the canonical text can grow past it.
    canonical.reserve(256);
    json::write_canonical(envelope, canonical);
    auto classical = base64_decode(classical_sig);
    // A classical signature that is not valid base64 stops here, before the signer is called.
    if (!classical) {
        out.error = "classical_sig base64 decode: " + classical.error();
        return out;
    }
    keyring::Bytes message;
    message.reserve(canonical.size() + classical->size());
    message.insert(message.end(), canonical.begin(), canonical.end());
    message.insert(message.end(), classical->begin(), classical->end());
    keyring::Bytes signature;
    try {
        signature = signer.sign(message);
    } catch (const keyring::KeyringError& e) {
        out.error = "sign: " + e.text();
        return out;
    } catch (const std::exception& e) {
        out.error = std::string("sign: ") + e.what();
        return out;
    }
    keyring::Bytes public_key;
    try {
        public_key = signer.public_key();
    } catch (const keyring::KeyringError& e) {
        out.error = "public_key: " + e.text();
        return out;
    } catch (const std::exception& e) {
        out.error = std::string("public_key: ") + e.what();
        return out;
    }
    // Both halves are base64-encoded: the signer's public key and the new signature.
    out.value = PqcSignature{base64_encode(public_key), base64_encode(signature)};
    return out;
}

// Key completion also passes the signer's public key, so the key row records the ML-DSA-65 key
// that signed it.
void run_key_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill) {
    fill_row(fill, "key_id", "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending",
             [&](const PqcSignature& s) { attach_key_pqc_signature(backend, fill.id, s.public_key_b64, s.signature_b64); });
}
void run_attestation_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill) {
    fill_row(fill, "attestation_id", "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending",
             [&](const PqcSignature& s) { attach_attestation_pqc_signature(backend, fill.id, s.signature_b64); });
}
void run_revocation_pqc_fill(const store::StoreBackend& backend, const PqcFillContext& fill) {
    fill_row(fill, "revocation_id", "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending",
             [&](const PqcSignature& s) { attach_revocation_pqc_signature(backend, fill.id, s.signature_b64); });
}

// ---- sweep ----------------------------------------------------------------------

PqcSweepReport run_pqc_sweep(const store::StoreBackend& backend, const PqcIdentity& identity, int64_t batch) {
    // Tables are swept in a fixed order of keys, attestations, then revocations, with batch passed
    // to each listing. A failed listing zeroes only that table's counts, and the next table still
    // runs.
    PqcSweepReport r;
    const keyring::PqcSigner& signer = *identity.signer;
    // own_key narrows the key listing; the attestation and revocation listings take no owner.
    const std::optional<OwnKeyRow> own_key = identity.own_key;
    r.keys = sweep_table(
        [&] {
            return dispatch(
                backend, [&](const store::PgStore& s) { return pg_list_hybrid_pending_keys(s, batch, own_key); },
                [&](const store::SqliteStore& s) { return sqlite_list_hybrid_pending_keys(s, batch, own_key); });
        },
        [&](const std::string& id, const PqcSignature& s) {
            attach_key_pqc_signature(backend, id, s.public_key_b64, s.signature_b64);
        },
        "sweep_keys: list_hybrid_pending_keys failed", "key_id", "sweep: attach_key_pqc_signature failed", signer);
    r.attestations = sweep_table(
        [&] {
            return dispatch(
                backend, [&](const store::PgStore& s) { return pg_list_hybrid_pending_attestations(s, batch); },
                [&](const store::SqliteStore& s) { return sqlite_list_hybrid_pending_attestations(s, batch); });
        },
        [&](const std::string& id, const PqcSignature& s) { attach_attestation_pqc_signature(backend, id, s.signature_b64); },
        "sweep_attestations: list failed", "attestation_id", "sweep: attach_attestation_pqc_signature failed",
        signer);
    r.revocations = sweep_table(
        [&] {
            return dispatch(
                backend, [&](const store::PgStore& s) { return pg_list_hybrid_pending_revocations(s, batch); },
                [&](const store::SqliteStore& s) { return sqlite_list_hybrid_pending_revocations(s, batch); });
        },
        [&](const std::string& id, const PqcSignature& s) { attach_revocation_pqc_signature(backend, id, s.signature_b64); },
        "sweep_revocations: list failed", "revocation_id", "sweep: attach_revocation_pqc_signature failed", signer);
    // The report's totals are the sums of the three tables' counts.
    r.scanned = r.keys.scanned + r.attestations.scanned + r.revocations.scanned;
    r.signed_ = r.keys.signed_ + r.attestations.signed_ + r.revocations.signed_;
    r.failed = r.keys.failed + r.attestations.failed + r.revocations.failed;
    return r;
}

PqcSweepReport pg_run_pqc_sweep(const std::shared_ptr<store::PgStore>& store, const PqcIdentity& identity,
                                int64_t batch) {
    // Wraps the shared pointer in a StoreBackend and runs the same sweep.
    return run_pqc_sweep(store::StoreBackend(store), identity, batch);
}
PqcSweepReport sqlite_run_pqc_sweep(const std::shared_ptr<store::SqliteStore>& store, const PqcIdentity& identity,
                                    int64_t batch) {
    // The SQLite form likewise wraps its pointer and runs the shared sweep.
    return run_pqc_sweep(store::StoreBackend(store), identity, batch);
}

void run_pqc_sweep_on_init(const std::shared_ptr<store::PgStore>& store, const PqcIdentity& identity) {
    // The startup sweep uses kStartupSweepBatch and only logs its counts; nothing is returned to
    // the caller.
    const PqcSweepReport r = pg_run_pqc_sweep(store, identity, kStartupSweepBatch);
    events::info(kEventTarget, "orvan-persist v0.3.2: cold-path PQC sweep on init complete",
                 {{"scanned", r.scanned},
                  {"signed", r.signed_},
                  {"failed", r.failed},
                  {"keys_signed", r.keys.signed_},
                  {"attestations_signed", r.attestations.signed_},
                  {"revocations_signed", r.revocations.signed_}});
}

bool start_pqc_sweep_on_init(const Spawner& spawn, const store::StoreBackend& backend,
                             const std::shared_ptr<const LocalSigner>& local_signer, bool pqc_sweep_on_init) {
    // Each unmet condition returns false without spawning: sweep disabled, no PQC identity, a
    // backend that is not PostgreSQL, or no spawner.
    if (!pqc_sweep_on_init) return false;
    std::optional<PqcIdentity> identity = pqc_identity_of(local_signer);
    if (!identity) return false;
    const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend);
    if (!pg) return false;
    if (!spawn) return false;
    // The task owns copies of the store pointer and the identity, and the result is spawn's own
    // answer on whether it took the task.
    return spawn([store = *pg, identity = std::move(*identity)] { run_pqc_sweep_on_init(store, identity); });
}

}  // namespace orvan::federation
