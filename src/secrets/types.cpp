/*
 * Implements the text vocabularies, the decoders of SQLite column texts and the JSON writers and
 * readers for the secrets records. Levels and operations map to text by indexing fixed arrays with
 * the enum value, so each array's order must follow its enum's declaration order. Column decoders
 * turn a parse failure into a backend SecretsError that quotes the raw text, while a bad
 * caller-supplied UUID is an invalid-argument error. A secret reference has two JSON forms:
 * declaration order for listings, and name-sorted inside the filtered-text result. MasterKeyRef is
 * decoded through a lazily built adjacently tagged spec keyed on "kind" and "value".
 */
#include "secrets/types.hpp"

#include "core/never_destroyed.hpp"
#include "store/sqlite.hpp"

#include <array>
#include <stdexcept>

namespace orvan::secrets {

namespace {

// Indexed by the enum's underlying value, so Low=0 gives "low" and Rotate=7 gives "rotate". An
// enumerator added without a matching entry here would index past the array.
constexpr std::array<std::string_view, 4> kLevelTexts{"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 8> kOperationTexts{"store",   "retrieve", "recall",    "forget",
                                                          "encrypt", "decrypt",  "reencrypt", "rotate"};

// Unicode White_Space characters, as UTF-8 sequences.
bool skip_unicode_space(std::string_view s, std::size_t& i) {
    // Requires i < s.size(). On a match it moves i past one White_Space character and returns
    // true; otherwise it leaves i unchanged and returns false.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++i;
        return true;
    }
    // Reading past the end yields 0, which matches no continuation byte here, so a sequence cut
    // off at the end of the text is simply not white space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    // The two-byte forms of U+0085 and U+00A0.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
        i += 2;
        return true;
    }
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {  // U+1680
        i += 3;
        return true;
    }
    if (c == 0xE2 && at(1) == 0x80) {
        const unsigned b = at(2);
        // The third byte 0x80..0x8A covers U+2000..U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029
        // and U+202F.
        if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) {  // U+2000..200A, 2028, 2029, 202F
            i += 3;
            return true;
        }
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {  // U+205F
        i += 3;
        return true;
    }
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {  // U+3000
        i += 3;
        return true;
    }
    return false;
}

// The loop never runs on empty text, so empty text counts as white space only.
bool only_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (!skip_unicode_space(s, i)) return false;
    return true;
}

}  // namespace

// There is no range check: a level cast from an out-of-range byte would read past kLevelTexts.
std::string_view sensitivity_text(SensitivityLevel level) noexcept {
    return kLevelTexts[static_cast<std::size_t>(level)];
}

// Exact, case-sensitive comparison by linear search, so "Low" or " low" gives nullopt.
std::optional<SensitivityLevel> sensitivity_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kLevelTexts.size(); ++i)
        if (kLevelTexts[i] == text) return static_cast<SensitivityLevel>(i);
    return std::nullopt;
}

std::string_view operation_text(AccessOperation op) noexcept { return kOperationTexts[static_cast<std::size_t>(op)]; }

std::optional<AccessOperation> operation_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kOperationTexts.size(); ++i)
        if (kOperationTexts[i] == text) return static_cast<AccessOperation>(i);
    return std::nullopt;
}

// An unknown stored value is a backend fault, because the text comes from a row rather than from
// the caller.
SensitivityLevel parse_sensitivity_level(std::string_view text) {
    if (auto l = sensitivity_from_text(text)) return *l;
    throw SecretsError::backend("unknown sensitivity_level: " + std::string(text));
}

AccessOperation parse_access_operation(std::string_view text) {
    if (auto o = operation_from_text(text)) return *o;
    throw SecretsError::backend("unknown access_log.operation: " + std::string(text));
}

