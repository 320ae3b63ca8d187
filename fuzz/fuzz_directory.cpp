// Federation directory records (key records, attestations, revocations in
// their signed envelopes): DecodeError is the only refusal, written records
// read back the same, row hashes and canonical digests never throw.
#include "fuzz_common.hpp"

#include "federation/records.hpp"

using namespace orvan;
namespace fed = orvan::federation;

namespace {

// A signed envelope: decoded through both readers to the same record, whose
// row hash and written form (timestamps truncated as stored) never throw.
template <class Envelope, class Record>
void signed_envelope(std::string_view text, Envelope (*parse)(std::string_view), Record Envelope::*member,
                     std::string (*row_hash)(const Record&)) {
    if (auto env = fuzz::decode_and_check<Envelope>(text)) {
        FUZZ_CHECK(parse(text).*member == (*env).*member);
        (void)row_hash((*env).*member);
        Record r = (*env).*member;
        fed::truncate_timestamps(r);
        (void)fed::to_json(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    signed_envelope(text, fed::parse_signed_key_record, &fed::SignedKeyRecord::record, fed::key_record_row_hash);
    signed_envelope(text, fed::parse_signed_attestation, &fed::SignedAttestation::attestation,
                    fed::attestation_row_hash);
    signed_envelope(text, fed::parse_signed_revocation, &fed::SignedRevocation::revocation, fed::revocation_row_hash);
    fuzz::decode_and_check<fed::KeyRecord>(text);
    fuzz::decode_and_check<fed::Attestation>(text);
    fuzz::decode_and_check<fed::Revocation>(text);
    (void)fed::hex_decode_content_hash(text);
    return 0;
}
