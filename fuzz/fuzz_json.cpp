// The strict JSON reader and the writers: a refused text carries a position;
// an accepted text written compact or canonical reads back to the same tree,
// and canonical bytes are stable.
#include "fuzz_common.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    json::DecodeError error("");
    std::optional<json::Value> v = json::try_parse(text, &error);
    if (!v) {
        FUZZ_CHECK_MSG(error.has_position(), error.display());
        FUZZ_CHECK(!error.message().empty());
        return 0;
    }
    const std::string compact = json::to_compact(*v);
    FUZZ_CHECK_MSG(compact == v->dump(), compact);
    std::optional<json::Value> back = json::try_parse(compact, &error);
    FUZZ_CHECK_MSG(back.has_value(), compact + " : " + error.display());
    FUZZ_CHECK_MSG(*back == *v, compact);

    const std::string canon = json::canonical(*v);
    std::optional<json::Value> from_canon = json::try_parse(canon, &error);
    FUZZ_CHECK_MSG(from_canon.has_value(), canon + " : " + error.display());
    FUZZ_CHECK_MSG(*from_canon == *v, canon);
    FUZZ_CHECK_MSG(json::canonical(*from_canon) == canon, canon);
    // Canonical bytes are printable ASCII only.
    for (unsigned char c : canon) FUZZ_CHECK_MSG(c >= 0x20 && c < 0x7f, canon);

    // Signing form: the same object without its signature members.
    if (v->is_object()) {
        json::Value stripped = *v;
        stripped.as_object().erase("signature");
        stripped.as_object().erase("signature_pqc");
        FUZZ_CHECK(json::canonical_for_signing(*v) == json::canonical(stripped));
    }
    return 0;
}
