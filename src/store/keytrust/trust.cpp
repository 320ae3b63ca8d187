// Trust records, their JSON forms, the grant rules and the row decoders.
#include "store/keytrust/trust.hpp"

#include <array>

#include "core/key_text.hpp"
#include "core/never_destroyed.hpp"
#include "signing/records.hpp"
#include "store/pg_decode.hpp"

namespace orvan::keytrust {

namespace {

// The position of each name is the enumerator's value. Both directions cast between index and
// enum, so reordering either array changes every text written and every stored text read back.
constexpr std::array<std::string_view, 3> kTypeNames{"temporary", "partnered", "anonymous"};
constexpr std::array<std::string_view, 2> kRelationshipNames{"direct", "registry"};

// Enumeration members of a grant: the name as a string (or the one-member
// object form); anything else is the reader's "expected value".
struct TrustTypeMember {
    // Lets the shared record reader parse an enumeration member through the names table, with the
    // same rules used by the array form below.
    TrustType read(json::Source& s) const {
        return static_cast<TrustType>(json::read_variant_name(s, kTypeNames, true));
    }
};
struct TrustRelationshipMember {
    TrustRelationship read(json::Source& s) const {
        return static_cast<TrustRelationship>(json::read_variant_name(s, kRelationshipNames, true));
    }
};

// The object form of a grant, read by the shared record reader.
struct TrustGrantObject {
    // These defaults mirror TrustGrant's. A successful decode overwrites every required member;
    // the two optional ones stay empty when absent.
    std::string key;
    TrustType trust_type = TrustType::Temporary;
    TrustRelationship trust_relationship = TrustRelationship::Direct;
    std::optional<std::vector<std::string>> trust_domains;
    std::string trusted_by;
    std::optional<Instant> expires_at;

    // The name the record reader puts into its error messages for this type.
    static constexpr std::string_view json_expecting = "struct TrustGrant";
    // Lists four required members and two optional ones. The order of the required ones is the
    // order in which missing members are reported.
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("key", &TrustGrantObject::key),
            req("trust_type", &TrustGrantObject::trust_type, TrustTypeMember{}),
            req("trust_relationship", &TrustGrantObject::trust_relationship, TrustRelationshipMember{}),
            optd("trust_domains", &TrustGrantObject::trust_domains),
            req("trusted_by", &TrustGrantObject::trusted_by),
            optd("expires_at", &TrustGrantObject::expires_at, Rfc3339Member{}),
        };
    }
};

// Writes the domains in stored order as a JSON array of strings; an empty vector gives [].
void write_domains(json::Writer& w, const std::vector<std::string>& domains) {
    w.begin_array();
    for (const auto& d : domains) w.string(d);
    w.end_array();
}

}  // namespace

// Indexes the names array by the enumerator's value; the result refers to static storage.
std::string_view trust_type_text(TrustType t) noexcept { return kTypeNames[static_cast<std::size_t>(t)]; }

std::string_view trust_relationship_text(TrustRelationship r) noexcept {
    return kRelationshipNames[static_cast<std::size_t>(r)];
}

// Scans the names with an exact byte comparison, so "Temporary" or " temporary" gives nullopt.
std::optional<TrustType> trust_type_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == text) return static_cast<TrustType>(i);
    return std::nullopt;
}

std::optional<TrustRelationship> trust_relationship_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kRelationshipNames.size(); ++i)
        if (kRelationshipNames[i] == text) return static_cast<TrustRelationship>(i);
    return std::nullopt;
}