// "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ss+00:00". Only the first blank is replaced, and
// text without 'T' that already carries an offset gets a second one and fails to parse.
Instant parse_sqlite_timestamp(std::string_view text) {
    TimeParseResult r = TimeFault::Invalid;
    if (text.find('T') != std::string_view::npos) {
        r = parse_rfc3339(text);
    } else {
        std::string s(text);
        if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
        s += "+00:00";
        r = parse_rfc3339(s);
    }
    if (!r.ok()) throw SecretsError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

std::vector<std::string> parse_auto_decapsulate_actions(std::string_view text) {
    // Checked before decoding, so a blank column yields an empty list instead of failing as
    // invalid JSON.
    if (only_white_space(text)) return {};
    try {
        return json::decode<std::vector<std::string>>(text);
    } catch (const json::DecodeError& e) {
        throw SecretsError::backend("auto_decapsulate_for_actions JSON decode: " + e.display() + " (raw=" +
                                    std::string(text) + ")");
    }
}

// The dynamic_cast tells SQLite failures apart so that sqlite_failure can classify them. Any other
// exception becomes a plain backend error with the same "label: what" text.
SecretsError sqlite_secrets_error(std::string_view label, const std::exception& e) {
    // A refused value (a violated constraint, a value too big) is reported as
    // on PostgreSQL: the backend kind, but never as worth a retry.
    if (const auto* se = dynamic_cast<const store::SqliteError*>(&e))
        return store::sqlite_failure<SecretsError>(*se, std::string(label) + ": " + e.what());
    return SecretsError::backend(std::string(label) + ": " + e.what());
}

// Microsecond precision, so rows written within the same second still sort by this text.
std::string sqlite_now_text() { return Instant::now().to_rfc3339_micros(); }

Uuid parse_uuid_argument(std::string_view text) {
    auto r = Uuid::parse(text);
    // Invalid-argument kind, unlike the row decoders above, because the text comes from the
    // caller.
    if (!r) throw SecretsError::invalid_argument("uuid parse: " + r.error());
    return *r;
}

Uuid new_uuid() {
    std::array<std::uint8_t, 16> b{};
    // Thrown as a plain runtime_error, not as a SecretsError, because the store treats it as an
    // internal fault.
    if (!os_random_bytes(b)) throw std::runtime_error("could not retrieve random bytes for uuid: os random source failed");
    // Sets the version nibble to 4 and the variant bits to 10. For example, b[6]=0xAB becomes 0x4B
    // and b[8]=0xFF becomes 0xBF; the other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

namespace {

// An absent time is written as JSON null, so the member is always present.
void write_opt_time(json::Writer& w, const std::optional<Instant>& t) {
    if (t)
        w.string(t->to_rfc3339());
    else
        w.null();
}

}  // namespace

std::string serialize_access_log_entries(const std::vector<AccessLogEntry>& entries) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.member("log_id", e.log_id);
        w.member("secret_uuid", e.secret_uuid);
        w.member("accessor", e.accessor);
        w.member("operation", operation_text(e.operation));
        w.member("action_type", e.action_type);
        w.member("purpose", e.purpose);
        w.member("success", e.success);
        w.member("error", e.error);
        w.member("trace_id", e.trace_id);
        w.member("thought_id", e.thought_id);
        w.member("created_at", e.created_at.to_rfc3339());
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string serialize_secret_reference_list(const std::vector<SecretReference>& refs) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& r : refs) {
        w.begin_object();
        w.member("uuid", r.uuid);
        w.member("description", r.description);
        w.member("context_hint", r.context_hint);
        w.member("sensitivity", sensitivity_text(r.sensitivity));
        w.member("detected_pattern", r.detected_pattern);
        w.member("auto_decapsulate_actions", r.auto_decapsulate_actions);
        w.member("created_at", r.created_at.to_rfc3339());
        w.key("last_accessed");
        write_opt_time(w, r.last_accessed);
        w.end_object();
    }
    w.end_array();
    return out;
}

// Members are written in byte order of their names; a new member must be placed at its sorted
// position to keep that order.
void write_secret_reference_sorted(json::Writer& w, const SecretReference& r) {
    w.begin_object();
    w.member("auto_decapsulate_actions", r.auto_decapsulate_actions);
    w.member("context_hint", r.context_hint);
    w.member("created_at", r.created_at.to_rfc3339());
    w.member("description", r.description);
    w.member("detected_pattern", r.detected_pattern);
    w.key("last_accessed");
    write_opt_time(w, r.last_accessed);
    w.member("sensitivity", sensitivity_text(r.sensitivity));
    w.member("uuid", r.uuid);
    w.end_object();
}

void SecretRecallResult::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("found", found);
    w.member("value", value);
    w.member("error", error);
    w.end_object();
}

// Only the fields of the active kind are written inside "value", matching the fields that
// master_key_ref_spec requires for each tag.
void MasterKeyRef::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("kind", kind == Kind::Software ? "Software" : "Hardware");
    w.key("value").begin_object();
    if (kind == Kind::Software) {
        w.member("handle", handle);
    } else {
        w.member("key_id", key_id);
        w.member("descriptor", descriptor);
    }
    w.end_object();
    w.end_object();
}

namespace {

struct SoftwareValue {
    std::string handle;
    static constexpr std::string_view json_expecting = "struct variant MasterKeyRef::Software";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{req("handle", &SoftwareValue::handle)};
    }
};

