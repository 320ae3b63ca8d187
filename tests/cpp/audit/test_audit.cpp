// Merkle hashing, tree-head records, audit entries, the transparency stores
// and the audit append, on SQLite and (when ORVAN_TEST_PG_DSN is set)
// PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../store/pg_test_support.hpp"
#include "audit/audit_store.hpp"
#include "audit/merkle_store.hpp"
#include "core/codec.hpp"
#include "core/events.hpp"
#include "crypto/primitives.hpp"
#include "signing/local_signer.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"
#include "transparency/log.hpp"

using namespace orvan;
using namespace orvan::audit;
using namespace orvan::transparency;

namespace {

// Only the first byte is set, to i + 1, so h_of(0)..h_of(254) differ from one another and from a
// default Hash.
Hash h_of(int i) {
    Hash h{};
    h[0] = static_cast<std::uint8_t>(i + 1);
    return h;
}

// The process id and the name keep seed files of parallel test processes apart. Each file holds 32
// bytes that all equal fill.
std::filesystem::path write_seed(const std::string& name, std::uint8_t fill) {
    auto p = std::filesystem::temp_directory_path() / ("orvan_audit_" + std::to_string(getpid()) + "_" + name);
    std::ofstream f(p, std::ios::binary);
    std::string seed(32, static_cast<char>(fill));
    f.write(seed.data(), seed.size());
    return p;
}

// The post-quantum seed uses fill + 1, so it differs from the Ed25519 seed; make_signer(true, 5)
// writes seeds of 5s and 6s. Different fill values give different signers. The const_pointer_cast
// lets record() hand the pointer to the stores' set().
std::shared_ptr<LocalSigner> make_signer(bool with_pqc, std::uint8_t fill = 7) {
    auto ed = write_seed("ed" + std::to_string(fill), fill);
    std::optional<std::string> pid;
    std::optional<std::filesystem::path> pp;
    if (with_pqc) {
        pid = "pqc";
        pp = write_seed("pq" + std::to_string(fill), fill + 1);
    }
    auto s = load_local_signer("local", ed, pid, pp);
    return std::const_pointer_cast<LocalSigner>(s);
}

// A correctly hashed and signed entry.
AuditEntry signed_entry(const LocalSigner& actor, std::string tenant, std::int64_t seq, Bytes prev,
                        std::string entry_id = "") {
    // entry_hash is computed from the hash preimage first, then the canonical bytes, which contain
    // that hash, are signed. Changing any field afterwards needs both steps redone, as rehash_sign
    // does below.
    AuditEntry e;
    // An empty entry_id means a fresh random v4 UUID, so repeated calls give distinct ids unless
    // one is passed in.
    e.entry_id = entry_id.empty() ? Uuid::random_v4().to_string() : entry_id;
    e.sequence_number = seq;
    e.tenant_id = std::move(tenant);
    e.actor_id = actor.public_key_b64();
    e.action_type = "system_event";
    e.subject_kind = "config";
    e.subject_id = "s-1";
    e.payload = json::parse(R"({"b":1,"a":[1,2],"name":"Zoë"})");
    e.prev_hash = std::move(prev);
    // 1714564800 s plus 500000000 ns, which the canonical form writes as 2024-05-01T12:00:00.500Z.
    e.recorded_at = Instant::from_unix(1714564800, 500000000);
    auto h = compute_entry_hash(e);
    e.entry_hash.assign(h.begin(), h.end());
    const std::string pre = audit_entry_canonical_bytes(e);
    auto sig = actor.sign(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size()));
    e.signature = base64_encode(sig);
    return e;
}

// Reports an AuditError as "token|display". Any other exception propagates, and a normal return
// gives "no error", so an expected failure that never happened shows up in the comparison.
std::string audit_error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const AuditError& e) {
        return std::string(e.token()) + "|" + e.display();
    }
    return "no error";
}

}  // namespace

// ------------------------------------------------------------ Merkle math

