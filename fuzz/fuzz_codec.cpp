// Base64, hex and UUID codecs: strict readers accept only the canonical text
// of the bytes they return, and encoders' output always decodes back.
#include "fuzz_common.hpp"

#include <algorithm>
#include <cctype>

#include "core/codec.hpp"

using namespace orvan;

namespace {

// Lowercases ASCII letters. Hex output is compared with lowercased input, so the hex encoder must
// write lowercase even when the reader accepted uppercase.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // The same input is also used as raw bytes for the encoder side.
    const std::span<const std::uint8_t> bytes(data, size);

    // Text side: an accepted text is exactly the encoding of what it decodes to.
    if (auto b = base64_decode(text)) FUZZ_CHECK(base64_encode(*b) == text);
    else FUZZ_CHECK(!b.error().empty());
    // As with the standard alphabet, a refusal must carry a nonempty message.
    if (auto b = base64url_decode_unpadded(text)) FUZZ_CHECK(base64url_encode(*b, false) == text);
    else FUZZ_CHECK(!b.error().empty());
    if (auto b = base64url_decode_padded(text)) FUZZ_CHECK(base64url_encode(*b, true) == text);
    else FUZZ_CHECK(!b.error().empty());
    // The any-alphabet reader may accept text in several forms, so an accepted text must be
    // exactly one of the three encodings. Its refusals are not checked.
    auto any = base64_decode_any_alphabet(text);
    if (any) {
        const bool one = base64_encode(*any) == text || base64url_encode(*any, false) == text ||
                         base64url_encode(*any, true) == text;
        FUZZ_CHECK(one);
    }
    // The hex reader may accept either case, but the encoder must give back the lowercased input.
    if (auto h = hex_decode(text)) FUZZ_CHECK(hex_encode(*h) == lower(text));
    else FUZZ_CHECK(!h.error().empty());
    // A parsed UUID must round-trip through both its hyphenated and simple forms.
    if (auto u = Uuid::parse(text)) {
        FUZZ_CHECK(Uuid::parse(u->to_string()).ok() && *Uuid::parse(u->to_string()) == *u);
        FUZZ_CHECK(Uuid::parse(u->to_simple_string()).ok() && *Uuid::parse(u->to_simple_string()) == *u);
        const std::string l = lower(text);
        // Accepted text may carry a wrapper, such as the braces or urn prefix tried below, so the
        // lowercased input only needs to contain one of the two written forms. For example, "{"
        // plus the hyphenated form contains the hyphenated form.
        FUZZ_CHECK(l.find(u->to_simple_string()) != std::string::npos || l.find(u->to_string()) != std::string::npos);
    }

    // Byte side: every encoding decodes back to the bytes.
    const Bytes original(bytes.begin(), bytes.end());
    auto b64 = base64_decode(base64_encode(bytes));
    FUZZ_CHECK(b64.ok() && *b64 == original);
    auto url = base64url_decode_unpadded(base64url_encode(bytes, false));
    FUZZ_CHECK(url.ok() && *url == original);
    auto urlp = base64url_decode_padded(base64url_encode(bytes, true));
    FUZZ_CHECK(urlp.ok() && *urlp == original);
    // The any-alphabet reader must accept unpadded URL-safe output.
    auto anyb = base64_decode_any_alphabet(base64url_encode(bytes, false));
    FUZZ_CHECK(anyb.ok() && *anyb == original);
    auto hx = hex_decode(hex_encode(bytes));
    FUZZ_CHECK(hx.ok() && *hx == original);
    // The first 16 input bytes fill the raw UUID, so shorter inputs skip these checks.
    if (size >= 16) {
        std::array<std::uint8_t, 16> raw{};
        std::copy_n(data, 16, raw.begin());
        const Uuid u(raw);
        auto back = Uuid::parse(u.to_string());
        FUZZ_CHECK(back.ok() && *back == u);
        // The braced and "urn:uuid:" wrapped forms must parse to the same UUID.
        auto braced = Uuid::parse("{" + u.to_string() + "}");
        FUZZ_CHECK(braced.ok() && *braced == u);
        auto urn = Uuid::parse("urn:uuid:" + u.to_string());
        FUZZ_CHECK(urn.ok() && *urn == u);
    }
    return 0;
}
