/*
 * Tests the JSON codec of derived records. A detection event is decoded from object form and
 * re-encoded in declaration order, with the UUID, variant and timestamp normalized, and malformed
 * inputs must give exact error messages. A calibration bundle is round-tripped, and event filters
 * are checked with nulls and unknown keys. Each failing input is a textual edit of one complete
 * valid event, so every case differs from a good record in a single spot.
 */
#include <gtest/gtest.h>

#include "derived/records.hpp"

namespace orvan::derived {
namespace {

// Builds a JSON array of n copies of v; for example bytes_json(3, 7) is "[7,7,7]". It is used for
// fixed-length byte fields such as the 32-byte body_sha256.
std::string bytes_json(std::size_t n, int v) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
    return s + "]";
}

// A complete event in object form; `extra` is spliced in before the end.
std::string event_json(const std::string& ts = "2024-05-01T10:00:00.123456789+02:00", const std::string& extra = "") {
    // The members are in the order the encoder writes them; only the uppercase UUID and the
    // object-form conformity_variant differ from encoder output.
    return R"({"detection_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","trace_id":"t1","body_sha256":)" +
           bytes_json(32, 7) +
           R"(,"detector":"d","severity":"critical","cohort_cell":null,"conformity_variant":{"indeterminate":null},)"
           R"("conformity_payload":{"reason":"few"},"zive_core_version":"z","vorlith_calibration_version":-4,)"
           R"("canonical_bytes":[1,2,3],"ed25519_sig":[],"ml_dsa_65_sig":[0],"signing_key_id":"k","ts":")" +
           ts + "\"" + extra + "}";
}