TEST(Merkle, HashesRootsAndPaths) {
    // The empty tree hashes to a default Hash, and a one-leaf tree's hash is the leaf hash itself
    // with no further hashing.
    EXPECT_EQ(merkle_tree_hash({}), Hash{});
    EXPECT_EQ(merkle_tree_hash(std::vector<Hash>{h_of(0)}), h_of(0));
    const std::uint8_t zero = 0;
    // The leaf hash of empty data is SHA-256 of the single prefix byte 0.
    EXPECT_EQ(merkle_leaf_hash({}), crypto::sha256(std::span(&zero, 1)));
    // For n of 2 or more, the split point is the largest power of two below n: 3 gives 2, 5 gives
    // 4, 8 gives 4 and 9 gives 8. The pairs also fix 0 to 0 and 1 to 1.
    for (auto [n, k] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {8, 4}, {9, 8}})
        EXPECT_EQ(merkle_split_point(n), static_cast<std::uint64_t>(k)) << n;

    std::vector<Hash> h = {h_of(0), h_of(1), h_of(2)};
    const Hash n01 = merkle_node_hash(h[0], h[1]);
    // Three leaves split at 2, so root = node(node(h0, h1), h2).
    EXPECT_EQ(merkle_tree_hash(h), merkle_node_hash(n01, h[2]));
    // Leaf 0 climbs past h1 and then h2, both on its right. Leaf 2 has the single left sibling
    // n01.
    EXPECT_EQ(merkle_inclusion_path(h, 0), (std::vector<PathStep>{{true, h[1]}, {true, h[2]}}));
    EXPECT_EQ(merkle_inclusion_path(h, 2), (std::vector<PathStep>{{false, n01}}));

    std::vector<Hash> h4 = {h_of(0), h_of(1), h_of(2), h_of(3)};
    // These are the expected sibling lists for growing from 3 to 4 leaves and from 1 and 2 leaves
    // to 3.
    EXPECT_EQ(merkle_consistency_subproof(3, h4, true), (std::vector<Hash>{h4[2], h4[3], n01}));
    EXPECT_EQ(merkle_consistency_subproof(1, std::span(h4.data(), 3), true), (std::vector<Hash>{h4[1], h4[2]}));
    EXPECT_EQ(merkle_consistency_subproof(2, std::span(h4.data(), 3), true), (std::vector<Hash>{h4[2]}));

    // Every inclusion path folds back to the root.
    std::vector<Hash> h7;
    for (int i = 0; i < 7; ++i) h7.push_back(h_of(i));
    for (std::uint64_t m = 0; m < 7; ++m) {
        Hash run = h7[m];
        for (const auto& s : merkle_inclusion_path(h7, m))
            run = s.is_right ? merkle_node_hash(run, s.hash) : merkle_node_hash(s.hash, run);
        EXPECT_EQ(run, merkle_tree_hash(h7)) << m;
    }
    // The 52 characters cover the two sizes and the proof_hashes key up to its colon.
    EXPECT_EQ(consistency_proof_json({1, 2, {Hash{}}}).substr(0, 52),
              "{\"old_tree_size\":1,\"new_tree_size\":2,\"proof_hashes\":");
    // Hashes serialise as JSON arrays of byte numbers, and each sibling as an [is_right, hash]
    // pair.
    EXPECT_NE(inclusion_proof_json({0, Hash{}, {{true, Hash{}}}, Hash{}}).find("\"siblings\":[[true,[0,0,"),
              std::string::npos);
}