// The first token picks the form. Anything but an array goes to the object reader, which reports
// its own errors; its members are then moved into the grant one by one.
TrustGrant TrustGrant::json_decode(json::Source& s) {
    TrustGrant g;
    if (s.peek() != json::Type::Array) {
        TrustGrantObject o = json::decode_record<TrustGrantObject>(s);
        g.key = std::move(o.key);
        g.trust_type = o.trust_type;
        g.trust_relationship = o.trust_relationship;
        g.trust_domains = std::move(o.trust_domains);
        g.trusted_by = std::move(o.trusted_by);
        g.expires_at = o.expires_at;
        return g;
    }
    // Array form: a missing required element is reported by its position
    // among the six members; trust_domains and expires_at may run short.
    static const NeverDestroyed<std::string> expecting(json::msg::count_text("struct TrustGrant", 6));
    s.visit_array([&] {
        // `ended` latches: once next_element reports the end, later positions do not ask the
        // source again. For example, a five-element array [key, type, rel, domains, trusted_by]
        // fills every required member and leaves expires_at absent. A four-element array throws
        // invalid_length at index 4 (trusted_by).
        bool ended = false;
        auto next = [&](std::size_t index, bool optional) {
            if (!ended && s.next_element()) return true;
            ended = true;
            if (!optional) throw json::DecodeError(json::msg::invalid_length(index, *expecting));
            return false;
        };
        if (next(0, false)) g.key = std::string(s.read_string());
        if (next(1, false)) g.trust_type = TrustTypeMember{}.read(s);
        if (next(2, false)) g.trust_relationship = TrustRelationshipMember{}.read(s);
        // A null at position 3 or 5 leaves the member absent, the same as a short array.
        if (next(3, true) && !s.try_null()) g.trust_domains = json::read<std::vector<std::string>>(s);
        if (next(4, false)) g.trusted_by = std::string(s.read_string());
        if (next(5, true) && !s.try_null()) g.expires_at = Rfc3339Member{}.read(s);
    });
    return g;
}

// trust_type is checked before trust_relationship, so when both are unknown only the type is
// reported. domain and include_expired pass through unchecked.
TrustFilter check_trust_filter(const TrustFilterWire& wire) {
    TrustFilter f;
    if (wire.trust_type) {
        f.trust_type = trust_type_from_text(*wire.trust_type);
        if (!f.trust_type) throw FilterTextError("unknown trust_type: " + *wire.trust_type);
    }
    if (wire.trust_relationship) {
        f.trust_relationship = trust_relationship_from_text(*wire.trust_relationship);
        if (!f.trust_relationship)
            throw FilterTextError("unknown trust_relationship: " + *wire.trust_relationship);
    }
    f.domain = wire.domain;
    f.include_expired = wire.include_expired;
    return f;
}

// The rules run in a fixed order: key non-empty, trusted_by non-empty, no self-trust, a non-empty
// list for Registry, no list at all for Direct. An empty list counts as present, so [] is refused
// for both relationships. Any domains that pass are therefore non-empty.
void validate_trust_grant(const TrustGrant& grant) {
    if (grant.key.empty()) throw FederationError::invalid_argument("grant.key must be non-empty");
    if (grant.trusted_by.empty()) throw FederationError::invalid_argument("grant.trusted_by must be non-empty");
    if (grant.trusted_by == grant.key)
        throw FederationError::invalid_argument("grant.trusted_by must differ from grant.key (no self-trust); got " +
                                                grant.key);
    const bool has_domains = grant.trust_domains.has_value();
    if (grant.trust_relationship == TrustRelationship::Registry && (!has_domains || grant.trust_domains->empty()))
        throw FederationError::invalid_argument(
            "Registry-relationship grants require a non-empty trust_domains list");
    if (grant.trust_relationship == TrustRelationship::Direct && has_domains)
        throw FederationError::invalid_argument("Direct-relationship grants must have trust_domains=None");
    // Each domain becomes the scope of a grant when the row is carried over
    // into the grant table, so it keeps to a scope's limit.
    if (has_domains)
        for (const auto& domain : *grant.trust_domains)
            check_key_text<FederationError>("trust_domains entry", domain, kMaxScopeBytes);
}

// Appends to `out` rather than replacing it, so trust_rows_to_json builds the whole array in one
// buffer. Absent optional members are left out, not written as null.
void trust_row_to_json(const TrustRow& row, std::string& out) {
    json::Writer w(out);
    w.begin_object();
    w.key("key").string(row.key_id);
    w.key("trust_type").string(trust_type_text(row.trust_type));
    w.key("trust_relationship").string(trust_relationship_text(row.trust_relationship));
    if (row.trust_domains) {
        w.key("trust_domains");
        write_domains(w, *row.trust_domains);
    }
    w.key("trusted_by").string(row.trusted_by);
    w.key("trusted_at").string(row.trusted_at.to_rfc3339());
    if (row.expires_at) w.key("expires_at").string(row.expires_at->to_rfc3339());
    w.end_object();
}