struct HardwareValue {
    std::string key_id;
    std::string descriptor;
    static constexpr std::string_view json_expecting = "struct variant MasterKeyRef::Hardware";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{req("key_id", &HardwareValue::key_id), req("descriptor", &HardwareValue::descriptor)};
    }
};

// A function-local static, so the spec is built once on the first decode and then reused.
const json::AdjacentSpec<MasterKeyRef>& master_key_ref_spec() {
    static const NeverDestroyed spec(json::AdjacentSpec<MasterKeyRef>{
        "adjacently tagged enum MasterKeyRef",
        "MasterKeyRef",
        "kind",
        "value",
        {
            json::content_variant<MasterKeyRef, SoftwareValue>(
                "Software", [](SoftwareValue v) { return MasterKeyRef::software(std::move(v.handle)); }),
            json::content_variant<MasterKeyRef, HardwareValue>("Hardware",
                                                               [](HardwareValue v) {
                                                                   // Built field by field because software() is the
                                                                   // only factory, and it leaves kind as Software.
                                                                   MasterKeyRef r;
                                                                   r.kind = MasterKeyRef::Kind::Hardware;
                                                                   r.key_id = std::move(v.key_id);
                                                                   r.descriptor = std::move(v.descriptor);
                                                                   return r;
                                                               }),
        },
    });
    return *spec;
}

}  // namespace

MasterKeyRef MasterKeyRef::json_decode(json::Source& s) { return json::decode_adjacent(s, master_key_ref_spec()); }

void RotationResult::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("success", success);
    w.member("secrets_reencrypted", secrets_reencrypted);
    w.member("failures", failures);
    w.member("duration_ms", duration_ms);
    w.end_object();
}

// A parse failure is rethrown as json::DecodeError, so it reports as a decode failure of the
// enclosing field.
Instant Rfc3339Reader::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339(text);
    if (!r.ok()) throw json::DecodeError(r.message());
    return r.value();
}

// updated_at is the current time, so two calls give different configs; version 0 marks that no
// stored row exists.
FilterConfig FilterConfig::default_config() {
    FilterConfig c;
    c.config_id = "global";
    c.config_value = json::Value::object();
    c.version = 0;
    c.updated_at = Instant::now();
    c.updated_by = "default";
    return c;
}

void FilterConfig::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("config_id", config_id);
    w.member("config_value", config_value);
    w.member("version", version);
    w.member("updated_at", updated_at.to_rfc3339());
    w.member("updated_by", updated_by);
    w.end_object();
}

void FilterUpdateResult::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("new_version", new_version);
    w.member("updated_at", updated_at.to_rfc3339());
    w.end_object();
}

std::vector<CatalogPattern> parse_catalog_patterns(const json::Value& patterns) {
    return json::decode<std::vector<CatalogPattern>>(patterns);
}

void SecretsServiceStats::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("total_secrets", total_secrets);
    w.member("active_filters", active_filters);
    w.member("filter_matches_today", filter_matches_today);
    w.key("last_filter_update");
    write_opt_time(w, last_filter_update);
    w.member("encryption_enabled", encryption_enabled);
    w.member("hardware_key_active", hardware_key_active);
    w.key("last_rotation");
    write_opt_time(w, last_rotation);
    w.member("rotation_count", rotation_count);
    w.end_object();
}

namespace {

// Bytes of the compact JSON string of `s`: a quote, backslash or control
// character takes two bytes (\n) or six (\u0001).
std::size_t json_string_size(std::string_view s) {
    // Starts at 2 for the quotes. For example, the characters a, ", \x01 give 2 + 1 + 2 + 6 = 11.
    std::size_t n = 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\')
            n += 1;
        else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            n += 2;
        else
            n += 6;
    }
    return n;
}

}  // namespace

std::string FilteredText::to_json() const {
    // The text is written into room made for it at once: growing a string of
    // hundreds of megabytes step by step would hold two copies of it.
    std::string refs_json;
    json::Writer r(refs_json);
    r.begin_array();
    // The references are serialized first so their size is known before the output is reserved.
    for (const auto& ref : refs) write_secret_reference_sorted(r, ref);
    r.end_array();
    std::string out;
    // The 32 spare bytes cover the fixed frame {"filtered_text":,"refs":}, which takes 26 bytes.
    out.reserve(json_string_size(filtered_text) + refs_json.size() + 32);
    json::Writer w(out);
    w.begin_object();
    w.member("filtered_text", filtered_text);
    // raw inserts the already serialized array unchanged, so the references are not encoded a
    // second time.
    w.key("refs").raw(refs_json);
    w.end_object();
    return out;
}

}  // namespace orvan::secrets
