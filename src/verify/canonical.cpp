/*
 * Produces the canonical bytes that signatures and content hashes are computed over, and builds
 * the canonical forms of a signed trace. The signing form writes an envelope's members in name
 * order and skips its top-level signature members. The trace forms share a header and a
 * per-component core, which are built as objects and put in name order by normalize().
 * write_trace_canonical writes the same bytes directly, so its hand-written member order must stay
 * in step with that sorted order. trace_canonical_digests hashes the 9-field and 2-field forms
 * with SHA-256.
 */
#include "verify/canonical.hpp"

#include "crypto/primitives.hpp"

namespace orvan::verify {

using json::Value;

void write_canonical_json(const Value& value, std::string& out) { json::write_canonical(value, out); }

void write_canonical_string(std::string_view utf8, std::string& out) { json::write_canonical_string(utf8, out); }

std::string canonical_bytes(const Value& value) {
    std::string out;
    // The reserve is only a size hint; output of any length still works.
    out.reserve(256);
    json::write_canonical(value, out);
    return out;
}

std::string canonicalize_envelope_for_signing(const Value& value) {
    std::string out;
    out.reserve(256);
    // Arrays, strings, numbers and the rest have no members to drop, so they are written exactly
    // as canonical_bytes would write them.
    if (!value.is_object()) {
        json::write_canonical(value, out);
        return out;
    }
    // Members are held in name order, so writing them in turn while skipping
    // the two signature members gives the canonical bytes of the copy without
    // them, and leaves the caller's value untouched.
    out.push_back('{');
    bool first = true;
    for (const auto& m : value.as_object()) {
        // Only top-level members with exactly these names are skipped; a nested member called
        // "signature" is written because the recursion goes through write_canonical.
        if (m.name == "signature" || m.name == "signature_pqc") continue;
        if (!first) out.push_back(',');
        first = false;
        json::write_canonical_string(m.name, out);
        out.push_back(':');
        json::write_canonical(m.value, out);
    }
    out.push_back('}');
    return out;
}

namespace {

// Only null and empty strings, arrays and objects count as empty; booleans and numbers, including
// false and 0, fall to the default and are kept.
bool is_empty_value(const Value& v) {
    switch (v.type()) {
        case json::Type::Null: return true;
        case json::Type::String: return v.as_string().empty();
        case json::Type::Array: return v.as_array().empty();
        case json::Type::Object: return v.as_object().empty();
        default: return false;
    }
}

}  // namespace

// Children are stripped before their parent is checked, so emptiness cascades:
// {"a":{"b":null},"c":0} first becomes {"a":{},"c":0} and then {"c":0}.
void strip_empty_values(Value& value) {
    if (value.is_array()) {
        auto& arr = value.as_array();
        for (auto& e : arr) strip_empty_values(e);
        std::erase_if(arr, is_empty_value);
    } else if (value.is_object()) {
        auto& obj = value.as_object();
        // Names are collected and erased after the loop, so the members are never erased while
        // they are being iterated.
        std::vector<std::string> drop;
        for (auto& m : obj) {
            strip_empty_values(m.value);
            if (is_empty_value(m.value)) drop.push_back(m.name);
        }
        for (const auto& n : drop) obj.erase(n);
    }
}

Value component_type_to_json(ingest::ComponentType t) { return Value(ingest::component_type_name(t)); }

Value event_type_to_json(ingest::ReasoningEventType t) { return Value(ingest::event_type_name(t)); }

namespace {

// The members the 9-field and the 2.7.9 form share.
json::Object trace_header(const ingest::CompleteTrace& t) {
    // Eight members; with "components" added they make the nine fields of the 9-field form. The
    // reserve of 10 leaves room for the 2.7.9 form's "deployment_profile".
    json::Object o;
    o.reserve(10);
    o.append("agent_id_hash", t.agent_id_hash);
    o.append("completed_at", t.completed_at.text);
    o.append("started_at", t.started_at.text);
    // A missing task id is written as null, so this member is present in every form.
    o.append("task_id", t.task_id ? Value(*t.task_id) : Value());
    o.append("thought_id", t.thought_id);
    o.append("trace_id", t.trace_id);
    o.append("trace_level", Value(name_of(t.trace_level)));
    o.append("trace_schema_version", t.trace_schema_version);
    return o;
}

json::Object component_core(const ingest::TraceComponent& c) {
    json::Object o;
    o.reserve(5);
    o.append("component_type", component_type_to_json(c.component_type));
    o.append("data", c.data.is_object() ? c.data : Value::object());
    o.append("event_type", event_type_to_json(c.event_type));
    o.append("timestamp", c.timestamp.text);
    return o;
}

}  // namespace

Value trace_canonical_9field(const ingest::CompleteTrace& t) {
    json::Object o = trace_header(t);
    json::Array comps;
    comps.reserve(t.components.size());
    for (const auto& c : t.components) {
        json::Object co = component_core(c);
        // normalize() puts the appended members into name order, so the canonical writer sees the
        // sorted form.
        co.normalize();
        comps.emplace_back(std::move(co));
    }
    o.append("components", Value(std::move(comps)));
    o.normalize();
    return Value(std::move(o));
}

Value trace_canonical_279(const ingest::CompleteTrace& t) {
    json::Object o = trace_header(t);
    json::Array comps;
    comps.reserve(t.components.size());
    for (const auto& c : t.components) {
        json::Object co = component_core(c);
        // Every component names its agent: its own hash, else the trace's.
        co.append("agent_id_hash", c.agent_id_hash ? *c.agent_id_hash : t.agent_id_hash);
        co.normalize();
        comps.emplace_back(std::move(co));
    }
    o.append("components", Value(std::move(comps)));
    // Added only when the trace carries a profile, so a trace without one gives the same members
    // as the 9-field form, apart from the per-component agent hashes.
    if (t.deployment_profile) o.append("deployment_profile", ingest::deployment_profile_to_json(*t.deployment_profile));
    o.normalize();
    return Value(std::move(o));
}

Value trace_canonical_2field(const ingest::CompleteTrace& t) {
    json::Array comps;
    comps.reserve(t.components.size());
    for (const auto& c : t.components) {
        // The 2-field form serializes each component in full and strips its empty values, then
        // keeps only "components" and "trace_level" at the top level.
        Value v = ingest::trace_component_to_json(c);
        strip_empty_values(v);
        comps.push_back(std::move(v));
    }
    json::Object o;
    o.append("components", Value(std::move(comps)));
    o.append("trace_level", Value(name_of(t.trace_level)));
    o.normalize();
    return Value(std::move(o));
}

namespace {

// Writes `"name":` after a comma unless it is the object's first member.
void member(std::string& out, bool& first, std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    json::write_canonical_string(name, out);
    out.push_back(':');
}

void string_member(std::string& out, bool& first, std::string_view name, std::string_view value) {
    member(out, first, name);
    json::write_canonical_string(value, out);
}

}  // namespace

// Members in name order (the order trace_header and component_core give
// once normalized).
void write_trace_canonical(const ingest::CompleteTrace& t, bool with_279, std::string& out) {
    // Members are written in name order by hand, so "components" comes between "completed_at" and
    // "started_at". Any new member must be written at its sorted position, or these bytes stop
    // matching the built forms and their signatures.
    bool first = true;
    out.push_back('{');
    string_member(out, first, "agent_id_hash", t.agent_id_hash);
    string_member(out, first, "completed_at", t.completed_at.text);
    member(out, first, "components");
    out.push_back('[');
    for (std::size_t i = 0; i < t.components.size(); ++i) {
        const ingest::TraceComponent& c = t.components[i];
        if (i) out.push_back(',');
        bool cfirst = true;
        out.push_back('{');
        // "agent_id_hash" sorts before "component_type", so it leads each component in the 2.7.9
        // form.
        if (with_279) string_member(out, cfirst, "agent_id_hash", c.agent_id_hash ? *c.agent_id_hash : t.agent_id_hash);
        string_member(out, cfirst, "component_type", ingest::component_type_name(c.component_type));
        member(out, cfirst, "data");
        if (c.data.is_object())
            json::write_canonical(c.data, out);
        else
            out += "{}";
        string_member(out, cfirst, "event_type", ingest::event_type_name(c.event_type));
        string_member(out, cfirst, "timestamp", c.timestamp.text);
        out.push_back('}');
    }
    out.push_back(']');
    // "deployment_profile" sorts after "components" and before "started_at", which is why it is
    // written here.
    if (with_279 && t.deployment_profile) {
        member(out, first, "deployment_profile");
        json::write_canonical(ingest::deployment_profile_to_json(*t.deployment_profile), out);
    }
    string_member(out, first, "started_at", t.started_at.text);
    member(out, first, "task_id");
    if (t.task_id)
        json::write_canonical_string(*t.task_id, out);
    else
        out += "null";
    string_member(out, first, "thought_id", t.thought_id);
    string_member(out, first, "trace_id", t.trace_id);
    string_member(out, first, "trace_level", name_of(t.trace_level));
    string_member(out, first, "trace_schema_version", t.trace_schema_version);
    out.push_back('}');
}

TraceDigests trace_canonical_digests(const ingest::CompleteTrace& trace) {
    TraceDigests d;
    // Both forms are built and hashed for every trace; the 2.7.9 form is not part of this result.
    d.bytes_9field = canonical_bytes(trace_canonical_9field(trace));
    d.bytes_2field = canonical_bytes(trace_canonical_2field(trace));
    d.sha256_9field = crypto::to_hex(crypto::sha256(crypto::bytes_of(d.bytes_9field)));
    d.sha256_2field = crypto::to_hex(crypto::sha256(crypto::bytes_of(d.bytes_2field)));
    return d;
}

}  // namespace orvan::verify