TEST(TreeHead, SigningBytesAndJson) {
    auto b = sth_signing_bytes("tenant:", 3, Hash{}, Instant::from_unix(10, 0));
    // The layout is a 4-byte little-endian id length (7,0,0,0), the 7-byte id, an 8-byte tree size
    // from byte 11, the 32-byte root, 8 bytes of seconds from byte 51 and 4 bytes of nanos from
    // byte 59: 4+7+8+32+8+4 = 63. An 11-byte id gives 67.
    ASSERT_EQ(b.size(), 63u);
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 4)), (std::vector<std::uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(b[11], 3);
    EXPECT_EQ(b[51], 10);
    EXPECT_EQ(b[59], 0);
    EXPECT_EQ(sth_signing_bytes("tenant:abcd", 1, Hash{}, Instant{}).size(), 67u);

    auto signer = make_signer(true);
    SignedTreeHead head{"tenant:t", 1, h_of(0), Instant::from_unix(0, 120000000), {}, {}};
    head.signature = signer->sign_hybrid(sth_signing_bytes(head.log_id, 1, head.root_hash, head.timestamp));
    const std::string j = serialize_signed_tree_head(head);
    // root_hash serialises as a byte array, so h_of(0) starts [1,0,.
    EXPECT_EQ(j.rfind("{\"log_id\":\"tenant:t\",\"tree_size\":1,\"root_hash\":[1,0,", 0), 0u);
    // 120000000 ns is written with millisecond precision as .120Z.
    EXPECT_NE(j.find("\"timestamp\":\"1970-01-01T00:00:00.120Z\""), std::string::npos);
    // The last 25 characters are the empty witness list and the closing brace.
    EXPECT_EQ(j.substr(j.size() - 25), ",\"witness_signatures\":[]}");
    auto blob = encode_signature_blob(head.signature);
    EXPECT_EQ(decode_signature_blob(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())),
              head.signature);
    std::string bad(blob.begin(), blob.end());
    // The blob carries a four-number tag as a JSON array. Cutting it to three numbers must make
    // decoding throw.
    bad.replace(bad.find("[79,82,86,49]"), 13, "[79,82,86]");
    EXPECT_THROW(decode_signature_blob(bad), TransparencyError);
}

// ---------------------------------------------------------- Audit entries

TEST(AuditEntryForms, CanonicalHashSignatureAndReading) {
    auto actor = make_signer(false);
    AuditEntry e = signed_entry(*actor, "t1", 1, Bytes(32, 0));
    // The preimage holds entry_hash as an empty string and has no signature field, so the hash
    // depends on neither. The signed canonical bytes carry the real base64 hash.
    const std::string pre = audit_entry_hash_preimage(e);
    EXPECT_NE(pre.find("\"entry_hash\":\"\""), std::string::npos);
    EXPECT_EQ(pre.find("signature"), std::string::npos);
    EXPECT_NE(pre.find("Zo\\u00eb"), std::string::npos);
    EXPECT_NE(payload_json_bytes(e.payload).find("Zoë"), std::string::npos);
    EXPECT_NE(audit_entry_canonical_bytes(e).find("\"entry_hash\":\"" + base64_encode(e.entry_hash) + "\""),
              std::string::npos);
    // Keys come out sorted, so action_type leads.
    EXPECT_EQ(pre.rfind("{\"action_type\":", 0), 0u);
    // Leaf bytes are the hash preimage and do not depend on the signature.
    AuditEntry other = e;
    other.signature = "x";
    other.entry_hash.assign(32, 9);
    // The leaf bytes are the hash preimage, so changing the signature and entry_hash leaves them
    // unchanged, and their SHA-256 is entry_hash.
    EXPECT_EQ(audit_leaf_canonical_bytes({e, 1}), audit_leaf_canonical_bytes({other, 1}));
    auto ch = crypto::sha256(audit_leaf_canonical_bytes({e, 1}));
    EXPECT_EQ(Bytes(ch.begin(), ch.end()), e.entry_hash);

    EXPECT_NO_THROW(verify_entry_signature(e));
    AuditEntry nosig = e;
    nosig.signature.clear();
    nosig.actor_id.clear();
    // With both signature and actor_id empty the text is "signature missing". A changed signed
    // field gives another signature detail, checked by prefix only.
    EXPECT_EQ(audit_error_text([&] { verify_entry_signature(nosig); }), "audit_signature|signature: signature missing");
    AuditEntry tampered = e;
    tampered.subject_id = "s-2";
    EXPECT_EQ(audit_error_text([&] { verify_entry_signature(tampered); }).rfind("audit_signature|signature: ", 0), 0u);

    // JSON round trip, time normalisation, strict numbers and base64.
    const std::string text = serialize_audit_entry(e);
    EXPECT_EQ(deserialize_audit_entry(text), e);
    auto leaf = serialize_audit_leaf({e, 1});
    EXPECT_EQ(deserialize_audit_leaf(std::string_view(reinterpret_cast<const char*>(leaf.data()), leaf.size())),
              (AuditLeaf{e, 1}));
    json::Value v = json::parse(text);
    // A +02:00 offset with microseconds is normalised to UTC millisecond text:
    // 14:00:00.500000+02:00 becomes 12:00:00.500Z.
    v.as_object().set("recorded_at", json::Value("2024-05-01T14:00:00.500000+02:00"));
    EXPECT_NE(audit_entry_canonical_bytes(json::decode<AuditEntry>(v)).find("\"recorded_at\":\"2024-05-01T12:00:00.500Z\""),
              std::string::npos);
    // Decimal notation and 2^63, one past the i64 maximum, are both refused as sequence numbers.
    for (const char* bad : {"1.0", "9223372036854775808"}) {
        json::Value w = json::parse(text);
        w.as_object().set("sequence_number", json::Value::from_number_text(bad));
        EXPECT_THROW(json::decode<AuditEntry>(w), json::DecodeError) << bad;
    }
    json::Value w = json::parse(text);
    std::string unpadded = base64_encode(e.prev_hash);
    // 32 bytes encode to 43 characters plus one '='. Dropping that '=' makes the text
    // non-canonical and refused, while an empty string decodes to an empty prev_hash.
    unpadded.pop_back();
    w.as_object().set("prev_hash", json::Value(unpadded));
    EXPECT_THROW(json::decode<AuditEntry>(w), json::DecodeError);
    w.as_object().set("prev_hash", json::Value(""));
    EXPECT_TRUE(json::decode<AuditEntry>(w).prev_hash.empty());
    try {
        deserialize_audit_entry("{}");
        FAIL();
    } catch (const json::DecodeError& err) {
        // An empty object is reported by its missing entry_id.
        EXPECT_EQ(err.message(), "missing field `entry_id`");
    }
}

