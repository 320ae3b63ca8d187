/*
 * Turns a reasoning trace into a Features record and converts that record to and from JSON. Both
 * extract_static_features overloads feed each component to an Extractor. The Extractor collects
 * step timestamps, the first blob per blob-named event type, the models used and the observation
 * weights, and finish then derives model_class and total_tokens. Writing has two paths:
 * features_tree builds a Value tree by copying or moving members, and features_to_json_text
 * streams the same member names through a Writer. Reading goes through record adapters that list
 * each field as required or optional, plus custom decoders for relaxed timestamps, the blob map
 * and the adjacently tagged ModelClass.
 */
#include "pipeline/extract/features.hpp"

#include <tuple>
#include <type_traits>

#include "core/never_destroyed.hpp"
#include "core/stored_float.hpp"

namespace orvan::pipeline {

using ingest::ReasoningEventType;
using json::Source;
using json::Value;
using namespace json::fields;

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

namespace {

// Linear scan of kFullBlobEventTypes. A nullopt result means that event type's data is not kept as
// a blob.
std::optional<std::string_view> blob_name_of(ReasoningEventType t) {
    for (const auto& [type, name] : kFullBlobEventTypes)
        if (type == t) return name;
    return std::nullopt;
}

// Returns nullptr for Unknown and every other unlisted type, so their timestamps are dropped.
std::optional<Instant>* step_slot(StepTimestamps& s, ReasoningEventType t) {
    switch (t) {
        case ReasoningEventType::ThoughtStart: return &s.thought_start;
        case ReasoningEventType::SnapshotAndContext: return &s.snapshot;
        case ReasoningEventType::DmaResults: return &s.dma_results;
        case ReasoningEventType::AspdmaResult: return &s.aspdma;
        case ReasoningEventType::IdmaResult: return &s.idma;
        case ReasoningEventType::TsaspdmaResult: return &s.tsaspdma;
        case ReasoningEventType::ConscienceResult: return &s.conscience;
        case ReasoningEventType::ActionResult: return &s.action_result;
        default: return nullptr;
    }
}

// Size of the first of `names` that is an array in `data`.
std::optional<std::uint32_t> first_array_len(const Value& data, std::initializer_list<std::string_view> names) {
    // Names are tried in order, and a present member that is not an array is skipped. For example,
    // {"checks": 3, "ethical_checks": [1, 2]} gives 2. An empty array gives 0, not nullopt.
    for (auto n : names) {
        const Value* v = data.find(n);
        if (v && v->is_array()) return static_cast<std::uint32_t>(v->as_array().size());
    }
    return std::nullopt;
}

// A non-negative integer member within the signed 64-bit range, low 32 bits.
enum class TokenRead { Absent, Negative, Value };
// Absent covers a missing member, a non-number, a non-integer and a value that to_i64 cannot
// represent. Negative is reported separately so the caller can stop its fallbacks.
TokenRead read_token_count(const Value& data, std::string_view name, std::uint32_t& out) {
    const Value* v = data.find(name);
    if (!v || !v->is_number() || !v->is_integer()) return TokenRead::Absent;
    auto i = v->to_i64();
    if (!i) return TokenRead::Absent;
    if (*i < 0) return TokenRead::Negative;
    // Keeps the low 32 bits. For example, 4294967297 becomes 1 and 5000000000 becomes 705032704.
    out = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*i) & 0xffffffffu);
    return TokenRead::Value;
}

// Accumulates one Features across components in call order. Call component any number of times,
// then finish exactly once, because finish moves the record out.
class Extractor {
public:
    explicit Extractor(DeclaredCohortAxes declared) { f_.declared = std::move(declared); }

    // One component: its event type, its parsed timestamp (nullopt when it
    // is missing or does not parse) and its data.
    void component(ReasoningEventType type, std::optional<Instant> ts, const Value& data) {
        // A later component of the same step type overwrites the earlier timestamp. A component
        // without a parsed timestamp leaves the slot unchanged.
        if (ts) {
            if (auto* slot = step_slot(f_.step_timestamps, type)) *slot = *ts;
        }
        const bool object_data = data.is_object();
        // Weights are read only from non-empty objects. Non-object data still reaches the blob
        // step below.
        if (object_data && !data.as_object().empty()) weights(type, data);
        if (object_data) {
            const Value* models = data.find("models_used");
            if (models && models->is_array()) {
                // Models are appended across all components in order. Duplicates are kept and
                // non-string entries are skipped.
                for (const auto& m : models->as_array())
                    if (m.is_string()) f_.models_used.push_back(m.as_string());
            }
        }
        if (auto name = blob_name_of(type)) {
            auto key = std::string(*name);
            // Only the first component of each blob type is stored, whatever its data; later ones
            // are ignored.
            if (!f_.component_blobs.contains(key)) f_.component_blobs.emplace(std::move(key), data);
        }
    }

