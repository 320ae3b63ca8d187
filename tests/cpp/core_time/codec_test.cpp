/*
 * Exercises the byte-to-text codecs: base64 in the standard and URL-safe alphabets, lowercase hex,
 * and UUIDs. Each decoder returns a result with ok(), value(), error() and operator->, and the
 * tests pin the exact error texts as well as the decoded bytes. The UUID tests check the four
 * accepted spellings against one canonical output, and that random version-4 values carry their
 * version and variant digits and round-trip through parse.
 */
#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using orvan::Bytes;

namespace {

// Copies each character of the text into a byte.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A refused input paired with the exact error text it must produce.
struct Refused {
    const char* text;
    const char* error;
};

}  // namespace

// One leftover byte encodes as two symbols plus "==", and two leftover bytes as three symbols plus
// "=".
TEST(Base64, EncodesWithCanonicalPadding) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(orvan::base64_encode(std::string_view(plain)), encoded);
        const auto r = orvan::base64_decode(encoded);
        ASSERT_TRUE(r.ok()) << encoded << ": " << r.error();
        EXPECT_EQ(r.value(), bytes_of(plain));
    }
    // 0xfb 0xff 0xbf splits into the 6-bit groups 62, 63, 62, 63, which are the only symbols where
    // the two alphabets differ.
    const Bytes high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(orvan::base64_encode(high), "+/+/");
    EXPECT_EQ(orvan::base64url_encode(high), "-_-_");
    // The second argument chooses whether URL-safe output carries padding.
    EXPECT_EQ(orvan::base64url_encode(Bytes{0xff}, false), "_w");
    EXPECT_EQ(orvan::base64url_encode(Bytes{0xff}, true), "_w==");
}