TEST(AuditEntryForms, TrustGrantPayload) {
    // purpose must be lower case, and rationale is required, while expires_at may be absent.
    auto p = trust_grant_payload_from_value(
        json::parse(R"({"grantee_key":"k","purpose":"service","scope":"s","rationale":"r"})"));
    EXPECT_EQ(p.purpose, TrustPurpose::Service);
    EXPECT_FALSE(p.expires_at);
    for (const char* bad : {R"({"grantee_key":"k","purpose":"TECHNICAL","scope":"s","rationale":"r"})",
                            R"({"grantee_key":"k","purpose":"technical","scope":"s"})"})
        EXPECT_THROW(trust_grant_payload_from_value(json::parse(bad)), json::DecodeError) << bad;
}

TEST(AuditStoreHelpers, TimestampsAndErrorMapping) {
    EXPECT_EQ(parse_audit_sqlite_timestamp("2024-05-01 12:00:00"), Instant::from_unix(1714564800));
    EXPECT_EQ(parse_audit_sqlite_timestamp("2024-05-01T12:00:00.123456Z"), Instant::from_unix(1714564800, 123456000));
    // Without a zone the timestamp is refused, and the error text carries the raw input.
    EXPECT_EQ(audit_error_text([] { parse_audit_sqlite_timestamp("2024-05-01T12:00:00"); }).find("(raw=2024-05-01T12:00:00)") !=
                  std::string::npos,
              true);
    // SQLSTATE 23505 (unique violation) maps to conflict, 23514 (check violation) to invalid
    // argument with "CHECK", and an error without a code to backend.
    EXPECT_EQ(map_audit_pg_error(store::PgError("x", "23505", "dup"), "ctx").display(), "conflict: ctx: dup");
    EXPECT_EQ(map_audit_pg_error(store::PgError("x", "23514", "chk"), "ctx").display(),
              "invalid argument: ctx CHECK: chk");
    EXPECT_EQ(map_audit_pg_error(store::PgError("conn refused"), "ctx").display(), "backend: ctx: conn refused");
    // On SQLite a CHECK failure maps to audit_conflict, unlike the PostgreSQL mapping above.
    EXPECT_EQ(map_audit_sqlite_error(store::SqliteError("CHECK constraint failed", SQLITE_CONSTRAINT_CHECK), "c")
                  .token(),
              "audit_conflict");
    EXPECT_EQ(map_audit_sqlite_error(store::SqliteError("busy", SQLITE_BUSY), "c").token(), "audit_backend");
}

