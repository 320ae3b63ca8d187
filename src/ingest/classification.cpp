/*
 * Decodes the two classification records, ContentClass and MatchAddress, from JSON text or a
 * parsed tree. ContentClass is read as an adjacently tagged enum whose spec holds one unit variant
 * for each name before kCustomClass, plus a "Custom" variant that carries a string. MatchAddress
 * is read as an internally tagged enum keyed by "kind", and each variant decodes its remaining
 * members through a small record type. Both specs are function-local statics in NeverDestroyed, so
 * each is built on first use and never torn down. All four readers go through json::decode, which
 * calls the type's json_decode.
 */
#include "ingest/classification.hpp"

#include <tuple>
#include <vector>

#include "core/never_destroyed.hpp"

namespace orvan::ingest {

using json::Source;
using json::Value;
using namespace json::fields;

// Linear scan returning the first exact match, so "Custom" gives 36 while "apikey" or "" give
// nullopt.
std::optional<std::size_t> content_class_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kContentClassNames.size(); ++i)
        if (kContentClassNames[i] == name) return i;
    return std::nullopt;
}

namespace {

const json::AdjacentSpec<ContentClass>& content_class_spec() {
    static const NeverDestroyed<json::AdjacentSpec<ContentClass>> spec([] {
        json::AdjacentSpec<ContentClass> s{"adjacently tagged enum ContentClass", "ContentClass", "kind", "value", {}};
        // The loop stops before kCustomClass, so positions 0 to 35 become tag-only variants with
        // no custom text, and only "Custom" carries a value.
        for (std::size_t i = 0; i < kCustomClass; ++i)
            s.variants.push_back(json::unit_variant<ContentClass>(kContentClassNames[i], ContentClass{i, std::nullopt}));
        // A Custom value always lands at index 36 with its text kept, so two Custom classes
        // compare equal only when their texts match.
        s.variants.push_back(json::content_variant<ContentClass, std::string>(
            "Custom", [](std::string v) { return ContentClass{kCustomClass, std::move(v)}; }));
        return s;
    }());
    return *spec;
}

struct BatchComponentRec {
    json::Usize index;
    std::optional<std::string> json_path;
    static constexpr std::string_view json_expecting = "struct variant MatchAddress::BatchComponent";
    static constexpr auto json_fields() {
        return std::tuple{req("index", &BatchComponentRec::index), optd("json_path", &BatchComponentRec::json_path)};
    }
};

struct InlineTextRec {
    std::optional<std::string> json_path;
    static constexpr std::string_view json_expecting = "struct variant MatchAddress::InlineText";
    static constexpr auto json_fields() { return std::tuple{optd("json_path", &InlineTextRec::json_path)}; }
};

const json::InternalSpec<MatchAddress>& match_address_spec() {
    static const NeverDestroyed spec(json::InternalSpec<MatchAddress>{
        "internally tagged enum MatchAddress",
        "kind",
        {
            json::Variant<MatchAddress>{"batch_component", false,
                                        [](Source* s) {
                                            // "index" is required and "json_path" may be left out.
                                            auto r = json::decode_record<BatchComponentRec>(*s);
                                            return MatchAddress{MatchAddress::Kind::BatchComponent, r.index.value,
                                                                std::move(r.json_path)};
                                        }},
            json::Variant<MatchAddress>{"inline_text", false,
                                        [](Source* s) {
                                            auto r = json::decode_record<InlineTextRec>(*s);
                                            // inline_text has no index, so it is fixed at 0 and
                                            // equal inline addresses compare equal under the
                                            // defaulted operator==.
                                            return MatchAddress{MatchAddress::Kind::InlineText, 0,
                                                                std::move(r.json_path)};
                                        }},
        },
    });
    return *spec;
}

}  // namespace

ContentClass ContentClass::json_decode(Source& s) { return json::decode_adjacent(s, content_class_spec()); }
MatchAddress MatchAddress::json_decode(Source& s) { return json::decode_internal(s, match_address_spec()); }

ContentClass content_class_from_json(std::string_view text) { return json::decode<ContentClass>(text); }
ContentClass content_class_from_value(const Value& value) { return json::decode<ContentClass>(value); }
MatchAddress match_address_from_json(std::string_view text) { return json::decode<MatchAddress>(text); }
MatchAddress match_address_from_value(const Value& value) { return json::decode<MatchAddress>(value); }

}  // namespace orvan::ingest
