// Engine methods of the read side's analytics and per-thought pipeline
// values: scrub statistics, temporal drift, cross-agent divergence,
// hash-chain gaps, conscience override rates, scoring factors, and the
// features and classifications of one thought.
//
// Arguments are decoded while the interpreter lock is held; a decoding
// failure is a ValueError "<what> decode: <reader text>" and nothing runs.
// ReadErrors of the arms are mapped in style A by the trampoline (bare
// token, detail in the "read error" event). The four feature and
// classification methods raise RuntimeError with the full store text
// ("read_features: backend: ...") instead, or ValueError for an id the
// store refuses ("read_features: invalid argument: ...").
#include "ffi/method.hpp"
#include "ffi/read_method_support.hpp"

#include "scoring/scoring.hpp"
#include "store/read/analytics.hpp"
#include "store/read/classifications.hpp"
#include "store/read/features.hpp"

namespace {

namespace read = orvan::read;
namespace scoring = orvan::scoring;
using orvan::ExcClass;
using orvan::ffi::read_methods::decode_or_value_error;
using orvan::ffi::read_methods::raise;
using orvan::ffi::read_methods::run_arm;

// Every argument is converted (type-checked) in parameter order before any
// of them is decoded, so a wrongly typed later argument is reported as a
// TypeError even when an earlier one would not decode.
read::TimeWindow window_from(std::string_view text, std::string_view prefix) {
    // decode_or_value_error runs the parser and turns a decode failure into ValueError, with the
    // prefix put before the reader's text.
    return decode_or_value_error(prefix, [&] { return read::parse_time_window(text); });
}

std::optional<std::string_view> opt_text_view(orvan::ffi::Call& call, std::string_view name) {
    // A Python None counts as absent. An empty string is still passed on and decoded, where it
    // fails as a window.
    if (call.args().is_none(name)) return std::nullopt;
    return call.args().text_view(name);
}

std::optional<read::TimeWindow> opt_window_from(std::optional<std::string_view> text, std::string_view prefix) {
    // The baseline is decoded only when present; absent stays nullopt and goes to the scoring call
    // as such.
    if (!text) return std::nullopt;
    return window_from(*text, prefix);
}

// Runs a feature/classification operation; a store failure becomes
// RuntimeError "<prefix>backend: <detail>", an id the store cannot take
// ValueError "<prefix>invalid argument: <detail>".
template <class F>
auto run_pipeline_op(orvan::ffi::Call& call, std::string_view prefix, F&& fn) {
    try {
        // The operation runs with the interpreter lock released. A StoreError thrown inside is
        // caught after blocking returns, and raise uses the error's own exception class. That is
        // how a backend failure becomes RuntimeError and a refused id becomes ValueError, both
        // with the prefix.
        return call.blocking(std::forward<F>(fn));
    } catch (const orvan::StoreError& e) {
        raise(e.exception_class(), std::string(prefix) + e.display());
    }
}

orvan::Instant rfc3339_from(std::string_view text, std::string_view prefix) {
    const orvan::TimeParseResult r = orvan::parse_rfc3339(text);
    // For example, a bad start time raises ValueError "since RFC3339: " followed by the parser's
    // message.
    if (!r.ok()) raise(ExcClass::ValueError, std::string(prefix) + r.message());
    return r.value();
}

}  // namespace

// ---------------------------------------------------------------- analytics

ORVAN_METHOD(aggregate_scrub_stats) {
    // Both texts are read as views before either is parsed, so a type error in either argument is
    // reported before a parse error.
    const std::string_view since_text = call.args().text_view("since_iso8601");
    const std::string_view until_text = call.args().text_view("until_iso8601");
    const orvan::Instant since = rfc3339_from(since_text, "since RFC3339: ");
    const orvan::Instant until = rfc3339_from(until_text, "until RFC3339: ");
    const read::TimeWindow window{since, until};
    // The window order is checked with the lock held, before any store work starts.
    read::check_window_order(window);
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(run_arm(call, [&] { return read::aggregate_scrub_stats(backend, window); }));
}

ORVAN_METHOD(temporal_drift) {
    // The agent id is copied into a std::string, while the window texts are only viewed, since
    // they are decoded immediately.
    const std::string agent = call.args().text("agent_id_hash");
    const std::string_view baseline_text = call.args().text_view("baseline_json");
    const std::string_view comparison_text = call.args().text_view("comparison_json");
    const read::TimeWindow baseline = window_from(baseline_text, "baseline TimeWindow decode: ");
    const read::TimeWindow comparison = window_from(comparison_text, "comparison TimeWindow decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(
        run_arm(call, [&] { return read::temporal_drift(backend, agent, baseline, comparison); }));
}

