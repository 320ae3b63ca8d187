#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "core/json_numbers.hpp"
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
    // Stores the event rows of the parts `next` hands out, with the model
    // calls of the LLM_CALL rows it stores, in one transaction; returns the
    // counts and the indexes of the traces whose features are still to be
    // written by update_features (those that had rows stored before).
    virtual traces::FeatureRowsInsert insert_events(const traces::FeatureRowsSource& next) const = 0;
    virtual void update_features(const std::vector<traces::FeatureUpdate>& entries) const = 0;
    // What the store cannot hold (a batch holding it is refused up front
    // instead of failing in the store).
    // Both stores take the same numbers in component data (see
    // json::number_storable); only PostgreSQL refuses U+0000.
    virtual ingest::StoredValueLimits stored_value_limits() const { return {.number_fits = json::number_storable}; }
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
    // Each part is sent to the server as soon as it is ready, while later
    // ones are still being made.
    traces::FeatureRowsInsert insert_events(const traces::FeatureRowsSource& next) const override {
        return traces::pg_insert_trace_events_with_features(s_, next);
    }
    void update_features(const std::vector<traces::FeatureUpdate>& entries) const override {
        traces::pg_update_features_batch(s_, entries);
    }
    ingest::StoredValueLimits stored_value_limits() const override {
        return {.refuse_nul = true, .number_fits = json::number_storable};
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
    // Each part is written as soon as it is ready, while later ones are
    // still being made.
    traces::FeatureRowsInsert insert_events(const traces::FeatureRowsSource& next) const override {
        return traces::sqlite_insert_trace_events_with_features(s_, next);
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
    std::size_t sent = 0;  // the component's index in the batch as sent
};

// What a component is known by within its trace: the key of its event row
// (event type, time, attempt as the row reads it; an attempt that does not
// read stands apart).
struct ComponentKey {
    ingest::ReasoningEventType event_type = ingest::ReasoningEventType::Unknown;
    Instant ts;
    std::uint32_t attempt_index = 0;
    auto operator<=>(const ComponentKey&) const = default;
};

ComponentKey component_key(const ingest::CompleteTrace& t, const ingest::TraceComponent& c) {
    std::uint32_t attempt = kMaxAttemptIndex + 1;
    try {
        attempt = row_attempt_index(c.data, t.trace_schema_version);
    } catch (const SchemaError&) {
    }
    return {c.event_type, c.timestamp.instant, attempt};
}

// The batch as sent, as far as pairing the scrubbed batch with it needs.
struct SentBatch {
    std::vector<scrub::TraceShape> traces;
    std::vector<std::size_t> trace_of;  // each component's trace
    std::vector<ComponentKey> components;
};

SentBatch sent_batch(const BatchEnvelope& env, std::vector<scrub::TraceShape> shapes) {
    SentBatch sent;
    sent.traces = std::move(shapes);
    for (std::size_t t = 0; t < env.events.size(); ++t) {
        for (const auto& c : env.events[t].trace.components) {
            sent.components.push_back(component_key(env.events[t].trace, c));
            sent.trace_of.push_back(t);
        }
    }
    return sent;
}

// A component's whole identity across the scrubber: its trace's key (agent,
// trace, thought) and its row's key. The scrubber may change the data and
// the order of traces and components, none of what identifies a component.
using ComponentIdentity = std::tuple<std::string_view, std::string_view, std::string_view, const ComponentKey&>;

ComponentIdentity identity_of(const scrub::TraceShape& t, const ComponentKey& key) {
    return {t.agent_id_hash, t.trace_id, t.thought_id, key};
}

ComponentIdentity identity_of(const ingest::CompleteTrace& t, const ComponentKey& key) {
    return {t.agent_id_hash, t.trace_id, t.thought_id, key};
}

// What the scrubbed batch stands for in the batch as sent.
struct Pairing {
    std::vector<std::size_t> component;  // per scrubbed component, the sent one
    std::vector<std::size_t> trace;      // per scrubbed trace, the sent one
};

// For each component of the scrubbed batch, in batch order, the index in the
// batch as sent of the component it came from, so that its row gets that
// component's pre-scrub hash whatever order the scrubber gave back; and for
// each trace, the sent trace its first component of an identity sent once
// came from, or, for a trace without one, the sent trace
// scrub::match_scrubbed_traces gives it. Traces are checked by
// scrub::match_scrubbed_traces (a changed key or component count is
// refused); each component is then paired with the sent component of the
// same whole identity, wherever it stood. A component whose identity
// no sent component has, or has fewer times than the answer (its type, time
// or attempt changed, or it moved to another trace), is refused (ScrubError
// External, kAlteredComponentIdentity): no pairing could be told right.
//
// An identity sent more than once becomes one row, the first copy's: the
// later copies conflict with it in the store, as they do without a
// scrubber, whatever their data. A scrubbed copy is first paired by place:
// it stands for a copy sent in the trace its scrubbed trace stands for
// (traces of one key are told apart by their signatures, and those of one
// signature by their bytes where the scrubber left them so,
// scrub::match_scrubbed_traces), in order. Which scrubbed copy then stands
// for the first copy, and so gives the row its payload:
//   - copies sent with the same data cannot be told apart, whatever the
//     scrubber made of them: position decides, so the scrubbed copy at the
//     first copy's place stands for it. A scrubber that redacts the first
//     of two equal copies and returns the second untouched has its redacted
//     copy stored, never the untouched one;
//   - the copy at the first copy's place stands for it too when the
//     scrubber changed it (it holds no sent copy's data as sent): what the
//     scrubber removed there is never brought back by a copy that still
//     holds it, whichever copy the changed one was;
//   - only when the copy at the first copy's place came back as the data
//     of another copy of the same delivery, or of a delivery of the same
//     signature (which only bytes the scrubber may have changed tell
//     apart), unchanged did the scrubber evidently move copies; then, among
//     the copies of those deliveries, a copy holding the first copy's data
//     as sent stands for it when every copy sent there with that data came
//     back with it (the scrubber removed nothing from any of them), else
//     the first copy, by the place it was paired with, that the scrubber
//     changed (so nothing it removed is stored), else the copy at the
//     place. Copies of deliveries of other signatures never stand for it: a
//     scrubber that drops a field from the first copy may make it equal to
//     a copy sent without that field, which is no sign that anything moved
//     out of the delivery.
// The others stand for the later copies and give no row. `hashes` holds the
// sent copies' hashes in batch order. Each copy's scrubbed data is hashed at
// most twice, so pairing stays linear in the batch.
Pairing pair_with_sent(const BatchEnvelope& env, const SentBatch& sent, const std::vector<Stamp>& hashes) {
    Pairing out;
    out.trace = scrub::match_scrubbed_traces(env, sent.traces);
    const std::size_t n = sent.components.size();
    const auto sent_identity = [&](std::size_t i) {
        return identity_of(sent.traces[sent.trace_of[i]], sent.components[i]);
    };
    // The sent components in identity order, those of one identity in batch
    // order.
    std::vector<std::size_t> by_identity(n);
    std::iota(by_identity.begin(), by_identity.end(), std::size_t{0});
    std::stable_sort(by_identity.begin(), by_identity.end(),
                     [&](std::size_t a, std::size_t b) { return sent_identity(a) < sent_identity(b); });
    bool copies = false;
    for (std::size_t k = 1; k < n && !copies; ++k)
        copies = sent_identity(by_identity[k - 1]) == sent_identity(by_identity[k]);

    std::vector<const Value*> datas;
    datas.reserve(n);
    std::vector<ComponentKey> keys;
    keys.reserve(n);
    bool in_place = !copies;
    for (const auto& ev : env.events) {
        for (const auto& c : ev.trace.components) {
            datas.push_back(&c.data);
            keys.push_back(component_key(ev.trace, c));
            const std::size_t p = keys.size() - 1;
            in_place = in_place && p < n && identity_of(ev.trace, keys[p]) == sent_identity(p);
        }
    }
    std::vector<std::size_t>& source = out.component;
    source.reserve(n);
    if (in_place && keys.size() == n) {
        for (std::size_t p = 0; p < n; ++p) source.push_back(p);
        return out;
    }
    // Where each scrubbed component's identity begins in by_identity, and
    // where its run of sent components ends.
    const auto identity_less = [&](std::size_t a, const ComponentIdentity& k) { return sent_identity(a) < k; };
    std::vector<std::size_t> group(keys.size()), group_end(keys.size());
    std::vector<std::size_t> trace_of(keys.size());
    std::size_t p = 0;
    for (std::size_t t = 0; t < env.events.size(); ++t) {
        for (std::size_t c = 0; c < env.events[t].trace.components.size(); ++c, ++p) {
            const ComponentIdentity id = identity_of(env.events[t].trace, keys[p]);
            const auto first = std::lower_bound(by_identity.begin(), by_identity.end(), id, identity_less);
            if (first == by_identity.end() || sent_identity(*first) != id)
                throw scrub::ScrubError::external(std::string(scrub::kAlteredComponentIdentity));
            const auto last = std::upper_bound(first, by_identity.end(), id, [&](const ComponentIdentity& k,
                                                                                std::size_t a) {
                return k < sent_identity(a);
            });
            group[p] = static_cast<std::size_t>(first - by_identity.begin());
            group_end[p] = static_cast<std::size_t>(last - by_identity.begin());
            trace_of[p] = t;
        }
    }
    // A component of an identity sent once stands for that one, and tells
    // which sent trace its scrubbed trace came from.
    source.assign(keys.size(), n);
    std::vector<bool> used(n, false);  // per position in by_identity
    std::vector<bool> trace_known(env.events.size(), false);
    for (p = 0; p < keys.size(); ++p) {
        if (group_end[p] - group[p] > 1) continue;
        if (used[group[p]]) throw scrub::ScrubError::external(std::string(scrub::kAlteredComponentIdentity));
        used[group[p]] = true;
        source[p] = by_identity[group[p]];
        if (!trace_known[trace_of[p]]) {
            out.trace[trace_of[p]] = sent.trace_of[source[p]];
            trace_known[trace_of[p]] = true;
        }
    }
    // A copy of an identity sent more than once stands for the first copy
    // not yet taken that was sent in the trace its scrubbed trace stands
    // for, else for the first copy not yet taken (the copies of one sent
    // trace stand together in by_identity, in the order sent).
    std::map<std::size_t, std::size_t> next_free;                           // per identity
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> next_in_trace;  // per identity and sent trace
    std::map<std::size_t, std::vector<std::size_t>> copies_of;  // per identity, its scrubbed copies
    for (p = 0; p < keys.size(); ++p) {
        const std::size_t at = group[p], end = group_end[p];
        if (end - at <= 1) continue;
        const std::size_t wanted_trace = out.trace[trace_of[p]];
        auto [in_trace, fresh] = next_in_trace.try_emplace({at, wanted_trace}, 0);
        if (fresh) {
            in_trace->second = static_cast<std::size_t>(
                std::lower_bound(by_identity.begin() + static_cast<std::ptrdiff_t>(at),
                                 by_identity.begin() + static_cast<std::ptrdiff_t>(end), wanted_trace,
                                 [&](std::size_t a, std::size_t trace) { return sent.trace_of[a] < trace; }) -
                by_identity.begin());
        }
        std::size_t& k = in_trace->second;
        while (k < end && sent.trace_of[by_identity[k]] == wanted_trace && used[k]) ++k;
        std::size_t pos = k;
        if (pos >= end || sent.trace_of[by_identity[pos]] != wanted_trace) {
            std::size_t& f = next_free.try_emplace(at, at).first->second;
            while (f < end && used[f]) ++f;
            if (f >= end) throw scrub::ScrubError::external(std::string(scrub::kAlteredComponentIdentity));
            pos = f;
        }
        used[pos] = true;
        source[p] = by_identity[pos];
        copies_of[at].push_back(p);
    }
    // Which scrubbed copy stands for the first copy of an identity (see the
    // rule above pair_with_sent).
    std::vector<std::size_t> signed_alike;  // per sent trace, the first of its key and signature
    for (const auto& [at, scrubbed] : copies_of) {
        const std::size_t end = group_end[scrubbed.front()];
        const std::size_t first = by_identity[at];
        const std::string& wanted = hashes[first].original_content_hash;
        const auto holder = std::find_if(scrubbed.begin(), scrubbed.end(),
                                         [&](std::size_t q) { return source[q] == first; });
        if (holder == scrubbed.end()) continue;
        const std::string held = content_hash(*datas[*holder]);
        if (held == wanted) continue;
        // Only copies of the first's own delivery, or of a delivery of the
        // same signature, can have traded places with it (deliveries of
        // other signatures are told apart by them; those of one signature
        // by their bytes, which the scrubber may have changed): how many of
        // them were sent with each data, and whether the copy at the first's
        // place came back as one of their data unchanged.
        if (signed_alike.empty()) signed_alike = scrub::first_alike(sent.traces, scrub::Likeness::Signature);
        const auto home = [&](std::size_t k) {
            return signed_alike[sent.trace_of[k]] == signed_alike[sent.trace_of[first]];
        };
        std::map<std::string_view, std::size_t> sent_with;
        for (std::size_t k = at; k < end; ++k) {
            if (home(by_identity[k])) ++sent_with[hashes[by_identity[k]].original_content_hash];
        }
        if (!sent_with.contains(held)) continue;
        // The scrubbed copies standing for that delivery's, by the place of
        // the sent copy each stands for.
        std::vector<std::pair<std::size_t, std::size_t>> by_place;  // (sent index, scrubbed position)
        by_place.reserve(scrubbed.size());
        for (std::size_t q : scrubbed) {
            if (home(source[q])) by_place.emplace_back(source[q], q);
        }
        std::sort(by_place.begin(), by_place.end());
        std::size_t kept = 0;  // scrubbed copies still holding the first's data
        std::optional<std::size_t> keeper, changed;
        for (const auto& [place, q] : by_place) {
            const std::string h = content_hash(*datas[q]);
            if (h == wanted) {
                ++kept;
                if (!keeper) keeper = q;
            } else if (!changed && !sent_with.contains(h)) {
                changed = q;
            }
        }
        const std::optional<std::size_t> stands = kept >= sent_with[wanted] ? keeper : changed;
        if (stands) std::swap(source[*holder], source[*stands]);
    }
    return out;
}

// The key of a trace's rows in trace_events, before their event type,
// attempt and time.
bool same_trace_key(const ingest::CompleteTrace& a, const ingest::CompleteTrace& b) {
    return a.agent_id_hash == b.agent_id_hash && a.trace_id == b.trace_id && a.thought_id == b.thought_id;
}

// Where the traces and components stood in the batch as it was sent, once
// they are in key order: position -> index in the batch.
struct BatchOrder {
    std::vector<std::size_t> trace;
    std::vector<std::size_t> component;
    std::vector<std::size_t> sent;  // per position, the index of the sent trace it stands for
};

// Puts the traces in the order of their (agent_id_hash, trace_id,
// thought_id), traces of one key in the order they were sent (`sent`: each
// trace's index in the batch as sent), and their stamps and kept canonical
// bytes with them. With the rows of each trace sorted too (make_run), a batch
// writes its event rows in the order of their conflict keys, whatever order
// they were sent or scrubbed in, and two batches that share rows wait for
// each other's rows in one order instead of deadlocking; the last delivery
// of a key as sent is the one whose features its rows get (make_run).
BatchOrder put_in_key_order(BatchEnvelope& env, const std::vector<std::size_t>& sent, std::vector<Stamp>& stamps,
                            std::vector<std::string>& kept_canon) {
    const std::size_t n = env.events.size();
    BatchOrder order;
    order.trace.resize(n);
    std::iota(order.trace.begin(), order.trace.end(), std::size_t{0});
    const auto key = [&](std::size_t i) {
        const auto& t = env.events[i].trace;
        return std::tie(t.agent_id_hash, t.trace_id, t.thought_id);
    };
    std::stable_sort(order.trace.begin(), order.trace.end(), [&](std::size_t a, std::size_t b) {
        if (const auto c = key(a) <=> key(b); c != 0) return c < 0;
        return sent[a] < sent[b];
    });
    order.sent.reserve(n);
    for (std::size_t t : order.trace) order.sent.push_back(sent[t]);
    std::vector<std::size_t> first(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) first[i + 1] = first[i] + env.events[i].trace.components.size();
    order.component.reserve(first[n]);
    for (std::size_t t : order.trace)
        for (std::size_t c = first[t]; c < first[t + 1]; ++c) order.component.push_back(c);
    if (std::is_sorted(order.trace.begin(), order.trace.end())) return order;

    decltype(env.events) events;
    events.reserve(n);
    for (std::size_t t : order.trace) events.push_back(std::move(env.events[t]));
    env.events = std::move(events);
    // The per-component vectors follow their components (kept_canon may be
    // empty).
    const auto follow = [&](auto& per_component) {
        std::remove_reference_t<decltype(per_component)> sorted(per_component.size());
        for (std::size_t i = 0; i < order.component.size() && order.component[i] < per_component.size(); ++i)
            sorted[i] = std::move(per_component[order.component[i]]);
        per_component = std::move(sorted);
    };
    follow(stamps);
    follow(kept_canon);
    return order;
}

// Steps 7, 11 (computation) and 8 for a run of whole traces: what the event
// insert needs of them, or the failures of each step. A batch's runs are
// made by the pool's workers (and by the calling thread) while the rows of
// the runs before them are written.
// The bounds of one run: traces [traces_begin, traces_end) and their
// components [components_begin, components_end) in key order.
struct RunBounds {
    std::size_t traces_begin = 0, traces_end = 0, components_begin = 0, components_end = 0;
};

// A step's failure, with the index in the batch (as sent) of the trace or
// component it came from: of several, the earliest in the batch is the one
// reported.
struct RunFailure {
    std::exception_ptr error;
    std::size_t at = 0;

    explicit operator bool() const { return static_cast<bool>(error); }
    void keep_earliest(std::size_t index, std::exception_ptr e) {
        if (!error || index < at) {
            error = std::move(e);
            at = index;
        }
    }
};

struct TraceRun {
    RunBounds at;
    // One entry per key of the run (see make_run), aligned with feature_rows.
    std::vector<traces::FeatureUpdate> features;
    TraceRows rows;
    std::vector<traces::TraceFeatureRows> feature_rows;
    RunFailure sign_failure, features_failure, rows_failure, count_failure;
    std::atomic<int> state{0};  // 0 free, 1 being made, 2 made

    bool failed() const { return sign_failure || features_failure || rows_failure || count_failure; }
};

// The runs of one batch, shared with the workers that make them. A worker
// that starts after the batch is done finds every run taken and touches
// nothing but this board.
struct RunBoard {
    explicit RunBoard(const std::vector<RunBounds>& bounds)
        : count(bounds.size()), runs(std::make_unique<TraceRun[]>(bounds.size())) {
        for (std::size_t i = 0; i < count; ++i) runs[i].at = bounds[i];
    }

    const std::size_t count;
    std::unique_ptr<TraceRun[]> runs;
    std::atomic<std::size_t> next{0};
    std::function<void(TraceRun&)> make;  // never throws: failures stay in the run

    // Makes run i unless someone has taken it.
    void take(std::size_t i) {
        int free = 0;
        if (!runs[i].state.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) return;
        make(runs[i]);
        runs[i].state.store(2, std::memory_order_release);
        runs[i].state.notify_all();
    }
    // A worker's share: the next free runs, in order.
    void work() {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) take(i);
    }
    // Run i once made, by this thread if no one had taken it.
    TraceRun& ready(std::size_t i) {
        take(i);
        for (int s = runs[i].state.load(std::memory_order_acquire); s != 2;
             s = runs[i].state.load(std::memory_order_acquire))
            runs[i].state.wait(s, std::memory_order_acquire);
        return runs[i];
    }
    void make_all() {
        for (std::size_t i = 0; i < count; ++i) ready(i);
    }
};

