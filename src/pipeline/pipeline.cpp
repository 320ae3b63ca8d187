#include "pipeline/pipeline.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "crypto/primitives.hpp"
#include "ingest/envelope.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/parallel.hpp"
#include "pipeline/rows.hpp"
#include "store/directory/directory_store.hpp"
#include "store/traces/traces.hpp"
#include "verify/canonical.hpp"
#include "verify/trace.hpp"

namespace orvan::pipeline {

using ingest::BatchEnvelope;
using ingest::IngestError;
using json::Value;

namespace {

using Key = federation::Ed25519VerifyingKey;

std::string sha256_hex(std::string_view bytes) {
    return crypto::to_hex(crypto::sha256(crypto::bytes_of(bytes)));
}

// Each trace's share of the event rows with its features as compact JSON,
// for the event inserts that store the features with the rows.
std::vector<traces::TraceFeatureRows> feature_rows(const std::vector<traces::FeatureUpdate>& features,
                                                   const std::vector<std::size_t>& rows_per_trace) {
    std::vector<traces::TraceFeatureRows> per_trace(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
        auto& t = per_trace[i];
        t.trace_id = features[i].trace_id;
        t.thought_id = features[i].thought_id;
        t.agent_id_hash = features[i].agent_id_hash;
        t.rows = rows_per_trace[i];
        t.features = json::to_compact(features[i].features);
    }
    return per_trace;
}

// What the pipeline needs of the store, one implementation per backend.
class StoreAccess {
public:
    virtual ~StoreAccess() = default;
    virtual std::optional<Key> lookup_verifying_key(const std::string& key_id) const = 0;
    virtual federation::PublicKeySample sample_public_keys(std::uint64_t n) const = 0;
    // Stores the event rows; returns the counts and the indexes of the
    // feature entries still to be written by update_features (the backends
    // that bind the features with the rows need only those whose trace had
    // rows stored before).
    virtual traces::FeatureRowsInsert insert_events(const std::vector<traces::TraceEventRow>& rows,
                                                    const std::vector<traces::FeatureUpdate>& features,
                                                    const std::vector<std::size_t>& rows_per_trace) const = 0;
    virtual std::uint64_t insert_llm_calls(const std::vector<traces::TraceLlmCallRow>& rows) const = 0;
    virtual void update_features(const std::vector<traces::FeatureUpdate>& entries) const = 0;
};

class PgAccess final : public StoreAccess {
public:
    explicit PgAccess(const store::PgStore& s) : s_(s) {}
    std::optional<Key> lookup_verifying_key(const std::string& id) const override {
        return federation::pg_lookup_verifying_key(s_, id);
    }
    federation::PublicKeySample sample_public_keys(std::uint64_t n) const override {
        return federation::pg_sample_public_keys(s_, n);
    }
    traces::FeatureRowsInsert insert_events(const std::vector<traces::TraceEventRow>& rows,
                                            const std::vector<traces::FeatureUpdate>& features,
                                            const std::vector<std::size_t>& rows_per_trace) const override {
        return traces::pg_insert_trace_events_with_features(s_, rows, feature_rows(features, rows_per_trace));
    }
    std::uint64_t insert_llm_calls(const std::vector<traces::TraceLlmCallRow>& rows) const override {
        return traces::pg_insert_llm_calls(s_, rows);
    }
    void update_features(const std::vector<traces::FeatureUpdate>& entries) const override {
        traces::pg_update_features_batch(s_, entries);
    }

private:
    const store::PgStore& s_;
};

class SqliteAccess final : public StoreAccess {
public:
    explicit SqliteAccess(const store::SqliteStore& s) : s_(s) {}
    std::optional<Key> lookup_verifying_key(const std::string& id) const override {
        return federation::sqlite_lookup_verifying_key(s_, id);
    }
    federation::PublicKeySample sample_public_keys(std::uint64_t n) const override {
        return federation::sqlite_sample_public_keys(s_, n);
    }
    traces::FeatureRowsInsert insert_events(const std::vector<traces::TraceEventRow>& rows,
                                            const std::vector<traces::FeatureUpdate>& features,
                                            const std::vector<std::size_t>& rows_per_trace) const override {
        return traces::sqlite_insert_trace_events_with_features(s_, rows, feature_rows(features, rows_per_trace));
    }
    std::uint64_t insert_llm_calls(const std::vector<traces::TraceLlmCallRow>& rows) const override {
        return traces::sqlite_insert_llm_calls(s_, rows);
    }
    void update_features(const std::vector<traces::FeatureUpdate>& entries) const override {
        traces::sqlite_update_features_batch(s_, entries);
    }

private:
    const store::SqliteStore& s_;
};

// Any failure of a store step that is not already a StoreError becomes a
// backend StoreError with the step's own text.
template <class F>
auto store_step(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const StoreError&) {
        throw;
    } catch (const DomainError& e) {
        throw StoreError::backend(e.display());
    }
}

void warn_unknown_key(const ingest::CompleteTrace& t, const std::string& body_sha256, const StoreAccess& store) {
    std::optional<federation::PublicKeySample> census;
    try {
        census = store.sample_public_keys(5);
    } catch (const std::exception&) {
        // The census only decorates the warning; its failure is dropped.
    }
    if (!events::enabled(events::Level::Warn)) return;
    std::vector<events::Field> fields{
        {"envelope_signer_id", t.signature_key_id},
        {"looked_up_id_bytes_hex", hex_encode(std::string_view(t.signature_key_id))},
        {"looked_up_id_byte_len", static_cast<std::uint64_t>(t.signature_key_id.size())},
        {"wire_body_sha256", body_sha256},
    };
    if (census) {
        std::string sample = "[";
        for (std::size_t i = 0; i < census->key_ids.size(); ++i) {
            if (i) sample += ", ";
            sample += quoted_literal(census->key_ids[i]);
        }
        sample += "]";
        fields.emplace_back("accord_public_keys_size", census->count);
        fields.emplace_back("accord_public_keys_sample", sample);
    }
    events::warn(kTarget, "orvan-persist: verify_unknown_key \xe2\x80\x94 lookup miss", std::move(fields));
}

void warn_signature_mismatch(const ingest::CompleteTrace& t, const std::string& body_sha256) {
    if (!events::enabled(events::Level::Warn)) return;
    std::vector<events::Field> fields{
        {"envelope_signer_id", t.signature_key_id},
        {"wire_body_sha256", body_sha256},
    };
    try {
        auto d = verify::trace_canonical_digests(t);
        fields.emplace_back("canonical_9field_sha256", d.sha256_9field);
        fields.emplace_back("canonical_2field_sha256", d.sha256_2field);
        fields.emplace_back("canonical_9field_bytes_len", static_cast<std::uint64_t>(d.bytes_9field.size()));
        fields.emplace_back("canonical_2field_bytes_len", static_cast<std::uint64_t>(d.bytes_2field.size()));
    } catch (const std::exception&) {
        // Digests are diagnostics only.
    }
    fields.emplace_back("signature_b64_prefix", t.signature.substr(0, 16));
    events::warn(kTarget,
                 "orvan-persist: verify_signature_mismatch \xe2\x80\x94 both canonical forms tried, neither verified",
                 std::move(fields));
}

// Step 3: every trace verified before anything else happens. Key lookups
// run in trace order and are remembered for the length of the call (a batch
// from one agent asks the directory once); the signature checks then run in
// parallel and their outcomes are taken in trace order, so the first failing
// trace decides the error as it would in a sequential walk.
std::uint64_t verify_all(const BatchEnvelope& env, const std::string& body_sha256, const StoreAccess& store) {
    const std::size_t n = env.events.size();
    std::map<std::string, std::optional<Key>, std::less<>> keys;
    std::vector<const Key*> trace_keys(n, nullptr);
    std::size_t checkable = n;  // traces before the first unknown key or failed lookup
    std::optional<StoreError> lookup_failure;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& t = env.events[i].trace;
        auto it = keys.find(t.signature_key_id);
        if (it == keys.end()) {
            std::optional<Key> key;
            try {
                key = store_step([&] { return store.lookup_verifying_key(t.signature_key_id); });
            } catch (const StoreError& e) {
                lookup_failure = e;
                checkable = i;
                break;
            }
            it = keys.emplace(t.signature_key_id, key).first;
        }
        if (!it->second) {
            checkable = i;
            break;
        }
        trace_keys[i] = &*it->second;
    }
    std::vector<std::optional<verify::VerifyError>> outcomes(checkable);
    parallel_chunks(checkable, 8, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            outcomes[i] = verify::verify_trace_signature(env.events[i].trace, verify::VerifyingKey(*trace_keys[i]));
    });
    for (std::size_t i = 0; i < checkable; ++i) {
        if (const auto& err = outcomes[i]) {
            if (err->kind() == verify::VerifyError::Kind::SignatureMismatch)
                warn_signature_mismatch(env.events[i].trace, body_sha256);
            throw IngestError(*err);
        }
    }
    if (lookup_failure) throw IngestError(*lookup_failure);
    if (checkable < n) {
        const auto& t = env.events[checkable].trace;
        warn_unknown_key(t, body_sha256, store);
        throw IngestError(verify::VerifyError::unknown_key(t.signature_key_id));
    }
    return n;
}

