// Federation directory records (key records, attestations, revocations in
// their signed envelopes): DecodeError is the only refusal, written records
// read back the same, row hashes and canonical digests never throw.
#include "fuzz_common.hpp"

#include "federation/records.hpp"

using namespace orvan;
namespace fed = orvan::federation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto k = fuzz::decode_and_check<fed::SignedKeyRecord>(text)) {
        FUZZ_CHECK(fed::parse_signed_key_record(text).record == k->record);
        FUZZ_CHECK(fed::key_record_row_hash(k->record) == fed::key_record_row_hash(k->record));
        fed::KeyRecord r = k->record;
        fed::truncate_timestamps(r);
        (void)fed::to_json(r);
    }
    if (auto a = fuzz::decode_and_check<fed::SignedAttestation>(text)) {
        FUZZ_CHECK(fed::parse_signed_attestation(text).attestation == a->attestation);
        (void)fed::attestation_row_hash(a->attestation);
        fed::Attestation r = a->attestation;
        fed::truncate_timestamps(r);
        (void)fed::to_json(r);
    }
    if (auto v = fuzz::decode_and_check<fed::SignedRevocation>(text)) {
        FUZZ_CHECK(fed::parse_signed_revocation(text).revocation == v->revocation);
        (void)fed::revocation_row_hash(v->revocation);
        fed::Revocation r = v->revocation;
        fed::truncate_timestamps(r);
        (void)fed::to_json(r);
    }
    fuzz::decode_and_check<fed::KeyRecord>(text);
    fuzz::decode_and_check<fed::Attestation>(text);
    fuzz::decode_and_check<fed::Revocation>(text);
    (void)fed::hex_decode_content_hash(text);
    return 0;
}
