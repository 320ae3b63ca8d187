// Graph records in JSON, the attributes cap, SQLite timestamps, node row
// decoders and the database failure classifications.
#include "graph/graph.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/json_numbers.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"

namespace orvan::graph {

namespace {

// Converts graph records between JSON, SQLite rows and PostgreSQL rows. Enum values map to fixed
// text tables by position, and records write themselves through the JSON writer. Attribute JSON
// goes through one checked encoder that can enforce a size cap read from the environment. Row
// decoders read column by column and wrap each failure as a backend GraphError named by its
// column; SQLite attribute bytes that are not UTF-8 get a hex and ASCII diagnostic. Database
// errors are sorted into conflict, invalid-argument or store-specific GraphErrors.
constexpr std::array<std::string_view, 4> kScopeTexts = {"LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY"};
// Indexed by the EdgeDirection value in direction_text; parse_direction_argument decodes through
// the JSON decoder instead of this table.
constexpr std::array<std::string_view, 3> kDirectionTexts = {"outgoing", "incoming", "both"};

// Joins two views with a single allocation.
std::string cat(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

// ---- UTF-8 validation with the position and length of the first fault.

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// On failure valid_up_to is the index of the faulting sequence's lead byte and error_len the bytes
// judged invalid; on success valid_up_to is the input length.
struct Utf8Check {
    bool ok = true;
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;  // nullopt: the input ends inside a sequence
};

// Walks one sequence at a time, taking its width from the lead byte. Example: bytes 61 E0 80 fail
// at i=1 with length 1, because E0 needs a second byte of A0..BF; bytes E2 82 fail at index 0 with
// no length, because the input ends inside the sequence.
Utf8Check check_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto fail = [&](std::optional<std::size_t> len) { return Utf8Check{false, i, len}; };
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        int width = 0;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        // 80..C1 and F5..FF cannot start a sequence, so the lead byte alone is invalid.
        if (width == 0) return fail(1);
        if (i + 1 >= n) return fail(std::nullopt);
        const unsigned char c1 = s[i + 1];
        bool second_ok = false;
        if (width == 2) {
            second_ok = is_cont(c1);
        } else if (width == 3) {
            // These ranges follow UTF-8's rules: E0 and F0 reject overlong forms, ED rejects
            // surrogates, and F4 stops at U+10FFFF.
            if (b == 0xE0) second_ok = c1 >= 0xA0 && c1 <= 0xBF;
            else if (b == 0xED) second_ok = c1 >= 0x80 && c1 <= 0x9F;
            else second_ok = is_cont(c1);
        } else {
            if (b == 0xF0) second_ok = c1 >= 0x90 && c1 <= 0xBF;
            else if (b == 0xF4) second_ok = c1 >= 0x80 && c1 <= 0x8F;
            else second_ok = is_cont(c1);
        }
        if (!second_ok) return fail(1);
        for (int k = 2; k < width; ++k) {
            if (i + static_cast<std::size_t>(k) >= n) return fail(std::nullopt);
            // k counts the lead byte and the good continuation bytes before the fault, so E2 82 41
            // reports 2 bytes.
            if (!is_cont(s[i + k])) return fail(static_cast<std::size_t>(k));
        }
        i += static_cast<std::size_t>(width);
    }
    return Utf8Check{true, n, std::nullopt};
}

std::string utf8_message(const Utf8Check& c) {
    if (c.error_len)
        return "invalid utf-8 sequence of " + std::to_string(*c.error_len) + " bytes from index " +
               std::to_string(c.valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to);
}

// Adds the caller's label to any SQLite read failure so the error names the column.
template <class T>
T sqlite_col(const store::SqliteRow& row, const char* name, std::string_view label) {
    try {
        return row.get<T>(name);
    } catch (const store::SqliteError& e) {
        throw GraphError::backend(std::string(label) + ": " + e.what());
    }
}

// Catches any std::exception, because PostgreSQL column decoding may throw more than one type.
template <class T>
T pg_col(const store::PgRow& row, const char* name, std::string_view label) {
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const std::exception& e) {
        throw GraphError::backend(std::string(label) + ": " + e.what());
    }
}

// Unknown scope text read from the store is a backend fault, unlike an unknown argument, which
// raises GraphScopeArgError.
GraphScope stored_scope(const std::string& text) {
    if (auto s = scope_from_text(text)) return *s;
    throw GraphError::backend("unknown scope: " + text);
}