// The data objects of every component of the batch, in batch order.
std::vector<const Value*> component_datas(const BatchEnvelope& env) {
    std::vector<const Value*> out;
    for (const auto& ev : env.events)
        for (const auto& c : ev.trace.components) out.push_back(&c.data);
    return out;
}

struct Stamp {
    std::string original_content_hash;
    std::string scrub_signature;
};

BatchSummary run(const StoreAccess& store, std::span<const std::uint8_t> body, const scrub::Scrubber& scrubber,
                 const keyring::HardwareSigner& signer, const std::string& scrub_key_id) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string body_sha256 = sha256_hex(text);

    BatchEnvelope env;
    try {
        env = ingest::parse_batch_envelope(text);
    } catch (const SchemaError& e) {
        throw IngestError(e);
    }
    BatchSummary summary;
    summary.envelopes_processed = env.events.size();
    summary.signatures_verified = verify_all(env, body_sha256, store);

    // Step 4: content hashes before scrubbing, one per component in batch order.
    // When the scrubber leaves the data as it is, the canonical bytes are
    // kept for the re-signing of step 7, which would write the same bytes.
    std::vector<Stamp> stamps;
    std::vector<std::string> kept_canon;
    const bool keep_canon = scrubber.keeps_data();
    {
        const auto datas = component_datas(env);
        stamps.resize(datas.size());
        if (keep_canon) kept_canon.resize(datas.size());
        parallel_chunks(datas.size(), 64, [&](std::size_t b, std::size_t e) {
            std::string canon;
            canon.reserve(4096);
            for (std::size_t i = b; i < e; ++i) {
                canon.clear();
                verify::write_canonical_json(*datas[i], canon);
                stamps[i].original_content_hash = "sha256:" + sha256_hex(canon);
                if (keep_canon) kept_canon[i] = canon;
            }
        });
    }

    // Step 5: scrub (no store connection is held here).
    try {
        summary.scrubbed_fields = scrubber.scrub(env);
    } catch (const scrub::ScrubError& e) {
        throw IngestError(e);
    }

    // Step 6: one stamp time for the batch.
    const Instant scrub_time = Instant::now().truncate_to_micros();

    // Step 7: re-sign every scrubbed component (the signer is safe to share
    // between threads; the first failure in component order is reported).
    {
        const auto datas = component_datas(env);
        if (datas.size() != stamps.size())
            throw IngestError::pipeline_invariant("pipeline_stamp_count",
                                                  "the scrubbed batch has another number of components");
        parallel_chunks(datas.size(), 32, [&](std::size_t b, std::size_t e) {
            std::string canon;
            canon.reserve(4096);
            for (std::size_t i = b; i < e; ++i) {
                const std::string* bytes = &canon;
                if (keep_canon) {
                    bytes = &kept_canon[i];
                } else {
                    canon.clear();
                    verify::write_canonical_json(*datas[i], canon);
                }
                keyring::Bytes sig;
                try {
                    sig = signer.sign(crypto::bytes_of(*bytes));
                } catch (const keyring::KeyringError& err) {
                    throw IngestError::sign(err.text());
                }
                stamps[i].scrub_signature = base64_encode(std::span<const std::uint8_t>(sig));
            }
        });
    }

    // Step 11 (computation only): features are pure functions of the
    // scrubbed traces; computing them before the rows take the component
    // data lets row building move the data instead of copying it.
    std::vector<traces::FeatureUpdate> features;
    features.reserve(env.events.size());
    for (const auto& ev : env.events) {
        const auto& t = ev.trace;
        Features f = extract_static_features(t, declared_axes_of(t.deployment_profile));
        features.push_back(
            traces::FeatureUpdate{t.trace_id, t.thought_id, t.agent_id_hash, features_to_json_value(std::move(f))});
    }

    // Step 8: rows, each event row paired with the stamp at its position.
    TraceRows rows;
    rows.events.reserve(stamps.size());
    std::vector<std::size_t> rows_per_trace;
    rows_per_trace.reserve(env.events.size());
    for (auto& ev : env.events) {
        const std::size_t before = rows.events.size();
        try {
            build_trace_rows(std::move(ev.trace), rows);
        } catch (const SchemaError& e) {
            throw IngestError(e);
        }
        rows_per_trace.push_back(rows.events.size() - before);
    }
    if (rows.events.size() != stamps.size())
        throw IngestError::pipeline_invariant("pipeline_stamp_count", "event rows do not match component stamps");
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
        auto& r = rows.events[i];
        r.original_content_hash = std::move(stamps[i].original_content_hash);
        r.scrub_signature = std::move(stamps[i].scrub_signature);
        r.scrub_key_id = scrub_key_id;
        r.scrub_timestamp = scrub_time;
    }

    // Steps 9 and 10: two separate transactions. Where the backend stores
    // the features with the rows, only traces that already had rows are left
    // for step 11.
    std::vector<std::size_t> feature_updates(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) feature_updates[i] = i;
    try {
        if (!rows.events.empty()) {
            auto written = store_step([&] { return store.insert_events(rows.events, features, rows_per_trace); });
            summary.trace_events_inserted = written.counts.inserted;
            summary.trace_events_conflicted = written.counts.conflicted;
            feature_updates = std::move(written.stored_before);
        }
        if (!rows.llm_calls.empty())
            summary.trace_llm_calls_inserted = store_step([&] { return store.insert_llm_calls(rows.llm_calls); });
    } catch (const StoreError& e) {
        throw IngestError(e);
    }

    // Step 11: the feature update never fails the call.
    if (feature_updates.size() < features.size()) {
        std::vector<traces::FeatureUpdate> left;
        left.reserve(feature_updates.size());
        for (std::size_t i : feature_updates) left.push_back(std::move(features[i]));
        features = std::move(left);
    }
    if (!features.empty()) {
        try {
            store.update_features(features);
        } catch (const std::exception& e) {
            std::string error = e.what();
            if (const auto* se = dynamic_cast<const StoreError*>(&e)) error = se->display();
            events::warn(kTarget, "pipeline extract UPDATE failed; rows landed with extracted_features=NULL",
                         {{"error", error}, {"count", static_cast<std::uint64_t>(features.size())}});
        }
    }
    return summary;
}

}  // namespace