// Which failures roll a whole append back (a retry may mend them) and which
// leave the entry committed without its leaf or grant row.
TEST(AuditStoreHelpers, FailuresARetryMayMend) {
    // Serialization failure, deadlock, lock unavailable, cancelled query, insufficient resources,
    // lost connections, shutdowns and an empty code are retryable. Raised exceptions, undefined
    // table, internal error, 57P04, unique and range violations and 54000 are not.
    const std::pair<const char*, bool> pg_codes[] = {
        {"40001", true},  {"40P01", true},  {"55P03", true},  {"57014", true},  {"53100", true},
        {"53200", true},  {"53300", true},  {"08006", true},  {"08003", true},  {"57P01", true},
        {"57P02", true},  {"57P03", true},  {"", true},       {"P0001", false}, {"42P01", false},
        {"XX000", false}, {"57P04", false}, {"23505", false}, {"22003", false}, {"54000", false}};
    for (const auto& [code, mended] : pg_codes)
        EXPECT_EQ(retryable_failure(store::PgError("x", code)), mended) << code;
    // refused_store is not retryable, even though a plain error with an empty code is.
    EXPECT_FALSE(retryable_failure(store::PgError::refused_store("another database")));
    EXPECT_FALSE(retryable_failure(store::PgError::refused_parameter("beyond numeric", "22003")));
    const std::pair<int, bool> sqlite_codes[] = {
        {SQLITE_BUSY, true},        {SQLITE_LOCKED, true},          {SQLITE_FULL, true},
        {SQLITE_NOMEM, true},       {SQLITE_IOERR_WRITE, true},     {SQLITE_CONSTRAINT_UNIQUE, false},
        {SQLITE_ERROR, false},      {SQLITE_CORRUPT, false},        {SQLITE_READONLY, false}};
    for (const auto& [code, mended] : sqlite_codes)
        EXPECT_EQ(retryable_failure(store::SqliteError("x", code)), mended) << code;
    // lasting() makes an I/O error non-retryable although SQLITE_IOERR_WRITE alone is retryable. A
    // plain std::runtime_error is not retryable either.
    EXPECT_FALSE(retryable_failure(store::SqliteError::lasting("file replaced", SQLITE_IOERR)));
    EXPECT_FALSE(retryable_failure(std::runtime_error("x")));
}

// ------------------------------------------------------- Stores, both arms

class AuditBackends : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The sqlite arm uses an in-memory database. The postgres arm is skipped without an admin
        // DSN and otherwise gets a fresh database for each test.
        if (GetParam() == "sqlite") {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        } else {
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        }
    }
    bool pg() const { return store::is_postgres(backend_); }
    // Appends through the backend's audit store with the given signer.
    void record(const AuditEntry& e, std::shared_ptr<LocalSigner> signer = nullptr) {
        // Every call sets the signer, so a call without one clears any earlier signer on the
        // PostgreSQL store. SQLite builds a new audit store per call instead.
        if (pg()) {
            auto& s = *std::get<0>(backend_);
            s.local_signer.set(signer);
            record_entry(s, e);
        } else {
            SqliteAuditStore s(std::get<1>(backend_)->connection());
            s.merkle_signer.set(signer);
            record_entry(s, e);
        }
    }
    ChainPosition next(const std::string& tenant) {
        if (pg()) return next_chain_position(*std::get<0>(backend_), tenant);
        return next_chain_position(SqliteAuditStore(std::get<1>(backend_)->connection()), tenant);
    }
    // Declared before backend_, so backend_ is destroyed first and its connections close before
    // the fresh database goes away.
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