ORVAN_METHOD(hash_chain_gaps) {
    const std::string agent = call.args().text("agent_id_hash");
    const read::TimeWindow window = window_from(call.args().text_view("window_json"), "TimeWindow decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(run_arm(call, [&] { return read::hash_chain_gaps(backend, agent, window); }));
}

ORVAN_METHOD(cross_agent_divergence) {
    const std::string domain = call.args().text("deployment_domain");
    const std::string_view window_text = call.args().text_view("window_json");
    // The metric name is wrapped in double quotes so the JSON decoder reads it as a JSON string.
    // For example, a metric m becomes the text "m" in quotes, which then decodes into the
    // DeviationMetric value of that name.
    const std::string quoted = "\"" + call.args().text("metric") + "\"";
    const read::TimeWindow window = window_from(window_text, "TimeWindow JSON decode: ");
    const read::DeviationMetric metric = decode_or_value_error(
        "DeviationMetric decode: ", [&] { return orvan::json::decode<read::DeviationMetric>(quoted); });
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(
        run_arm(call, [&] { return read::cross_agent_divergence(backend, domain, window, metric); }));
}

ORVAN_METHOD(conscience_override_rates) {
    const std::string domain = call.args().text("deployment_domain");
    const read::TimeWindow window = window_from(call.args().text_view("window_json"), "TimeWindow decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(
        run_arm(call, [&] { return read::conscience_override_rates(backend, domain, window); }));
}

ORVAN_METHOD(aggregate_scoring_factors) {
    const std::string agent = call.args().text("agent_id_hash");
    const std::string_view window_text = call.args().text_view("window_json");
    const std::optional<std::string_view> baseline_text = opt_text_view(call, "baseline_window_json");
    const read::TimeWindow window = window_from(window_text, "TimeWindow decode: ");
    // The baseline is decoded after the main window, so when both are malformed the main window's
    // error is the one raised.
    const std::optional<read::TimeWindow> baseline = opt_window_from(baseline_text, "baseline TimeWindow decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(
        run_arm(call, [&] { return scoring::aggregate_scoring_factors(backend, agent, window, baseline); }));
}

ORVAN_METHOD(aggregate_scoring_factors_batch) {
    const std::string_view ids_text = call.args().text_view("agent_id_hashes_json");
    const std::string_view window_text = call.args().text_view("window_json");
    const std::optional<std::string_view> baseline_text = opt_text_view(call, "baseline_window_json");
    // The id list is decoded first, then the window, then the baseline. Of several malformed
    // arguments, the earliest in that order determines the ValueError.
    const std::vector<std::string> ids = decode_or_value_error(
        "agent_id_hashes decode: ", [&] { return orvan::json::decode<std::vector<std::string>>(ids_text); });
    const read::TimeWindow window = window_from(window_text, "TimeWindow decode: ");
    const std::optional<read::TimeWindow> baseline = opt_window_from(baseline_text, "baseline TimeWindow decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(
        run_arm(call, [&] { return scoring::aggregate_scoring_factors_batch(backend, ids, window, baseline); }));
}

// ---------------------------------------------------------------- pipeline values

ORVAN_METHOD(get_features) {
    const std::string trace_id = call.args().text("trace_id");
    const std::string thought_id = call.args().text("thought_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::optional<read::Features> f =
        run_pipeline_op(call, "read_features: ", [&] { return read::get_features(backend, trace_id, thought_id); });
    // A thought with no stored features gives None rather than an empty JSON text.
    if (!f) return orvan::ffi::none();
    std::string text;
    try {
        // Encoding runs after the store call returns. Any std::exception it throws becomes
        // RuntimeError "Features encode: …", not a store-style error.
        text = read::encode_features(*f);
    } catch (const std::exception& e) {
        raise(ExcClass::RuntimeError, std::string("Features encode: ") + e.what());
    }
    return orvan::ffi::to_py(text);
}

ORVAN_METHOD(set_features) {
    const std::string trace_id = call.args().text("trace_id");
    const std::string thought_id = call.args().text("thought_id");
    const std::string_view text = call.args().text_view("features_json");
    // The features JSON is fully decoded before the store call, so malformed input never starts a
    // write.
    const read::Features f = decode_or_value_error("Features JSON decode: ", [&] { return read::parse_features(text); });
    const orvan::store::StoreBackend backend = call.engine().backend;
    run_pipeline_op(call, "write_features: ", [&] { read::set_features(backend, trace_id, thought_id, f); });
    return orvan::ffi::none();
}

ORVAN_METHOD(get_classifications) {
    const std::string trace_id = call.args().text("trace_id");
    const std::string thought_id = call.args().text("thought_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The store returns a value here, not an optional, so this method always yields JSON text and
    // never None.
    const read::Classifications v = run_pipeline_op(
        call, "read_classifications: ", [&] { return read::get_classifications(backend, trace_id, thought_id); });
    std::string text;
    try {
        text = read::encode_classifications(v);
    } catch (const std::exception& e) {
        raise(ExcClass::RuntimeError, std::string("classifications encode: ") + e.what());
    }
    return orvan::ffi::to_py(text);
}

ORVAN_METHOD(set_classifications) {
    const std::string trace_id = call.args().text("trace_id");
    const std::string thought_id = call.args().text("thought_id");
    const std::string_view text = call.args().text_view("classifications_json");
    const read::Classifications v =
        decode_or_value_error("classifications JSON decode: ", [&] { return read::parse_classifications(text); });
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The write returns nothing; success is reported as None.
    run_pipeline_op(call, "write_classifications: ",
                    [&] { read::set_classifications(backend, trace_id, thought_id, v); });
    return orvan::ffi::none();
}