// Order: serialize, optionally check UTF-8, check stored numbers, then apply the cap. The measured
// size adds the growth of numbers printed in plain decimal. Example: a cap of 100, text of 95
// bytes and growth of 10 give 105, which raises attributes_too_large.
std::string encode_checked(const json::Value& attributes, bool bulk_import, bool check_utf8_form) {
    std::string text;
    try {
        text = json::to_compact(attributes);
    } catch (const std::exception& e) {
        throw GraphError::internal(cat("attributes serialize: ", e.what()));
    }
    if (check_utf8_form && !check_utf8(text).ok)
        throw GraphError::internal("invariant violated: encode_attributes compact JSON text produced non-UTF-8 String "
                                   "(length=" + std::to_string(text.size()) + ")");
    json::check_stored_numbers<GraphError>("attributes", attributes);
    // Measured as either store gives it back (PostgreSQL prints numbers in
    // plain decimal), so no read answers more than the cap.
    const std::uint64_t cap = attributes_cap();
    // A bulk import skips only the cap; serialization and the number check still run.
    if (!bulk_import) {
        const std::uint64_t size = text.size() + json::printed_number_growth(attributes);
        if (size > cap) throw GraphError::attributes_too_large(size, cap);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------- enums

std::string_view scope_text(GraphScope s) noexcept { return kScopeTexts[static_cast<std::size_t>(s)]; }

// Exact, case-sensitive match, so "local" gives nullopt.
std::optional<GraphScope> scope_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kScopeTexts.size(); ++i)
        if (kScopeTexts[i] == text) return static_cast<GraphScope>(i);
    return std::nullopt;
}

GraphScope parse_scope_argument(std::string_view text) {
    if (auto s = scope_from_text(text)) return *s;
    throw GraphScopeArgError(cat("unknown GraphScope: ", text));
}

std::string_view direction_text(EdgeDirection d) noexcept { return kDirectionTexts[static_cast<std::size_t>(d)]; }

// Wraps the text in quotes and decodes it as a JSON string, so a bad name raises json::DecodeError
// from the EdgeDirection decoder.
EdgeDirection parse_direction_argument(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    quoted.append(text);
    quoted.push_back('"');
    return json::decode<EdgeDirection>(std::string_view(quoted));
}

Instant GraphTimeMember::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339(text);
    // Parse failures are reported as decode errors carrying the parser's message.
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

// ---------------------------------------------------------------- records

void GraphNode::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("node_id", node_id);
    w.member("scope", scope);
    w.member("node_type", node_type);
    w.key("attributes").value(attributes);
    w.member("version", version);
    w.member("updated_by", updated_by);
    // Timestamps are written as RFC 3339 text, not as numbers.
    w.member("updated_at", updated_at.to_rfc3339());
    w.member("created_at", created_at.to_rfc3339());
    w.member_if("signature", signature);
    w.member_if("signing_key_id", signing_key_id);
    w.member("signature_verified", signature_verified);
    w.end_object();
}

void GraphEdge::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("edge_id", edge_id);
    w.member("source_node_id", source_node_id);
    w.member("target_node_id", target_node_id);
    w.member("scope", scope);
    w.member("relationship", relationship);
    w.member_if("weight", weight);
    w.key("attributes").value(attributes);
    w.member("created_at", created_at.to_rfc3339());
    w.end_object();
}

void KhopEntry::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("node", node);
    w.member("depth", depth);
    w.end_object();
}

void ListCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("last_ts", last_ts.to_rfc3339());
    w.member("last_id", last_id);
    w.end_object();
}

void NodeListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("items", items);
    w.member_if("next_cursor", next_cursor);
    w.end_object();
}

std::string serialize_graph_node(const GraphNode& node) { return json::to_json(node); }

std::string serialize_graph_edges(const std::vector<GraphEdge>& edges) { return json::to_json(edges); }

// ---------------------------------------------------------------- attributes