std::string trust_row_to_json(const TrustRow& row) {
    std::string out;
    trust_row_to_json(row, out);
    return out;
}

// Two rows give "[{…},{…}]"; no rows give "[]".
std::string trust_rows_to_json(const std::vector<TrustRow>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out.push_back(',');
        trust_row_to_json(rows[i], out);
    }
    out.push_back(']');
    return out;
}

// Columns are read by name, so the select order does not matter here. Both enum texts are decoded
// and checked before trusted_by. A NULL granter means the query lacked the "trusted_by IS NOT
// NULL" condition, so it is reported as a backend error rather than decoded.
TrustRow pg_row_to_trust_row(const store::PgRow& row) {
    using store::decode_pg_column;
    TrustRow out;
    const auto type_text = decode_pg_column<std::string, FederationError>(row, "trust_type");
    const auto rel_text = decode_pg_column<std::string, FederationError>(row, "trust_relationship");
    const auto type = trust_type_from_text(type_text);
    if (!type) throw FederationError::backend("unknown trust_type: " + type_text);
    const auto rel = trust_relationship_from_text(rel_text);
    if (!rel) throw FederationError::backend("unknown trust_relationship: " + rel_text);
    auto trusted_by = decode_pg_column<std::optional<std::string>, FederationError>(row, "trusted_by");
    if (!trusted_by)
        throw FederationError::backend("pg_row_to_trust_row: trusted_by IS NULL \u2014 filter contract violated");
    out.trust_type = *type;
    out.trust_relationship = *rel;
    out.trusted_by = std::move(*trusted_by);
    out.key_id = decode_pg_column<std::string, FederationError>(row, "key_id");
    out.trust_domains = decode_pg_column<std::optional<std::vector<std::string>>, FederationError>(row, "trust_domains");
    out.trusted_at = decode_pg_column<Instant, FederationError>(row, "trusted_at");
    out.expires_at = decode_pg_column<std::optional<Instant>, FederationError>(row, "expires_at");
    return out;
}

TrustRow sqlite_row_to_trust_row(const store::SqliteRow& row) {
    using store::SqliteError;
    using store::SqliteType;
    TrustRow out;
    const auto type_text = row.get<std::string>("trust_type");
    const auto rel_text = row.get<std::string>("trust_relationship");
    const auto type = trust_type_from_text(type_text);
    // The column positions 1, 2 and 3 given to these errors match the positions of trust_type,
    // trust_relationship and trust_domains in the select list (key_id is 0).
    if (!type) throw SqliteError::conversion(SqliteType::Text, 1, "unknown trust_type: " + type_text);
    const auto rel = trust_relationship_from_text(rel_text);
    if (!rel) throw SqliteError::conversion(SqliteType::Text, 2, "unknown trust_relationship: " + rel_text);
    out.trust_type = *type;
    out.trust_relationship = *rel;
    const auto domains_text = row.get<std::optional<std::string>>("trust_domains");
    // A NULL or empty text means no domains. Otherwise the text must be the JSON array written by
    // the grant, and a decode error becomes a conversion error on column 3 carrying the decoder's
    // own text.
    if (domains_text && !domains_text->empty()) {
        try {
            out.trust_domains = json::decode<std::vector<std::string>>(*domains_text);
        } catch (const json::DecodeError& e) {
            throw SqliteError::conversion(SqliteType::Text, 3, e.display());
        }
    }
    out.trusted_by = row.get<std::string>("trusted_by");
    // Both times are read with the store's shared helpers, the same ones used for the offset text
    // written by the SQLite operations.
    out.trusted_at = store::sqlite_row_time(row, "trusted_at");
    out.expires_at = store::sqlite_row_optional_time(row, "expires_at");
    out.key_id = row.get<std::string>("key_id");
    return out;
}

}  // namespace orvan::keytrust
