/*
 * Writes the signature records as compact JSON. Each write_json opens an object and emits its
 * members in the order json_fields lists them, and write_bytes turns byte strings into arrays of
 * integers. Rfc3339Member parses a timestamp member for the reader. to_json_value builds a
 * json::Value by writing the record and parsing the text back.
 */
#include "signing/records.hpp"

namespace orvan {

namespace {

void write_bytes(json::Writer& w, std::span<const std::uint8_t> bytes) {
    w.begin_array();
    // One number per byte, so a 64-byte signature becomes an array of 64 integers rather than a
    // base64 text.
    for (std::uint8_t b : bytes) w.u64(b);
    w.end_array();
}

}  // namespace

void TaggedClassicalSignature::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("algorithm", algorithm);
    w.key("signature");
    write_bytes(w, signature);
    w.key("public_key");
    write_bytes(w, public_key);
    w.end_object();
}

void TaggedPqcSignature::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("algorithm", algorithm);
    w.key("signature");
    write_bytes(w, signature);
    w.key("public_key");
    write_bytes(w, public_key);
    w.end_object();
}

void HybridSignature::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("crypto_kind");
    // With the default tag this writes [79,82,86,49].
    write_bytes(w, crypto_kind);
    w.member("classical", classical);
    w.member("pqc", pqc);
    w.member("mode", mode);
    w.end_object();
}

Instant Rfc3339Member::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339_relaxed(text);
    // A failed parse becomes a DecodeError carrying the parser's own message.
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

void NodeSignature::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("ed25519", ed25519);
    w.member("ml_dsa_65", ml_dsa_65);
    // Written as RFC 3339 text, the form Rfc3339Member reads back.
    w.member("signed_at", signed_at.to_rfc3339());
    w.end_object();
}

json::Value to_json_value(const HybridSignature& sig) { return json::parse(json::to_json(sig)); }
json::Value to_json_value(const NodeSignature& sig) { return json::parse(json::to_json(sig)); }

}  // namespace orvan
