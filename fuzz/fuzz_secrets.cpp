// Secrets store records and the filter configuration: listing filters,
// master-key references, filter updates and their catalogue patterns,
// decapsulation contexts, and the stored column texts.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "secrets/types.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::decode_and_check<secrets::SecretsListFilter>(text);
    fuzz::decode_and_check<secrets::MasterKeyRef>(text);
    fuzz::decode_and_check<secrets::FilterUpdateRequest>(text);
    fuzz::decode_and_check<secrets::DecapsulationContext>(text);
    // The catalogue patterns are read as a JSON array of records.
    fuzz::decode_and_check<std::vector<secrets::CatalogPattern>>(text);
    // parse_catalog_patterns takes a parsed tree, so it runs only on input that parses as JSON.
    if (auto v = json::try_parse(text)) {
        fuzz::refused_only_as<json::DecodeError>([&] { (void)secrets::parse_catalog_patterns(*v); });
    }
    // Each of the argument and column-text parsers below may refuse only with SecretsError.
    fuzz::refused_only_as<SecretsError>([&] { (void)secrets::parse_auto_decapsulate_actions(text); });
    fuzz::refused_only_as<SecretsError>([&] { (void)secrets::parse_sqlite_timestamp(text); });
    fuzz::refused_only_as<SecretsError>([&] { (void)secrets::parse_uuid_argument(text); });
    fuzz::refused_only_as<SecretsError>([&] { (void)secrets::parse_sensitivity_level(text); });
    fuzz::refused_only_as<SecretsError>([&] { (void)secrets::parse_access_operation(text); });
    return 0;
}