    // model_class is named after the first model seen. total_tokens copies context_tokens, or is 0
    // when that is unset.
    Features finish() {
        auto& w = f_.observation_weights;
        if (!f_.models_used.empty()) f_.model_class.named = f_.models_used.front();
        f_.cost_estimate = 0.0;
        f_.total_tokens = w.context_tokens ? *w.context_tokens : 0;
        return std::move(f_);
    }

private:
    // Only three event types contribute weights. A later component of the same type overwrites a
    // weight whenever it yields a value.
    void weights(ReasoningEventType type, const Value& data) {
        auto& w = f_.observation_weights;
        switch (type) {
            case ReasoningEventType::ConscienceResult: {
                if (auto n = first_array_len(data, {"checks", "ethical_checks", "check_results"})) {
                    w.conscience_checks_count = *n;
                } else {
                    // Counts which of the five flags are present, regardless of their values. For
                    // example, {"entropy_passed": false, "coherence_passed": true} gives 2. If
                    // none are present, the count stays unset.
                    std::uint32_t count = 0;
                    for (auto k : {"entropy_passed", "coherence_passed", "optimization_veto_passed",
                                   "epistemic_humility_passed", "integrity_check_passed"})
                        if (data.find(k)) ++count;
                    if (count > 0) w.conscience_checks_count = count;
                }
                break;
            }
            case ReasoningEventType::AspdmaResult:
                if (auto n = first_array_len(data, {"action_options", "evaluated_actions", "alternatives"}))
                    w.alternatives_considered = *n;
                break;
            case ReasoningEventType::SnapshotAndContext: {
                if (auto n = first_array_len(data, {"relevant_memories"})) w.memory_count = *n;
                std::uint32_t tokens = 0;
                TokenRead r = read_token_count(data, "context_tokens", tokens);
                // total_tokens is tried only when context_tokens is Absent. A negative
                // context_tokens stops both fallbacks and leaves any earlier value in place.
                if (r == TokenRead::Absent) r = read_token_count(data, "total_tokens", tokens);
                if (r == TokenRead::Value) {
                    w.context_tokens = tokens;
                } else if (r == TokenRead::Absent) {
                    const Value* g = data.find("gathered_context");
                    if (g && g->is_string())
                        w.context_tokens = static_cast<std::uint32_t>(g->as_string().size() / 4);
                }
                if (auto n = first_array_len(data, {"conversation_history"})) w.conversation_turns = *n;
                break;
            }
            default: break;
        }
    }

    Features f_;
};

}  // namespace

// Without a profile, all six axes stay empty.
DeclaredCohortAxes declared_axes_of(const std::optional<ingest::DeploymentProfile>& p) {
    DeclaredCohortAxes a;
    if (!p) return a;
    a.agent_role = p->agent_role;
    a.agent_template = p->agent_template;
    a.deployment_domain = p->deployment_domain;
    a.deployment_type = p->deployment_type;
    a.deployment_region = p->deployment_region;
    a.deployment_trust_mode = p->deployment_trust_mode;
    return a;
}

// If `components` is missing or not an array, the result holds only the declared axes and finish
// defaults.
Features extract_static_features(const Value& trace_json, DeclaredCohortAxes declared) {
    Extractor x(std::move(declared));
    const Value* comps = trace_json.find("components");
    if (comps && comps->is_array()) {
        for (const auto& el : comps->as_array()) {
            // Non-object and empty-object elements are skipped entirely, so they contribute no
            // timestamp or blob.
            if (!el.is_object() || el.as_object().empty()) continue;
            const Value* et = el.find("event_type");
            ReasoningEventType type = ReasoningEventType::Unknown;
            // A missing or non-string event_type stays Unknown. An unrecognised name is converted
            // by event_type_from_name.
            if (et && et->is_string()) type = ingest::event_type_from_name(et->as_string());
            const Value* data = el.find("data");
            std::optional<Instant> ts;
            if (const Value* t = el.find("timestamp"); t && t->is_string()) {
                auto r = parse_rfc3339(t->as_string());
                // A timestamp that fails to parse is dropped rather than failing extraction.
                if (r.ok()) ts = r.value();
            }
            // When `data` is absent, the whole element is used as the component's data.
            x.component(type, ts, data ? *data : el);
        }
    }
    return x.finish();
}