// Runs of whole traces, each of at least kRunComponents components (the
// last may have fewer): small enough for the first to be ready soon, large
// enough to keep the hand-over cheap. Traces of one key are never split
// between runs.
constexpr std::size_t kRunComponents = 64;

std::vector<RunBounds> plan_runs(const BatchEnvelope& env) {
    std::vector<RunBounds> runs;
    std::size_t begin = 0, first = 0, components = 0;
    for (std::size_t t = 0; t < env.events.size(); ++t) {
        components += env.events[t].trace.components.size();
        const bool last = t + 1 == env.events.size();
        if (last || (components - first >= kRunComponents &&
                     !same_trace_key(env.events[t].trace, env.events[t + 1].trace))) {
            runs.push_back({begin, t + 1, first, components});
            begin = t + 1;
            first = components;
        }
    }
    return runs;
}

// Puts the event rows of a run of whole traces (in the order of their keys)
// in the order of their conflict keys, and the rows of one key in the order
// their components were sent (`sent`, per row): of several rows of one key
// the store keeps the first, which is then the one sent first, whatever
// order the scrubber gave back. The model-call rows of one event key are
// put in the same order in the places they held, so that the call stored
// is the stored event's.
void put_rows_in_key_order(TraceRows& rows, const std::vector<std::size_t>& sent) {
    auto& events = rows.events;
    const std::size_t n = events.size();
    const auto less = [&](std::size_t a, std::size_t b) {
        if (traces::event_key_less(events[a], events[b])) return true;
        if (traces::event_key_less(events[b], events[a])) return false;
        return sent[a] < sent[b];
    };
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (std::is_sorted(order.begin(), order.end(), less)) return;
    std::sort(order.begin(), order.end(), less);

    // The k-th LLM_CALL row built has the k-th model-call row.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> call_of(n, kNone);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (events[i].event_type == ingest::ReasoningEventType::LlmCall) call_of[i] = k++;
    if (k != rows.llm_calls.size())
        throw IngestError::pipeline_invariant("pipeline_call_count", "model-call rows do not match LLM_CALL rows");
    std::vector<traces::TraceLlmCallRow> calls(k);
    for (std::size_t b = 0; b < n;) {
        std::size_t e = b + 1;
        while (e < n && !traces::event_key_less(events[order[b]], events[order[e]])) ++e;
        // Rows [b, e) of `order` share one key; its calls, in sent order, go
        // to the places its calls held.
        std::vector<std::size_t> held;
        for (std::size_t i = b; i < e; ++i)
            if (call_of[order[i]] != kNone) held.push_back(call_of[order[i]]);
        std::vector<std::size_t> places = held;
        std::sort(places.begin(), places.end());
        for (std::size_t j = 0; j < held.size(); ++j) calls[places[j]] = std::move(rows.llm_calls[held[j]]);
        b = e;
    }
    rows.llm_calls = std::move(calls);

    std::vector<traces::TraceEventRow> sorted;
    sorted.reserve(n);
    for (std::size_t i : order) sorted.push_back(std::move(events[i]));
    events = std::move(sorted);
}

