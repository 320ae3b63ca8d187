// Directory records: strict decoding, JSON output and the row hash.
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "federation/records.hpp"

namespace orvan::federation {
namespace {

// The wrapped {"record": ...} form with a +02:00 valid_from, unsorted envelope members, mixed-case
// hex, a space-separated scrub time, and an extra "signature" member that to_json does not emit.
const char* kMinimalKey = R"({"record":{
  "key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",
  "identity_ref":"a1","valid_from":"2024-05-01T12:00:00+02:00","registration_envelope":{"b":1,"a":[true,null]},
  "original_content_hash":"ABcd","scrub_signature_classical":"sig","scrub_key_id":"k1",
  "scrub_timestamp":"2024-05-01 10:00:00.120Z","persist_row_hash":"","signature":"dropped"}})";

// Lowercase hex of the SHA-256 of the string's bytes.
std::string sha_hex(const std::string& s) { return crypto::to_hex(crypto::sha256(crypto::bytes_of(s))); }

TEST(DirectoryRecords, KeyRecordDecodesWritesAndHashes) {
    KeyRecord k = parse_signed_key_record(kMinimalKey).record;
    // The +02:00 offset is converted to UTC, 12:00 becoming 10:00.
    EXPECT_EQ(k.valid_from.to_rfc3339(), "2024-05-01T10:00:00Z");
    EXPECT_FALSE(k.pubkey_ml_dsa_65_base64 || k.valid_until || k.scrub_signature_pqc || k.pqc_completed_at);
    EXPECT_TRUE(k.roles.empty());
    const std::string expected_json =
        R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
        R"("identity_ref":"a1","valid_from":"2024-05-01T10:00:00Z","registration_envelope":{"a":[true,null],"b":1},)"
        R"("original_content_hash":"ABcd","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
        R"("scrub_timestamp":"2024-05-01T10:00:00.120Z","persist_row_hash":"","roles":[]})";
    // to_json keeps declared field order, writes the envelope canonically with sorted members,
    // normalises times, keeps the hash's case and adds empty roles.
    EXPECT_EQ(to_json(k), expected_json);

    // The hash is over the canonical object without persist_row_hash; absent
    // members are left out, not null.
    const std::string preimage =
        R"({"algorithm":"hybrid","identity_ref":"a1","identity_type":"agent","key_id":"k1",)"
        R"("original_content_hash":"ABcd","pubkey_ed25519_base64":"AAAA","registration_envelope":{"a":[true,null],"b":1},)"
        R"("roles":[],"scrub_key_id":"k1","scrub_signature_classical":"sig","scrub_timestamp":"2024-05-01T10:00:00.120Z",)"
        R"("valid_from":"2024-05-01T10:00:00Z"})";
    // The preimage has sorted member names, drops persist_row_hash and leaves out the absent
    // optional fields.
    EXPECT_EQ(key_record_row_hash(k), sha_hex(preimage));
    KeyRecord other = k;
    other.persist_row_hash = "different";
    EXPECT_EQ(key_record_row_hash(other), key_record_row_hash(k));
    other.roles = {"x"};
    EXPECT_NE(key_record_row_hash(other), key_record_row_hash(k));
}

TEST(DirectoryRecords, AttestationWeightAndFractions) {
    // weight 1 comes back as 1.0. asserted_at keeps microseconds (.0015 becomes .001500), while
    // scrub_timestamp keeps nanoseconds and accepts a lowercase t and a UTC suffix.
    Attestation a = parse_signed_attestation(R"([{"attestation_id":"x","attesting_key_id":"a","attested_key_id":"b",
      "attestation_type":"t","weight":1,"asserted_at":"2024-01-01T00:00:00.0015Z","attestation_envelope":null,
      "original_content_hash":"","scrub_signature_classical":"","scrub_key_id":"a",
      "scrub_timestamp":"2024-01-01t00:00:00.000000120UTC","persist_row_hash":"h"}])")
                        .attestation;
    const std::string j = to_json(a);
    EXPECT_NE(j.find(R"("weight":1.0,"asserted_at":"2024-01-01T00:00:00.001500Z")"), std::string::npos) << j;
    EXPECT_NE(j.find(R"("scrub_timestamp":"2024-01-01T00:00:00.000000120Z")"), std::string::npos) << j;
    const std::string preimage =
        R"({"asserted_at":"2024-01-01T00:00:00.001500Z","attestation_envelope":null,"attestation_id":"x",)"
        R"("attestation_type":"t","attested_key_id":"b","attesting_key_id":"a","original_content_hash":"",)"
        R"("scrub_key_id":"a","scrub_signature_classical":"","scrub_timestamp":"2024-01-01T00:00:00.000000120Z",)"
        R"("weight":1.0})";
    // A null envelope stays null in the preimage, unlike absent optional fields.
    EXPECT_EQ(attestation_row_hash(a), sha_hex(preimage));
}

TEST(DirectoryRecords, DecodeFailures) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    const Case key_cases[] = {
        {"{}", "missing field `record`"},
        {R"({"record":{}})", "missing field `key_id`"},
        {R"({"record":{"key_id":"a","key_id":"a"}})", "duplicate field `key_id`"},
        {R"({"record":{"key_id":"a","roles":null}})", "invalid type: null"},
        {R"({"record":{"key_id":"a","valid_from":"2024-05-01T10:00:00"}})", "premature end of input"},
        {R"({"record":{"key_id":"a","valid_from":5}})", "invalid type: integer `5`"},
    };
    for (const auto& c : key_cases) {
        try {
            parse_signed_key_record(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::DecodeError& e) {
            EXPECT_NE(e.display().find(c.message_part), std::string::npos) << c.text << " -> " << e.display();
        }
    }
    // Trailing non-space text is refused, while trailing whitespace is allowed.
    EXPECT_THROW(parse_signed_key_record(std::string(kMinimalKey) + " x"), json::DecodeError);
    EXPECT_NO_THROW(parse_signed_key_record(std::string(kMinimalKey) + " \n"));
    // Positional form: a required member missing after an omitted optional one
    // is reported at its own position.
    try {
        // Only four elements are given. The error reports length 5, the position of the first
        // required member not filled, out of the 15 expected.
        parse_signed_attestation(R"({"attestation":["x","a","b","t"]})");
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_NE(e.display().find("invalid length 5, expected struct Attestation with 15 elements"),
                  std::string::npos)
            << e.display();
    }
    const std::string rev14 =
        R"(["r","a","b",null,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",{},"","","x","a","2024-01-01T00:00:00Z",null,"h")";
    // rev14 already opens with a bracket, so this is one wrapped array of 14 elements; a 15th
    // element is refused.
    EXPECT_NO_THROW(parse_signed_revocation("[" + rev14 + "]]"));
    EXPECT_THROW(parse_signed_revocation("[" + rev14 + ",1]]"), json::DecodeError);
}

TEST(DirectoryRecords, HexContentHash) {
    // Hex decoding ignores case, empty text gives zero bytes, and odd-length or non-hex text
    // fails.
    EXPECT_EQ(*hex_decode_content_hash("ABcd"), (Bytes{0xab, 0xcd}));
    EXPECT_TRUE(hex_decode_content_hash("")->empty());
    EXPECT_EQ(hex_decode_content_hash("abc").error(), "Odd number of digits");
    EXPECT_FALSE(hex_decode_content_hash("zz").ok());
}

}  // namespace
}  // namespace orvan::federation