// Lengths 0 to 69 cover each remainder modulo 3 many times. Each pass appends one byte, n*37+11
// truncated to 8 bits, so the content varies as well as the length.
TEST(Base64, RoundTripsEveryLength) {
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        const auto r = orvan::base64_decode(orvan::base64_encode(data));
        ASSERT_TRUE(r.ok()) << n;
        EXPECT_EQ(r.value(), data);
        const auto u = orvan::base64url_decode_unpadded(orvan::base64url_encode(data, false));
        ASSERT_TRUE(u.ok()) << n;
        EXPECT_EQ(u.value(), data);
        data.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

// The symbol number is the byte value in decimal and the offset is zero-based. '=' is refused
// anywhere except as final padding of at most two symbols. A length with remainder 1 is a length
// error, while remainders 2 and 3 are padding errors.
TEST(Base64, StandardDecoderRefusals) {
    const Refused cases[] = {
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"=Zm8", "Invalid symbol 61, offset 0."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm8==", "Invalid symbol 61, offset 3."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"\xc3\xa9", "Invalid symbol 195, offset 0."},
    };
    // "Zh==" is refused because 'h' (index 33) sets a low bit that the single decoded byte cannot
    // hold, while 'g' (index 32) leaves those bits zero.
    for (const auto& c : cases) {
        const auto r = orvan::base64_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // The empty text is zero bytes, not an error.
    ASSERT_TRUE(orvan::base64_decode("").ok());
    EXPECT_TRUE(orvan::base64_decode("")->empty());
}

// The unpadded URL decoder refuses "=", the padded one requires it, and '+' is outside the
// URL-safe alphabet.
TEST(Base64, UrlSafeForms) {
    EXPECT_EQ(orvan::base64url_decode_unpadded("-_-_").value(), (Bytes{0xfb, 0xff, 0xbf}));
    EXPECT_EQ(orvan::base64url_decode_unpadded("_w").value(), Bytes{0xff});
    EXPECT_EQ(orvan::base64url_decode_unpadded("_w==").error(), "Invalid padding");
    EXPECT_EQ(orvan::base64url_decode_unpadded("+w").error(), "Invalid symbol 43, offset 0.");
    EXPECT_EQ(orvan::base64url_decode_padded("_w==").value(), Bytes{0xff});
    EXPECT_EQ(orvan::base64url_decode_padded("_w").error(), "Invalid padding");

    // Trace signatures: any of the three forms; the last decoder's fault
    // when none fits.
    const Bytes sig = {0xfb, 0xef, 0xff, 0x01};
    // Standard padded, URL unpadded and URL padded texts all decode to the same bytes.
    for (const char* text : {"++//AQ==", "--__AQ", "--__AQ=="})
        EXPECT_EQ(orvan::base64_decode_any_alphabet(text).value(), sig) << text;
    // The reported fault has '+' at offset 0. A standard-alphabet decoder would instead stop at
    // '_' (95) at offset 2, so the error comes from a URL-safe decoder.
    EXPECT_EQ(orvan::base64_decode_any_alphabet("++__AQ==").error(), "Invalid symbol 43, offset 0.");
    EXPECT_EQ(orvan::base64_decode_any_alphabet("AQ=").error(), "Invalid padding");
}

// Encoding is lowercase, and decoding accepts either case.
TEST(Hex, LowerCaseEncodeAndEitherCaseDecode) {
    const Bytes data = {0x00, 0x01, 0xab, 0xff};
    EXPECT_EQ(orvan::hex_encode(data), "0001abff");
    EXPECT_EQ(orvan::hex_encode(std::string_view("id")), "6964");
    EXPECT_EQ(orvan::hex_decode("0001ABff").value(), data);
    EXPECT_TRUE(orvan::hex_decode("")->empty());
    // The digit count is checked before the characters, so "0g1" reports odd length rather than
    // 'g'. Newlines and non-ASCII bytes are shown in escaped form inside the quotes.
    const Refused cases[] = {
        {"abc", "Odd number of digits"},
        {"0g1", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"ab 0", "Invalid character ' ' at position 2"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {"\xc3\xa9", "Invalid character '\\u{c3}' at position 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvan::hex_decode(c.text).error(), c.error) << c.text;
}

// The accepted forms are 36 characters hyphenated, 32 simple, 38 braced and 45 with the lowercase
// "urn:uuid:" prefix. All print back in lowercase hyphenated and simple forms.
TEST(UuidCodec, AcceptsTheFourForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
         }) {
        const auto r = orvan::Uuid::parse(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(r->to_string(), canonical) << text;
        EXPECT_EQ(r->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    }
}

// Length is checked first, so surrounding whitespace or a simple form behind "urn:uuid:" fails on
// length alone. The URN prefix must be lowercase.
TEST(UuidCodec, RefusesOtherTexts) {
    const char* bad[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c",       // 35 characters
        "67e55044x10b1-426f-9247-bb680e5fe0c8",      // wrong separator
        "67e5504-410b1-426f-9247-bb680e5fe0c8",      // misplaced hyphen
        "67e55044-10b1-426f-9247-bb680e5fe0cg",      // not hex
        "67e5504410b1426f9247bb680e5fe0cz",          // simple form, not hex
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)",    // wrong brackets
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : bad) {
        const auto r = orvan::Uuid::parse(text);
        EXPECT_FALSE(r.ok()) << text;
        EXPECT_FALSE(r.error().empty()) << text;
    }
    // Positions are zero-based over the whole text: 'g' is the 36th character (35), and in the
    // braced form the leading brace shifts the fourth hyphen from 23 to 24.
    EXPECT_EQ(orvan::Uuid::parse("abc").error(),
              "invalid UUID length: expected 32, 36, 38 or 45 characters, found 3");
    EXPECT_EQ(orvan::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cg").error(),
              "invalid UUID: expected a hexadecimal digit at position 35, found 'g'");
    EXPECT_EQ(orvan::Uuid::parse("{67e55044-10b1-426f-9247_bb680e5fe0c8}").error(),
              "invalid UUID: expected '-' at position 24, found '_'");
}

// In the hyphenated text, index 14 is the version digit and index 19 holds the variant, which must
// be 8, 9, a or b. Sixty-four distinct values also show the output is not fixed.
TEST(UuidCodec, RandomV4HasVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const orvan::Uuid u = orvan::Uuid::random_v4();
        const std::string s = u.to_string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4') << s;
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_EQ(orvan::Uuid::parse(s).value(), u);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);
    // A default-constructed Uuid is nil.
    EXPECT_TRUE(orvan::Uuid().is_nil());
}
