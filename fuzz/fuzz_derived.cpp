// Derived records: detection events, calibration bundles and the event
// filter. DecodeError is the only refusal; an accepted record's written form
// reads back to the same written form.
#include "fuzz_common.hpp"

#include "derived/records.hpp"

using namespace orvan;

namespace {

// An accepted record's written form reads back to the same written form.
template <class R>
void written_form_is_stable(std::string_view text, R (*decode)(std::string_view), std::string (*encode)(const R&)) {
    std::optional<R> record;
    try {
        record = decode(text);
    } catch (const json::DecodeError&) {
        return;
    }
    const std::string written = encode(*record);
    std::string again;
    try {
        again = encode(decode(written));
    } catch (const json::DecodeError& err) {
        fuzz::property_failed("written form does not read back", __FILE__, __LINE__, written + " : " + err.display());
    }
    FUZZ_CHECK_MSG(again == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    written_form_is_stable(text, derived::decode_detection_event, derived::encode_detection_event);
    written_form_is_stable(text, derived::decode_calibration_bundle, derived::encode_calibration_bundle);
    fuzz::refused_only_as<json::DecodeError>([&] { (void)derived::decode_event_filter(text); });
    return 0;
}