// `alike`: per trace as sent, the first trace sent alike with it byte for
// byte (scrub::first_alike).
void make_run(TraceRun& run, BatchEnvelope& env, const BatchOrder& order, const std::vector<std::size_t>& alike,
              const std::vector<const Value*>& datas, std::vector<Stamp>& stamps,
              const std::vector<std::string>& kept_canon, bool keep_canon, const keyring::HardwareSigner& signer,
              const std::string& scrub_key_id, const Instant& scrub_time) {
    // Other runs move their traces away meanwhile: only this run's traces
    // and components are touched here.
    const std::size_t first = run.at.components_begin, end = run.at.components_end;
    const std::size_t traces_begin = run.at.traces_begin, traces_end = run.at.traces_end;

    // Step 7: re-sign every scrubbed component (the signer is safe to share
    // between threads).
    {
        std::vector<std::exception_ptr> errors(end - first);
        parallel_chunks(end - first, 32, [&](std::size_t b, std::size_t e) {
            std::string canon;
            canon.reserve(4096);
            for (std::size_t i = first + b; i < first + e; ++i) {
                try {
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
                } catch (...) {
                    errors[i - first] = std::current_exception();
                }
            }
        });
        for (std::size_t k = 0; k < errors.size(); ++k)
            if (errors[k]) run.sign_failure.keep_earliest(order.component[first + k], errors[k]);
        if (run.sign_failure) return;
    }

    // Step 11 (computation only): features are pure functions of the
    // scrubbed traces; computing them before the rows take the component
    // data lets row building move the data instead of copying it.
    run.features.reserve(traces_end - traces_begin);
    for (std::size_t t = traces_begin; t < traces_end; ++t) {
        try {
            const auto& trace = env.events[t].trace;
            Features f = extract_static_features(trace, declared_axes_of(trace.deployment_profile));
            run.features.push_back(traces::FeatureUpdate{trace.trace_id, trace.thought_id, trace.agent_id_hash,
                                                         features_to_json_value(std::move(f))});
        } catch (...) {
            run.features_failure.keep_earliest(order.trace[t], std::current_exception());
        }
    }
    if (run.features_failure) return;

    // Step 8: rows, each event row paired with the stamp at its position.
    std::vector<std::size_t> rows_per_trace;
    run.rows.events.reserve(end - first);
    rows_per_trace.reserve(traces_end - traces_begin);
    for (std::size_t t = traces_begin; t < traces_end; ++t) {
        const std::size_t before = run.rows.events.size();
        try {
            try {
                build_trace_rows(std::move(env.events[t].trace), run.rows);
            } catch (const SchemaError& e) {
                throw IngestError(e);
            }
        } catch (...) {
            run.rows_failure.keep_earliest(order.trace[t], std::current_exception());
        }
        rows_per_trace.push_back(run.rows.events.size() - before);
    }
    if (run.rows_failure) return;
    try {
        if (run.rows.events.size() != end - first)
            throw IngestError::pipeline_invariant("pipeline_stamp_count", "event rows do not match component stamps");
        std::vector<std::size_t> sent(end - first);
        for (std::size_t i = 0; i < run.rows.events.size(); ++i) {
            auto& r = run.rows.events[i];
            r.original_content_hash = std::move(stamps[first + i].original_content_hash);
            r.scrub_signature = std::move(stamps[first + i].scrub_signature);
            r.scrub_key_id = scrub_key_id;
            r.scrub_timestamp = scrub_time;
            sent[i] = stamps[first + i].sent;
        }
        put_rows_in_key_order(run.rows, sent);
        // The traces of one key become one share of the insert; it carries
        // the features of the key's last trace in the batch, which is what
        // the key's rows end up with when the traces are written one after
        // another (the latest features win). A delivery sent again byte for
        // byte is no later delivery but the same one: of deliveries sent
        // alike, the first stands for them all, as its copies do for the
        // rows (pair_with_sent), so the features never hold what the
        // scrubber removed from the delivery whose rows are stored while
        // leaving it in a repeat. A delivery that shares only its signature
        // (with other members the signed form leaves out) is a later one.
        std::vector<traces::FeatureUpdate> features;
        std::vector<std::size_t> rows_per_key;
        for (std::size_t t = traces_begin; t < traces_end;) {
            std::size_t u = t, rows = 0;
            do {
                rows += rows_per_trace[u - traces_begin];
                ++u;
            } while (u < traces_end && same_trace_key(env.events[u - 1].trace, env.events[u].trace));
            std::size_t from = u - 1;
            const std::size_t stands_for = alike[order.sent[u - 1]];
            for (std::size_t v = t; v < u - 1 && stands_for != order.sent[u - 1]; ++v) {
                if (order.sent[v] == stands_for) {
                    from = v;
                    break;
                }
            }
            features.push_back(std::move(run.features[from - traces_begin]));
            rows_per_key.push_back(rows);
            t = u;
        }
        run.features = std::move(features);
        run.feature_rows = feature_rows(run.features, rows_per_key);
    } catch (...) {
        run.count_failure.keep_earliest(order.trace[traces_begin], std::current_exception());
    }
}

