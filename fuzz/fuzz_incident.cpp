// Incident records: incidents, transitions, listing filters and cursors,
// the severity and state vocabularies.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "incident/records.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::decode_and_check<incident::Incident>(text);
    fuzz::decode_and_check<incident::IncidentTransition>(text);
    fuzz::decode_and_check<incident::IncidentFilter>(text);
    // Severity is decoded here as a JSON record, and below as bare text.
    fuzz::decode_and_check<incident::IncidentSeverity>(text);
    fuzz::decode_and_check<incident::IncidentCursor>(text);
    // A vocabulary parser may accept only the exact text its writer produces, so an accepted name
    // must be written back unchanged and a case variant cannot be accepted.
    if (auto s = incident::parse_incident_severity(text)) FUZZ_CHECK(incident::incident_severity_as_str(*s) == text);
    if (auto s = incident::parse_incident_state(text)) FUZZ_CHECK(incident::incident_state_as_str(*s) == text);
    // The timestamp parser may refuse only with IncidentError.
    fuzz::refused_only_as<IncidentError>([&] { (void)incident::parse_sqlite_timestamp(text); });
    return 0;
}