TEST_P(AuditBackends, MerkleStoreContract) {
    auto actor = make_signer(false);
    auto st = make_merkle_store(backend_, "t1");
    EXPECT_EQ(st->size(), 0u);
    EXPECT_TRUE(st->all_leaf_hashes().empty());
    EXPECT_FALSE(st->latest_sth());
    EXPECT_FALSE(st->get(0));
    // The i64 maximum is a valid index that is simply absent, while 2^63 throws the range error.
    EXPECT_FALSE(st->leaf_hash(9223372036854775807ull));
    try {
        st->get(9223372036854775808ull);
        FAIL();
    } catch (const TransparencyError& e) {
        EXPECT_EQ(e.display(), "transparency storage error: index exceeds i64 range");
    }
    TransparencyLog log{"tenant:t1", st};
    AuditEntry e0 = signed_entry(*actor, "t1", 1, Bytes(32, 0));
    // The first append returns size 1, and the root equals that single leaf's hash.
    auto [n, root] = log.append({e0, 1});
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(root, merkle_leaf_hash(audit_leaf_canonical_bytes({e0, 1})));
    // append_leaf returns the zero-based index, so chain_event_ids 2..5 land at indices 1..4.
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(st->append_leaf({e0, i}), static_cast<std::uint64_t>(i - 1));
    EXPECT_EQ(*st->get(0), (AuditLeaf{e0, 1}));
    // Same chain_event_id again: refused at the insert step, log unchanged,
    // and the connection is usable afterwards.
    try {
        // chain_event_id 3 is already stored for this tenant.
        st->append_leaf({e0, 3});
        FAIL();
    } catch (const TransparencyError& e) {
        EXPECT_NE(e.display().find(" merkle store insert leaf: "), std::string::npos) << e.display();
    }
    EXPECT_EQ(st->size(), 5u);
    // Another tenant starts at index 0 with the same chain_event_id.
    EXPECT_EQ(make_merkle_store(backend_, "t2")->append_leaf({e0, 1}), 0u);

    auto h = st->all_leaf_hashes();
    auto proof = log.inclusion_proof(4);
    EXPECT_EQ(proof.root, merkle_tree_hash(h));
    EXPECT_EQ(proof.leaf_hash, *st->leaf_hash(4));
    // Index 5 equals the size and is out of range.
    EXPECT_THROW(log.inclusion_proof(5), TransparencyError);
    // Refused cases: an old size of 0, an old size above the new one, and a new size beyond the 5
    // leaves.
    for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {3, 2}, {1, 6}})
        EXPECT_THROW(log.consistency_proof(a, b), TransparencyError) << a << "," << b;
    EXPECT_TRUE(log.consistency_proof(3, 3).proof_hashes.empty());
    EXPECT_EQ(log.consistency_proof(3, 5).proof_hashes,
              merkle_consistency_subproof(3, std::span(h.data(), 5), true));

    auto signer = make_signer(true);
    // The log_id "ignored" is replaced by the store's own "tenant:t1". The timestamp is kept to
    // microseconds, so 123456789 ns reads back as 123456000.
    SignedTreeHead head{"ignored", 3, h_of(3), Instant::from_unix(1714564800, 123456789), {}, {}};
    head.signature = signer->sign_hybrid(Bytes{1, 2, 3});
    st->store_sth(head);
    SignedTreeHead other = head;
    other.root_hash = h_of(9);
    st->store_sth(other);  // same size: kept first
    SignedTreeHead smaller = head;
    smaller.tree_size = 2;
    // A smaller tree size does not replace the latest head either.
    st->store_sth(smaller);
    auto got = st->latest_sth();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->log_id, "tenant:t1");
    EXPECT_EQ(got->tree_size, 3u);
    EXPECT_EQ(got->root_hash, h_of(3));
    EXPECT_EQ(got->timestamp, Instant::from_unix(1714564800, 123456000));
    EXPECT_EQ(got->signature, head.signature);
    EXPECT_TRUE(got->witness_signatures.empty());
}