// Every component is passed, including empty ones. Here the Extractor itself skips weights for
// empty objects.
Features extract_static_features(const ingest::CompleteTrace& trace, DeclaredCohortAxes declared) {
    Extractor x(std::move(declared));
    for (const auto& c : trace.components) x.component(c.event_type, c.timestamp.instant, c.data);
    return x.finish();
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Each helper maps an unset optional to a null Value, so every key is always present.
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value opt_time(const std::optional<Instant>& v) { return v ? Value(v->to_rfc3339()) : Value(); }
Value opt_u32(const std::optional<std::uint32_t>& v) { return v ? Value::from_u64(*v) : Value(); }

Value axes_value(const DeclaredCohortAxes& a) {
    return Value::object({{"agent_role", opt_text(a.agent_role)},
                          {"agent_template", opt_text(a.agent_template)},
                          {"deployment_domain", opt_text(a.deployment_domain)},
                          {"deployment_type", opt_text(a.deployment_type)},
                          {"deployment_region", opt_text(a.deployment_region)},
                          {"deployment_trust_mode", opt_text(a.deployment_trust_mode)}});
}

Value steps_value(const StepTimestamps& s) {
    return Value::object({{"thought_start", opt_time(s.thought_start)},
                          {"snapshot", opt_time(s.snapshot)},
                          {"dma_results", opt_time(s.dma_results)},
                          {"aspdma", opt_time(s.aspdma)},
                          {"idma", opt_time(s.idma)},
                          {"tsaspdma", opt_time(s.tsaspdma)},
                          {"conscience", opt_time(s.conscience)},
                          {"action_result", opt_time(s.action_result)}});
}

Value weights_value(const ObservationWeights& w) {
    return Value::object({{"memory_count", opt_u32(w.memory_count)},
                          {"context_tokens", opt_u32(w.context_tokens)},
                          {"conversation_turns", opt_u32(w.conversation_turns)},
                          {"alternatives_considered", opt_u32(w.alternatives_considered)},
                          {"conscience_checks_count", opt_u32(w.conscience_checks_count)}});
}

// Produces the same "kind"/"value" layout that model_class_spec decodes.
Value model_class_value(const ModelClass& m) {
    if (m.named) return Value::object({{"kind", "Named"}, {"value", *m.named}});
    return Value::object({{"kind", "Unknown"}});
}

}  // namespace

namespace {

// Builds the tree of a record; Rec is `const Features` (members copied) or
// `Features` (members moved out).
template <class Rec>
Value features_tree(Rec& f) {
    // When Rec is non-const, string and blob members are moved out of `f` instead of being copied.
    constexpr bool take = !std::is_const_v<Rec>;
    // decltype(auto) keeps the result an rvalue when moving and a const reference when copying.
    auto pass = [](auto& v) -> decltype(auto) {
        if constexpr (take)
            return std::move(v);
        else
            return static_cast<const std::remove_reference_t<decltype(v)>&>(v);
    };
    json::Object o;
    o.reserve(8);
    o.append("declared", axes_value(f.declared));
    o.append("step_timestamps", steps_value(f.step_timestamps));
    o.append("observation_weights", weights_value(f.observation_weights));
    json::Array models;
    models.reserve(f.models_used.size());
    for (auto& m : f.models_used) models.emplace_back(pass(m));
    o.append("models_used", Value(std::move(models)));
    json::Object blobs;
    blobs.reserve(f.component_blobs.size());
    for (auto& [k, v] : f.component_blobs) blobs.append(k, pass(v));
    // The blob object is normalized on its own before being placed in the outer object, which is
    // normalized last.
    blobs.normalize();
    o.append("component_blobs", Value(std::move(blobs)));
    o.append("cost_estimate", Value::from_f64(without_negative_zero(f.cost_estimate)));
    o.append("total_tokens", Value::from_u64(f.total_tokens));
    o.append("model_class", model_class_value(f.model_class));
    o.normalize();
    return Value(std::move(o));
}

}  // namespace