std::string content_hash(const Value& data) {
    std::string canon;
    verify::write_canonical_json(data, canon);
    return "sha256:" + sha256_hex(canon);
}

BatchSummary pg_receive_and_persist(const std::shared_ptr<store::PgStore>& store, std::span<const std::uint8_t> body,
                                    const scrub::Scrubber& scrubber, const keyring::HardwareSigner& signer,
                                    const std::string& scrub_key_id) {
    PgAccess access(*store);
    return run(access, body, scrubber, signer, scrub_key_id);
}

BatchSummary sqlite_receive_and_persist(const std::shared_ptr<store::SqliteStore>& store,
                                        std::span<const std::uint8_t> body, const scrub::Scrubber& scrubber,
                                        const keyring::HardwareSigner& signer, const std::string& scrub_key_id) {
    SqliteAccess access(*store);
    return run(access, body, scrubber, signer, scrub_key_id);
}

BatchSummary receive_and_persist(const store::StoreBackend& backend, std::span<const std::uint8_t> body,
                                 const scrub::Scrubber& scrubber, const keyring::HardwareSigner& signer,
                                 const std::string& scrub_key_id) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_receive_and_persist(*pg, body, scrubber, signer, scrub_key_id);
    return sqlite_receive_and_persist(std::get<std::shared_ptr<store::SqliteStore>>(backend), body, scrubber, signer,
                                      scrub_key_id);
}

}  // namespace orvan::pipeline