TEST_P(AuditBackends, RecordEntryChainAndMerkleHook) {
    auto actor = make_signer(false, 3);
    auto full = make_signer(true, 5);
    const Bytes zero(32, 0);

    // Validation order and texts.
    AuditEntry bad = signed_entry(*actor, "", 0, zero);
    // Tenant is empty and sequence is 0, yet the sequence error is reported, so it is checked
    // first.
    EXPECT_EQ(audit_error_text([&] { record(bad); }), "audit_invalid_argument|invalid argument: sequence_number must be >= 1");
    AuditEntry short_prev = signed_entry(*actor, "t", 1, Bytes(31, 0));
    EXPECT_EQ(audit_error_text([&] { record(short_prev); }),
              "audit_invalid_argument|invalid argument: prev_hash must be 32 bytes, got 31");
    AuditEntry wrong_hash = signed_entry(*actor, "t", 1, zero);
    // Both hash and signature are wrong, and the hash mismatch is the one reported.
    wrong_hash.entry_hash[0] ^= 1;
    wrong_hash.signature = "bad";
    EXPECT_EQ(audit_error_text([&] { record(wrong_hash); }),
              "audit_chain_integrity|chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes "
              "derivation");
    // A tenant with no entries must start at sequence 1.
    EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "t", 2, zero)); }),
              "audit_chain_integrity|chain integrity: first entry for tenant t must have sequence_number=1, got 2");

    // Genesis, then a chain of entries; Merkle hook with a full signer.
    EXPECT_EQ(next("t"), (ChainPosition{1, {}}));
    AuditEntry prev = signed_entry(*actor, "t", 1, zero);
    record(prev, full);
    for (int seq = 2; seq <= 5; ++seq) {
        AuditEntry e = signed_entry(*actor, "t", seq, prev.entry_hash);
        record(e, full);
        prev = e;
    }
    auto pos = next("t");
    // The next position is one past the last sequence, with that entry's hash as prev_hash.
    EXPECT_EQ(pos.first, 6);
    EXPECT_EQ(Bytes(pos.second.begin(), pos.second.end()), prev.entry_hash);
    auto merkle = make_merkle_store(backend_, "t");
    // Each append with a full signer adds a leaf, and the latest head covers all five.
    EXPECT_EQ(merkle->size(), 5u);
    auto head = merkle->latest_sth();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->tree_size, 5u);
    EXPECT_EQ(head->root_hash, merkle_tree_hash(merkle->all_leaf_hashes()));

    // Sequences both below and above the expected 6 give the same gap text. The right sequence
    // with a zero prev_hash fails on the hash instead.
    EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "t", 5, prev.entry_hash)); }),
              "audit_chain_integrity|chain integrity: sequence gap: expected 6 but got 5");
    EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "t", 7, prev.entry_hash)); }),
              "audit_chain_integrity|chain integrity: sequence gap: expected 6 but got 7");
    EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "t", 6, zero)); }),
              "audit_chain_integrity|chain integrity: prev_hash mismatch at sequence 6 for tenant t");

    // A signer without its post-quantum key could sign no head: the append
    // is refused before anything is written, not as the merkle kind of an
    // entry committed without its head.
    AuditEntry six = signed_entry(*actor, "t", 6, prev.entry_hash);
    EXPECT_EQ(audit_error_text([&] { record(six, make_signer(false, 4)); }),
              "audit_invalid_argument|invalid argument: PQC local not configured (set pqc_key_id + pqc_key_path): "
              "tree heads cannot be signed, nothing was stored");
    // Nothing was stored: the chain position, the leaf count and the latest head are unchanged.
    EXPECT_EQ(next("t").first, 6);
    EXPECT_EQ(merkle->size(), 5u);
    EXPECT_EQ(merkle->latest_sth()->tree_size, 5u);

    // Bridge entry: non-zero prev_hash on a genesis, with its event.
    events::CaptureSink sink;
    // A genesis with a non-zero prev_hash is accepted. Without a signer no leaf is written.
    record(signed_entry(*actor, "bridge", 1, Bytes(32, 0xab)));
    EXPECT_EQ(next("bridge").first, 2);
    EXPECT_EQ(make_merkle_store(backend_, "bridge")->size(), 0u);  // no signer: no leaf

    // The entry id is a UUID in its lower-case text on both backends.
    for (const std::string bad : {"entry-1", "x", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                                  "a0eebc999c0b4ef8bb6d6bb9bd380a11"})
        EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "c", 1, zero, bad)); })
                      .rfind("audit_invalid_argument|invalid argument: entry_id ", 0),
                  0u)
            << bad;

    // Backend differences: the action_type check.
    const std::string id = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
    AuditEntry custom = signed_entry(*actor, "c", 1, zero, id);
    // Changing action_type needs the entry rehashed and re-signed before recording.
    custom.action_type = "custom_event";
    auto h = compute_entry_hash(custom);
    custom.entry_hash.assign(h.begin(), h.end());
    const std::string pre = audit_entry_canonical_bytes(custom);
    custom.signature = base64_encode(actor->sign(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size())));
    if (pg()) {
        // PostgreSQL's CHECK on action_type refuses custom_event, while SQLite stores it.
        EXPECT_EQ(audit_error_text([&] { record(custom); }).rfind("audit_invalid_argument|invalid argument: record_entry insert CHECK: ", 0), 0u);
    } else {
        record(custom);
        // The same entry_id in another tenant collides on the primary key.
        EXPECT_EQ(audit_error_text([&] { record(signed_entry(*actor, "d", 1, zero, id)); })
                      .rfind("audit_conflict|conflict: audit record insert: ", 0),
                  0u);
    }
}