Value features_to_json_value(const Features& f) { return features_tree(f); }

// Inside, `f` is an lvalue of type Features, so Rec deduces as non-const and members are moved.
// The caller's object is left with moved-from strings and values.
Value features_to_json_value(Features&& f) { return features_tree(f); }

// Streams members in a fixed order straight into a string, without building a Value tree. The
// reserve of 256 is only an initial capacity.
std::string features_to_json_text(const Features& f) {
    std::string out;
    out.reserve(256);
    json::Writer w(out);
    // The key is always written, with null for an unset step.
    auto opt_time_member = [&](std::string_view name, const std::optional<Instant>& t) {
        w.key(name);
        if (t)
            w.string(t->to_rfc3339());
        else
            w.null();
    };
    w.begin_object();
    w.key("declared").begin_object();
    w.member("agent_role", f.declared.agent_role);
    w.member("agent_template", f.declared.agent_template);
    w.member("deployment_domain", f.declared.deployment_domain);
    w.member("deployment_type", f.declared.deployment_type);
    w.member("deployment_region", f.declared.deployment_region);
    w.member("deployment_trust_mode", f.declared.deployment_trust_mode);
    w.end_object();
    const auto& s = f.step_timestamps;
    w.key("step_timestamps").begin_object();
    opt_time_member("thought_start", s.thought_start);
    opt_time_member("snapshot", s.snapshot);
    opt_time_member("dma_results", s.dma_results);
    opt_time_member("aspdma", s.aspdma);
    opt_time_member("idma", s.idma);
    opt_time_member("tsaspdma", s.tsaspdma);
    opt_time_member("conscience", s.conscience);
    opt_time_member("action_result", s.action_result);
    w.end_object();
    const auto& ow = f.observation_weights;
    w.key("observation_weights").begin_object();
    w.member("memory_count", ow.memory_count);
    w.member("context_tokens", ow.context_tokens);
    w.member("conversation_turns", ow.conversation_turns);
    w.member("alternatives_considered", ow.alternatives_considered);
    w.member("conscience_checks_count", ow.conscience_checks_count);
    w.end_object();
    w.member("models_used", f.models_used);
    w.key("component_blobs").begin_object();
    // Blobs are written in the map's iteration order.
    for (const auto& [k, v] : f.component_blobs) w.key(k).value(v);
    w.end_object();
    w.key("cost_estimate").f64(without_negative_zero(f.cost_estimate));
    w.key("total_tokens").u64(f.total_tokens);
    w.key("model_class").begin_object();
    if (f.model_class.named) {
        w.key("kind").string("Named");
        w.key("value").string(*f.model_class.named);
    } else {
        w.key("kind").string("Unknown");
    }
    w.end_object();
    w.end_object();
    return out;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// An instant in the relaxed RFC 3339 form.
struct RelaxedInstantDec {
    // A non-string fails as an invalid type. A string that does not parse throws DecodeError with
    // the parser's message.
    Instant read(Source& s) const {
        if (s.peek() != json::Type::String) s.fail_invalid_type("an RFC 3339 formatted date and time string");
        auto r = parse_rfc3339_relaxed(s.read_string());
        if (!r.ok()) throw json::DecodeError(r.message());
        return r.value();
    }
};

// Each adapter derives from its target type so the field list can name base members by pointer.
// All six axes are optional when decoding.
struct AxesRec : DeclaredCohortAxes {
    static constexpr std::string_view json_expecting = "struct DeclaredCohortAxes";
    static constexpr auto json_fields() {
        using A = DeclaredCohortAxes;
        return std::tuple{
            opt("agent_role", &A::agent_role),
            opt("agent_template", &A::agent_template),
            opt("deployment_domain", &A::deployment_domain),
            opt("deployment_type", &A::deployment_type),
            opt("deployment_region", &A::deployment_region),
            opt("deployment_trust_mode", &A::deployment_trust_mode),
        };
    }
};

// Steps use the relaxed reader, so timestamps written with to_rfc3339 read back, and so do looser
// forms.
struct StepsRec : StepTimestamps {
    static constexpr std::string_view json_expecting = "struct StepTimestamps";
    static constexpr auto json_fields() {
        using S = StepTimestamps;
        return std::tuple{
            opt("thought_start", &S::thought_start, RelaxedInstantDec{}),
            opt("snapshot", &S::snapshot, RelaxedInstantDec{}),
            opt("dma_results", &S::dma_results, RelaxedInstantDec{}),
            opt("aspdma", &S::aspdma, RelaxedInstantDec{}),
            opt("idma", &S::idma, RelaxedInstantDec{}),
            opt("tsaspdma", &S::tsaspdma, RelaxedInstantDec{}),
            opt("conscience", &S::conscience, RelaxedInstantDec{}),
            opt("action_result", &S::action_result, RelaxedInstantDec{}),
        };
    }
};

struct WeightsRec : ObservationWeights {
    static constexpr std::string_view json_expecting = "struct ObservationWeights";
    static constexpr auto json_fields() {
        using W = ObservationWeights;
        return std::tuple{
            opt("memory_count", &W::memory_count),
            opt("context_tokens", &W::context_tokens),
            opt("conversation_turns", &W::conversation_turns),
            opt("alternatives_considered", &W::alternatives_considered),
            opt("conscience_checks_count", &W::conscience_checks_count),
        };
    }
};

// Blob map: an object whose values are any JSON value.
struct BlobsDec {
    std::map<std::string, Value> read(Source& s) const {
        // A non-object fails as an invalid type instead of being read as an empty map.
        if (s.peek() != json::Type::Object) s.fail_invalid_type("a map");
        std::map<std::string, Value> out;
        s.visit_object([&] {
            std::string_view k;
            while (s.next_key(k)) {
                std::string key(k);
                // A repeated key keeps its last value. For example, {"a": 1, "a": 2} yields a = 2.
                out.insert_or_assign(std::move(key), s.read_value());
            }
        });
        return out;
    }
};

// All eight top-level members are required, while the nested records accept missing members.
struct FeaturesRec : Features {
    static constexpr std::string_view json_expecting = "struct Features";
    static constexpr auto json_fields() {
        using F = Features;
        return std::tuple{
            req("declared", &F::declared),
            req("step_timestamps", &F::step_timestamps),
            req("observation_weights", &F::observation_weights),
            req("models_used", &F::models_used),
            req("component_blobs", &F::component_blobs, BlobsDec{}),
            req("cost_estimate", &F::cost_estimate),
            req("total_tokens", &F::total_tokens),
            req("model_class", &F::model_class),
        };
    }
};

// Built once, on the first call, as a function-local static. The tag key is "kind" and the content
// key is "value". "Unknown" carries no content, while "Named" needs a string.
const json::AdjacentSpec<ModelClass>& model_class_spec() {
    static const NeverDestroyed spec(json::AdjacentSpec<ModelClass>{
        "adjacently tagged enum ModelClass",
        "ModelClass",
        "kind",
        "value",
        {json::unit_variant<ModelClass>("Unknown", ModelClass{}),
         json::content_variant<ModelClass, std::string>("Named", [](std::string s) { return ModelClass{std::move(s)}; })},
    });
    return *spec;
}

}  // namespace

// Decodes into the adapter type, then copy-constructs the base part to return the plain type.
DeclaredCohortAxes DeclaredCohortAxes::json_decode(Source& s) {
    return DeclaredCohortAxes(json::decode_record<AxesRec>(s));
}
StepTimestamps StepTimestamps::json_decode(Source& s) { return StepTimestamps(json::decode_record<StepsRec>(s)); }
ObservationWeights ObservationWeights::json_decode(Source& s) {
    return ObservationWeights(json::decode_record<WeightsRec>(s));
}
ModelClass ModelClass::json_decode(Source& s) { return json::decode_adjacent(s, model_class_spec()); }
Features Features::json_decode(Source& s) { return Features(json::decode_record<FeaturesRec>(s)); }

// The text and Value entry points share the same json_decode chain, starting from
// Features::json_decode.
Features features_from_json(std::string_view text) { return json::decode<Features>(text); }
Features features_from_value(const Value& value) { return json::decode<Features>(value); }

}  // namespace orvan::pipeline
