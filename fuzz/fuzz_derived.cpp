// Derived records: detection events, calibration bundles and the event
// filter. DecodeError is the only refusal; an accepted record's written form
// reads back to the same written form.
#include "fuzz_common.hpp"

#include "derived/records.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    try {
        const derived::DetectionEvent e = derived::decode_detection_event(text);
        const std::string written = derived::encode_detection_event(e);
        std::string again;
        try {
            again = derived::encode_detection_event(derived::decode_detection_event(written));
        } catch (const json::DecodeError& err) {
            fuzz::property_failed("written detection event does not read back", __FILE__, __LINE__,
                                  written + " : " + err.display());
        }
        FUZZ_CHECK_MSG(again == written, written);
        (void)derived::encode_detection_events({e, e});
    } catch (const json::DecodeError&) {
    }
    try {
        const derived::CalibrationBundle b = derived::decode_calibration_bundle(text);
        const std::string written = derived::encode_calibration_bundle(b);
        std::string again;
        try {
            again = derived::encode_calibration_bundle(derived::decode_calibration_bundle(written));
        } catch (const json::DecodeError& err) {
            fuzz::property_failed("written calibration bundle does not read back", __FILE__, __LINE__,
                                  written + " : " + err.display());
        }
        FUZZ_CHECK_MSG(again == written, written);
    } catch (const json::DecodeError&) {
    }
    try {
        (void)derived::decode_event_filter(text);
    } catch (const json::DecodeError&) {
    }
    return 0;
}