TEST_P(AuditBackends, TrustGrantEntriesUseTheProjectorHook) {
    auto actor = make_signer(false, 11);
    AuditEntry e = signed_entry(*actor, "g", 1, Bytes(32, 0));
    e.subject_kind = "trust_grant";
    // The payload lacks grantee_key, which the projector path below rejects.
    e.payload = json::parse(R"({"purpose":"technical","scope":"s","rationale":"r"})");
    auto rehash_sign = [&](AuditEntry& x) {
        auto h = compute_entry_hash(x);
        x.entry_hash.assign(h.begin(), h.end());
        const std::string pre = audit_entry_canonical_bytes(x);
        x.signature = base64_encode(actor->sign(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size())));
    };
    rehash_sign(e);
    // Without a grant projection installed a grant entry is refused and nothing is written.
    EXPECT_EQ(audit_error_text([&] { record(e); }),
              "audit_not_implemented|not implemented: trust_grant projection (grant table not available)");
    EXPECT_EQ(next("g").first, 1);

    std::string seen;
    set_trust_grant_projector([&](const AuditBackendRef& b, const AuditEntry& entry, const TrustGrantPayload& p) {
        seen = p.grantee_key + "/" + std::string(trust_purpose_name(p.purpose)) + "/" + std::to_string(entry.sequence_number) +
               (b.pg ? "/pg" : "/sqlite");
    });
    // With a projector the payload error comes after the entry is committed, so the entry is not
    // rolled back.
    EXPECT_EQ(audit_error_text([&] { record(e); }).rfind("audit_trust_grant|trust_grant: payload deserialize: missing field `grantee_key`", 0), 0u);
    EXPECT_EQ(next("g").first, 2);  // the entry itself is committed

    AuditEntry self = signed_entry(*actor, "g", 2, e.entry_hash);
    self.subject_kind = "trust_grant";
    self.payload = json::Value::object({{"grantee_key", actor->public_key_b64()}, {"purpose", "technical"},
                                        {"scope", "s"}, {"rationale", "r"}});
    rehash_sign(self);
    // grantee_key equals the actor's public key, which is also actor_id, so this is a self-grant.
    EXPECT_EQ(audit_error_text([&] { record(self); }), "audit_trust_grant|trust_grant: self-grant rejected (granter == grantee)");

    AuditEntry ok = signed_entry(*actor, "g", 3, self.entry_hash);
    ok.subject_kind = "trust_grant";
    ok.payload = json::Value::object({{"grantee_key", "other"}, {"purpose", "service"}, {"scope", "s"}, {"rationale", "r"}});
    rehash_sign(ok);
    record(ok);
    // Resetting the global hook keeps it, and its reference to seen, out of later tests.
    set_trust_grant_projector(nullptr);
    EXPECT_EQ(seen, std::string("other/service/3/") + (pg() ? "pg" : "sqlite"));

    // "Trust_grant" is not a trust grant.
    AuditEntry plain = signed_entry(*actor, "g", 4, ok.entry_hash);
    // The subject_kind match is case-sensitive.
    plain.subject_kind = "Trust_grant";
    plain.payload = json::parse("{}");
    rehash_sign(plain);
    EXPECT_NO_THROW(record(plain));
}

// Each instance is named after its parameter, "sqlite" or "postgres".
INSTANTIATE_TEST_SUITE_P(Both, AuditBackends, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