TEST(DerivedRecords, EventDecodesAndEncodesInDeclarationOrder) {
    // The extra "other" member checks that unknown fields are skipped on decode and absent on
    // encode.
    DetectionEvent e = decode_detection_event(event_json("2024-05-01T10:00:00.123456789+02:00", R"(,"other":[1,{}])"));
    EXPECT_EQ(e.detection_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(e.severity, DetectionSeverity::Critical);
    EXPECT_EQ(e.conformity_variant, ConformityVariant::Indeterminate);
    EXPECT_TRUE(e.cohort_cell.is_null());
    EXPECT_EQ(e.vorlith_calibration_version, -4);
    EXPECT_EQ(e.ts, Instant::from_unix(1714550400, 123456789));
    // The +02:00 offset is applied on decode, so the encoder writes the same instant two hours
    // earlier with a Z suffix and keeps all nine fraction digits.
    EXPECT_EQ(encode_detection_event(e),
              R"({"detection_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","trace_id":"t1","body_sha256":)" +
                  bytes_json(32, 7) +
                  R"(,"detector":"d","severity":"critical","cohort_cell":null,"conformity_variant":"indeterminate",)"
                  R"("conformity_payload":{"reason":"few"},"zive_core_version":"z","vorlith_calibration_version":-4,)"
                  R"("canonical_bytes":[1,2,3],"ed25519_sig":[],"ml_dsa_65_sig":[0],"signing_key_id":"k",)"
                  R"("ts":"2024-05-01T08:00:00.123456789Z"})");
    // An empty list encodes as a bare empty array.
    EXPECT_EQ(encode_detection_events({}), "[]");
}

TEST(DerivedRecords, EventDecodeFailures) {
    struct Case {
        std::string json;
        std::string message_start;
    };
    std::string missing_ts = event_json();
    // Cuts everything from the ts member onward and closes the object again, which leaves a record
    // with no ts.
    missing_ts = missing_ts.substr(0, missing_ts.find(",\"ts\"")) + "}";
    std::string base64_bytes = event_json();
    // Byte fields must be arrays of integers: a base64 string in their place is a type error, and
    // an element of 256 is outside the byte range.
    base64_bytes.replace(base64_bytes.find("[1,2,3]"), 7, "\"AQID\"");
    std::string big_byte = event_json();
    big_byte.replace(big_byte.find("[1,2,3]"), 7, "[1,256]");
    std::string capital = event_json();
    capital.replace(capital.find("\"critical\""), 10, "\"Critical\"");
    std::string bad_uuid = event_json();
    bad_uuid.replace(bad_uuid.find("67E5"), 4, "zzzz");
    std::string null_text = event_json();
    null_text.replace(null_text.find("\"t1\""), 4, "null");
    // Each message_start is matched as a prefix, so an empty prefix, as in the no-offset case,
    // only requires that decoding fail.
    const Case cases[] = {
        {missing_ts, "missing field `ts`"},
        {base64_bytes, "invalid type: string \"AQID\""},
        {big_byte, "invalid value: integer `256`"},
        {capital, "unknown variant `Critical`, expected one of `info`, `warning`, `critical`"},
        {bad_uuid, "UUID parsing failed: "},
        {null_text, "invalid type: null"},
        {event_json() + "x", "trailing characters"},
        {event_json("2024-05-01T10:00:00"), ""},  // no offset
        {R"([ "67e55044-10b1-426f-9247-bb680e5fe0c8","t",[],"d","info",null,"numeric",1,"z",1,[],[],[],"k"])",
         "invalid length 14, expected struct DetectionEvent with 15 elements"},
    };
    for (const auto& c : cases) {
        try {
            decode_detection_event(c.json);
            ADD_FAILURE() << "decoded: " << c.json;
        } catch (const json::DecodeError& e) {
            // rfind with position 0 returns 0 only when the message begins with message_start.
            EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << e.message();
        }
    }
}

TEST(DerivedRecords, BundleRoundTripAndFilter) {
    const std::string text =
        R"({"vorlith_calibration_version":7,"projection_version":"crc-v1","calibrated_at":"2024-01-01T00:00:00Z",)"
        R"("calibration_corpus_sha256":"ff","calibration_corpus_n":10,"sample_size_gate":2,)"
        R"("manifold_threshold_global":0.1,"projection_metadata":{"a":1},"cohort_centroids":[],"is_current":true,)"
        R"("canonical_bytes":[9],"ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k",)"
        R"("inserted_at":"2024-01-01T00:00:00.5Z"})";
    CalibrationBundle b = decode_calibration_bundle(text);
    // Comparing against 0.1f checks that the threshold decodes to single precision.
    EXPECT_EQ(b.manifold_threshold_global, 0.1f);
    // The round trip gives back the input text except for inserted_at, whose fraction is written
    // with three digits (.5 becomes .500); calibrated_at has no fraction and stays as it was.
    EXPECT_EQ(encode_calibration_bundle(b),
              R"({"vorlith_calibration_version":7,"projection_version":"crc-v1","calibrated_at":"2024-01-01T00:00:00Z",)"
              R"("calibration_corpus_sha256":"ff","calibration_corpus_n":10,"sample_size_gate":2,)"
              R"("manifold_threshold_global":0.1,"projection_metadata":{"a":1},"cohort_centroids":[],"is_current":true,)"
              R"("canonical_bytes":[9],"ed25519_sig":[],"ml_dsa_65_sig":[],"signing_key_id":"k",)"
              R"("inserted_at":"2024-01-01T00:00:00.500Z"})");

    // For filters, a null member counts as absent and unknown keys are ignored.
    EventFilter f = decode_event_filter(R"({"trace_id":null,"detector":"d","unknown":1})");
    EXPECT_FALSE(f.trace_id);
    EXPECT_EQ(f.detector, "d");
    EXPECT_FALSE(decode_event_filter("{}").since);
    // A JSON null document is not a filter object, so decoding it fails.
    EXPECT_THROW(decode_event_filter("null"), json::DecodeError);
    try {
        // The array form is positional, and the length error names the three-field EventFilterJson
        // struct.
        decode_event_filter(R"(["t"])");
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "invalid length 1, expected struct EventFilterJson with 3 elements");
    }
}

}  // namespace
}  // namespace orvan::derived
