// Classification records: content classes, match addresses, learning
// states and class matches.
#include "fuzz_common.hpp"

#include "ingest/classification.hpp"
#include "store/read/classifications.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Each record type is decoded from the same text on its own; decode_and_check also round-trips
    // an accepted record when the type is both writable and comparable.
    fuzz::decode_and_check<ingest::ContentClass>(text);
    fuzz::decode_and_check<ingest::MatchAddress>(text);
    fuzz::decode_and_check<read::LearningState>(text);
    fuzz::decode_and_check<read::ContentClassMatch>(text);
    // The name lookup is run only to catch crashes; its result is discarded.
    if (auto i = ingest::content_class_from_name(text)) (void)i;
    return 0;
}