BatchSummary run(const StoreAccess& store, std::span<const std::uint8_t> body, const scrub::Scrubber& scrubber,
                 const keyring::HardwareSigner& signer, const std::string& scrub_key_id) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string body_sha256 = sha256_hex(text);

    BatchEnvelope env;
    try {
        env = ingest::parse_batch_envelope(text);
        // Before the key lookups, which send the key ids to the store.
        ingest::check_storable(env, store.stored_value_limits());
    } catch (const SchemaError& e) {
        throw IngestError(e);
    }
    BatchSummary summary;
    summary.envelopes_processed = env.events.size();
    summary.signatures_verified = verify_all(env, body_sha256, store);

    // Step 4: content hashes before scrubbing, one per component in batch order.
    // When the scrubber leaves the data as it is (as every scrubber does
    // with a generic batch), the canonical bytes are kept for the re-signing
    // of step 7, which would write the same bytes.
    std::vector<Stamp> stamps;
    std::vector<std::string> kept_canon;
    const bool keep_canon = scrubber.keeps_data() || env.trace_level == TraceLevel::Generic;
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
                stamps[i].sent = i;
                if (keep_canon) kept_canon[i] = canon;
            }
        });
    }

    // Step 5: scrub (no store connection is held here). The scrubber may
    // give the traces and their components back in another order: each
    // stamp then follows its component. A scrubber that keeps the data
    // gives the batch back as it was: nothing to pair.
    // Deliveries of one trace that share a signature are told apart by
    // their bytes.
    std::vector<scrub::TraceShape> shapes = scrub::trace_shapes(env, true);
    const std::vector<std::size_t> alike = scrub::first_alike(shapes, scrub::Likeness::Bytes);
    std::optional<SentBatch> sent;
    if (!keep_canon) sent = sent_batch(env, std::move(shapes));
    std::vector<std::size_t> trace_sent(env.events.size());  // each trace's index in the batch as sent
    std::iota(trace_sent.begin(), trace_sent.end(), std::size_t{0});
    try {
        summary.scrubbed_fields = scrubber.scrub(env);
        if (sent) {
            Pairing paired = pair_with_sent(env, *sent, stamps);
            const std::vector<std::size_t>& source = paired.component;
            if (!std::is_sorted(source.begin(), source.end())) {
                std::vector<Stamp> moved(source.size());
                for (std::size_t k = 0; k < source.size(); ++k) moved[k] = std::move(stamps[source[k]]);
                stamps = std::move(moved);
            }
            trace_sent = std::move(paired.trace);
        }
    } catch (const scrub::ScrubError& e) {
        throw IngestError(e);
    }
    // What the scrubber gave back is what is stored: checked as what was
    // sent is (each trace's schema version as the verification took it).
    if (!keep_canon) {
        try {
            ingest::check_storable(env, store.stored_value_limits());
        } catch (const SchemaError& e) {
            throw IngestError(e);
        }
        for (const auto& ev : env.events)
            if (!ingest::is_supported_schema_version(ev.trace.trace_schema_version))
                throw IngestError(scrub::ScrubError::external(std::string(scrub::kAlteredTraceVersion)));
    }

    // Step 6: one stamp time for the batch.
    const Instant scrub_time = Instant::now().truncate_to_micros();

    // From here on the traces are in the order of their keys.
    const BatchOrder order = put_in_key_order(env, trace_sent, stamps, kept_canon);

    // Steps 7, 11 (computation) and 8, run by run, while the rows of the
    // runs before are written (steps 9 and 10).
    const auto datas = component_datas(env);
    if (datas.size() != stamps.size())
        throw IngestError::pipeline_invariant("pipeline_stamp_count",
                                              "the scrubbed batch has another number of components");
    auto board = std::make_shared<RunBoard>(plan_runs(env));
    board->make = [&](TraceRun& run) {
        make_run(run, env, order, alike, datas, stamps, kept_canon, keep_canon, signer, scrub_key_id, scrub_time);
    };
    const std::size_t helpers = std::min(detail::worker_count(), board->count);
    for (std::size_t t = 0; t < helpers; ++t)
        if (!detail::post_to_workers([board] { board->work(); })) break;
    // Every run is made before this call returns or throws: the runs refer
    // to this frame.
    struct MadeBeforeReturn {
        RunBoard& board;
        ~MadeBeforeReturn() { board.make_all(); }
    } made_before_return{*board};

    // The first failing run ends the insert; nothing of the batch is kept.
    struct RunFailed {};
    std::exception_ptr insert_failure;
    traces::FeatureRowsInsert written;
    bool inserted = false;
    if (!stamps.empty()) {
        std::size_t taken = 0;
        const traces::FeatureRowsSource next = [&]() -> std::optional<traces::FeatureRowsPart> {
            if (taken == board->count) return std::nullopt;
            TraceRun& run = board->ready(taken++);
            if (run.failed()) throw RunFailed{};
            return traces::FeatureRowsPart{&run.rows.events, &run.feature_rows, &run.rows.llm_calls};
        };
        try {
            written = store_step([&] { return store.insert_events(next); });
            inserted = true;
        } catch (const RunFailed&) {
        } catch (const StoreError& e) {
            insert_failure = std::make_exception_ptr(IngestError(e));
        } catch (...) {
            insert_failure = std::current_exception();
        }
    }
    board->make_all();
    // The failure a walk of the whole batch as sent, step after step, meets
    // first.
    for (auto slot : {&TraceRun::sign_failure, &TraceRun::features_failure, &TraceRun::rows_failure,
                      &TraceRun::count_failure}) {
        RunFailure earliest;
        for (std::size_t i = 0; i < board->count; ++i)
            if (const RunFailure& f = board->runs[i].*slot) earliest.keep_earliest(f.at, f.error);
        if (earliest) std::rethrow_exception(earliest.error);
    }
    if (insert_failure) std::rethrow_exception(insert_failure);

    std::vector<traces::FeatureUpdate> features;
    features.reserve(env.events.size());
    for (std::size_t i = 0; i < board->count; ++i) {
        TraceRun& run = board->runs[i];
        std::move(run.features.begin(), run.features.end(), std::back_inserter(features));
    }
    std::vector<std::size_t> feature_updates(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) feature_updates[i] = i;
    if (inserted) {
        summary.trace_events_inserted = written.counts.inserted;
        summary.trace_events_conflicted = written.counts.conflicted;
        summary.trace_llm_calls_inserted = written.calls_inserted;
        feature_updates = std::move(written.stored_before);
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