std::uint64_t attributes_cap() {
    // Any unusable setting falls back to the default: unset, non-UTF-8, empty, a non-digit or
    // overflow. One leading '+' is allowed and "0" is accepted as a zero cap. Examples: "+2048"
    // gives 2048, while "-5" and "1e3" give the default.
    const char* raw = std::getenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES");
    if (!raw) return kDefaultMaxAttributesBytes;
    std::string_view v(raw);
    if (!check_utf8(v).ok) return kDefaultMaxAttributesBytes;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return kDefaultMaxAttributesBytes;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefaultMaxAttributesBytes;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Holds exactly when n*10+d would exceed UINT64_MAX, which is tested without computing it.
        if (n > (UINT64_MAX - d) / 10) return kDefaultMaxAttributesBytes;
        n = n * 10 + d;
    }
    return n;
}

std::string encode_attributes_sqlite(const json::Value& attributes, bool bulk_import) {
    // Only the SQLite path checks the compact text's UTF-8 form.
    return encode_checked(attributes, bulk_import, true);
}

std::string encode_attributes_pg(const json::Value& attributes, bool bulk_import) {
    return encode_checked(attributes, bulk_import, false);
}

// ---------------------------------------------------------------- SQLite texts

std::string sqlite_timestamp_text(const Instant& t) { return t.truncate_to_micros().to_rfc3339_micros(); }

// Text without 'T' is taken as a space-separated UTC time: its first blank becomes 'T' and
// "+00:00" is appended before RFC 3339 parsing. Text with 'T' is parsed as it stands.
Instant parse_sqlite_timestamp(std::string_view text) {
    std::string candidate;
    if (text.find('T') != std::string_view::npos) {
        candidate.assign(text);
    } else {
        candidate.assign(text);
        const auto blank = candidate.find(' ');
        if (blank != std::string::npos) candidate[blank] = 'T';
        candidate += "+00:00";
    }
    TimeParseResult r = parse_rfc3339(candidate);
    if (!r.ok()) throw GraphError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

json::Value decode_attributes_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::DecodeError& e) {
        throw GraphError::backend(cat("attributes JSON decode: ", e.what()));
    }
}

// Gives context from 32 bytes before the fault to 32 after its bad bytes, clipped to the input. A
// truncated sequence counts as length 1. Example: a fault at 40 with length 1 in 100 bytes shows
// bytes 8..72, with byte 40 as "[xx]".
std::optional<Utf8Diagnostic> diagnose_utf8(std::string_view bytes) {
    const Utf8Check c = check_utf8(bytes);
    if (c.ok) return std::nullopt;
    Utf8Diagnostic d;
    d.valid_up_to = c.valid_up_to;
    d.error_len = c.error_len.value_or(1);
    d.validator_message = utf8_message(c);
    const std::size_t n = bytes.size();
    const std::size_t v = d.valid_up_to;
    const std::size_t from = v > 32 ? v - 32 : 0;
    const std::size_t to = std::min(n, v + d.error_len + 32);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = from; i < to; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (i == v) d.hex.push_back('[');
        d.hex.push_back(kHex[b >> 4]);
        d.hex.push_back(kHex[b & 0xF]);
        // The closing bracket follows the last invalid byte; every other byte is followed by a
        // space.
        d.hex.push_back(i == v + d.error_len - 1 ? ']' : ' ');
        if (b >= 0x20 && b <= 0x7E)
            d.ascii.push_back(static_cast<char>(b));
        else
            d.ascii.append("\xE2\x80\xA2");  // U+2022
    }
    return d;
}

// ---------------------------------------------------------------- row decoders

GraphNode sqlite_row_to_graph_node(const store::SqliteRow& row) {
    GraphNode n;
    // Scope and node_id are decoded first so that the attribute error messages below can name the
    // node.
    n.scope = stored_scope(sqlite_col<std::string>(row, "scope", "decode scope"));
    n.node_id = sqlite_col<std::string>(row, "node_id", "decode node_id");
    std::string attributes_text;
    // Attributes are read as text first. If that fails, the raw bytes are read so the error can
    // locate the broken UTF-8; bytes that turn out valid are used as the text.
    try {
        attributes_text = row.get<std::string>("attributes");
    } catch (const store::SqliteError&) {
        store::Bytes blob;
        try {
            blob = row.get<store::Bytes>("attributes");
        } catch (const store::SqliteError& e) {
            throw GraphError::backend("decode attributes: node_id=" + n.node_id + ": raw read failed: " + e.what());
        }
        std::string_view raw(reinterpret_cast<const char*>(blob.data()), blob.size());
        if (auto d = diagnose_utf8(raw)) {
            throw GraphError::backend(
                "decode attributes: node_id=" + n.node_id + ": invalid UTF-8 at byte " + std::to_string(d->valid_up_to) +
                " (sequence length " + std::to_string(d->error_len) + "); attributes column is " +
                std::to_string(blob.size()) + " bytes total. hex (\xC2\xB1" "32 around failure, [] = invalid bytes): " +
                d->hex + ". ascii context (\xE2\x80\xA2 = non-printable): " + d->ascii +
                ". original error: " + d->validator_message);
        }
        attributes_text.assign(raw);
    }
    // Timestamps are read as text here and parsed only after the other columns have been read.
    const std::string updated_at = sqlite_col<std::string>(row, "updated_at", "decode updated_at");
    const std::string created_at = sqlite_col<std::string>(row, "created_at", "decode created_at");
    n.node_type = sqlite_col<std::string>(row, "node_type", "decode node_type");
    n.attributes = decode_attributes_json(attributes_text);
    n.version = sqlite_col<std::int32_t>(row, "version", "decode version");
    n.updated_by = sqlite_col<std::string>(row, "updated_by", "decode updated_by");
    n.updated_at = parse_sqlite_timestamp(updated_at);
    n.created_at = parse_sqlite_timestamp(created_at);
    n.signature = sqlite_col<std::optional<std::string>>(row, "signature", "decode signature");
    n.signing_key_id = sqlite_col<std::optional<std::string>>(row, "signing_key_id", "decode signing_key_id");
    n.signature_verified = sqlite_col<bool>(row, "signature_verified", "decode signature_verified");
    return n;
}

GraphNode pg_row_to_graph_node(const store::PgRow& row) {
    GraphNode n;
    n.scope = stored_scope(pg_col<std::string>(row, "scope", "decode scope"));
    n.node_id = pg_col<std::string>(row, "node_id", "decode node_id");
    n.node_type = pg_col<std::string>(row, "node_type", "decode node_type");
    // PostgreSQL gives the attributes as a decoded JSON value, so no text step or UTF-8 diagnostic
    // is needed.
    n.attributes = pg_col<json::Value>(row, "attributes", "decode attributes");
    n.version = pg_col<std::int32_t>(row, "version", "decode version");
    n.updated_by = pg_col<std::string>(row, "updated_by", "decode updated_by");
    n.updated_at = pg_col<Instant>(row, "updated_at", "decode updated_at");
    n.created_at = pg_col<Instant>(row, "created_at", "decode created_at");
    n.signature = pg_col<std::optional<std::string>>(row, "signature", "decode signature");
    n.signing_key_id = pg_col<std::optional<std::string>>(row, "signing_key_id", "decode signing_key_id");
    n.signature_verified = pg_col<bool>(row, "signature_verified", "decode signature_verified");
    return n;
}

// ---------------------------------------------------------------- failures

GraphError map_graph_pg_error(const store::PgError& e, std::string_view label) {
    const std::string l(label);
    // Server errors are sorted by SQLSTATE: unique violation is a conflict, check and foreign-key
    // violations are invalid arguments, and other codes go to the shared PostgreSQL mapping.
    // Client-side failures are backend errors.
    if (e.from_server()) {
        const std::string msg = e.primary();
        const std::string& code = e.sqlstate();
        if (code == "23505") return GraphError::conflict(l + ": " + msg);
        if (code == "23514") return GraphError::invalid_argument(l + " CHECK: " + msg);
        if (code == "23503") return GraphError::invalid_argument(l + " FK: " + msg);
        return store::pg_failure<GraphError>(e, l + ": " + msg);
    }
    return GraphError::backend(l + ": " + e.what());
}

GraphError map_graph_sqlite_error(const store::SqliteError& e, std::string_view label) {
    const std::string text = std::string(label) + ": " + e.what();
    // The low 8 bits turn an extended result code into its primary code, so every constraint
    // variant, unique included, maps to conflict.
    switch (e.code() & 0xFF) {
        case SQLITE_CONSTRAINT: return GraphError::conflict(text);
        case SQLITE_MISMATCH: return GraphError::invalid_argument(text);
        default: return store::sqlite_failure<GraphError>(e, text);
    }
}

}  // namespace orvan::graph
