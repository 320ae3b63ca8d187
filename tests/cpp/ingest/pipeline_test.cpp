// The whole ingest pipeline on both backends (PostgreSQL when
// ORVAN_TEST_PG_DSN is set): signed batches in, counted rows out.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <map>
#include <filesystem>
#include <string>

#include "../store/pg_test_support.hpp"
#include "core/codec.hpp"
#include "core/events.hpp"
#include "crypto/ed25519.hpp"
#include "keyring/key_store.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/pipeline.hpp"
#include "store/traces/traces.hpp"
#include "verify/canonical.hpp"

using namespace orvan;
using namespace orvan::pipeline;
using json::Value;

namespace {

// Fixed Ed25519 seed whose byte i is i + 7 (7, 8, 9, …), so every run signs alike. add_key derives
// each registered public key from this same seed, so "agent-key" and "expired-key" verify the same
// signatures and differ only in validity.
const crypto::Ed25519Seed kAgentSeed = [] {
    crypto::Ed25519Seed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 7);
    return s;
}();

// A deployment signer that always fails.
class BrokenSigner final : public keyring::HardwareSigner {
public:
    ClassicalAlgorithm algorithm() const noexcept override { return ClassicalAlgorithm::EcdsaP256; }
    keyring::HardwareType hardware_type() const noexcept override { return keyring::HardwareType::SoftwareOnly; }
    keyring::Bytes public_key() const override { return {}; }
    // Every call throws a SigningFailed keyring error whose text "token expired" the pipeline is
    // expected to surface as "sign: Signing failed: token expired" under the token "sign_keyring".
    keyring::Bytes sign(keyring::ByteView) const override {
        throw keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, "token expired");
    }
    keyring::PlatformAttestation attestation() const override { return {}; }
    void generate_key(const keyring::KeyGenOptions&) const override {}
    bool key_exists() const override { return true; }
    void delete_key() const override {}
    const std::string& key_alias() const noexcept override { return alias_; }
    keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageDescriptor::InMemory{}; }

private:
    std::string alias_ = "broken";
};

// The deployment signer, except for data holding "no_sign": those fail.
class PickySigner final : public keyring::HardwareSigner {
public:
    // Holds a reference, not a copy, so the wrapped signer must outlive this object; the tests
    // build it from the fixture's signer_, which lives until TearDown.
    explicit PickySigner(const keyring::HardwareSigner& real) : real_(real) {}
    ClassicalAlgorithm algorithm() const noexcept override { return real_.algorithm(); }
    keyring::HardwareType hardware_type() const noexcept override { return real_.hardware_type(); }
    keyring::Bytes public_key() const override { return real_.public_key(); }
    // The bytes to sign are viewed as text and searched for "no_sign". The scrub-signature checks
    // verify over a component's canonical data bytes, so a component whose data holds that string
    // fails here while the rest are signed by the real key.
    keyring::Bytes sign(keyring::ByteView message) const override {
        const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
        if (text.find("no_sign") != std::string_view::npos)
            throw keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, "refused");
        return real_.sign(message);
    }
    keyring::PlatformAttestation attestation() const override { return real_.attestation(); }
    // Key management does nothing here, so the wrapped signer's stored key is never created or
    // deleted through this wrapper.
    void generate_key(const keyring::KeyGenOptions&) const override {}
    bool key_exists() const override { return true; }
    void delete_key() const override {}
    const std::string& key_alias() const noexcept override { return real_.key_alias(); }
    keyring::StorageDescriptor storage_descriptor() const override { return real_.storage_descriptor(); }

private:
    const keyring::HardwareSigner& real_;
};

// Builds an EC public key on prime256v1 from the raw point that the signer's public_key() returns.
// It then checks a DER ECDSA signature over SHA-256 of msg and releases every OpenSSL object on
// all paths.
bool p256_verify(const keyring::Bytes& point, std::string_view msg, const keyring::Bytes& der) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(pctx);
    EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A null pkey short-circuits to false, so a point OpenSSL cannot load reads as "does not
    // verify". EVP_DigestVerify returns 1 only for a valid signature; 0 and negative error codes
    // both give false.
    bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                               msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// One trace to build: datas holds JSON texts, one component each, and key_id becomes
// signature_key_id. llm_call_last turns the final component into an llm_call.
struct TraceSpec {
    std::string trace_id;
    std::string version;
    std::vector<std::string> datas;  // one component per data text
    std::string key_id = "agent-key";
    bool llm_call_last = false;
};

// Builds a signed complete trace. Component 0 is THOUGHT_START, later ones ACTION_RESULT, and with
// llm_call_last the last is LLM_CALL. For three datas with llm_call_last that gives THOUGHT_START,
// ACTION_RESULT, LLM_CALL at 10:00:00.250, :01.250 and :02.250.
Value make_trace(const TraceSpec& s) {
    json::Array comps;
    for (std::size_t i = 0; i < s.datas.size(); ++i) {
        const bool llm = s.llm_call_last && i + 1 == s.datas.size();
        comps.push_back(Value::object({{"component_type", llm ? "llm_call" : "observation"},
                                       {"event_type", llm ? "LLM_CALL" : (i == 0 ? "THOUGHT_START" : "ACTION_RESULT")},
                                       {"timestamp", "2024-05-01T10:00:0" + std::to_string(i) + ".250+00:00"},
                                       {"data", json::parse(s.datas[i])},
                                       {"agent_id_hash", "agent-1"}}));
    }
    // The signature starts empty and is replaced only after the canonical form has been computed
    // from this value, so the signed bytes never include the signature itself.
    Value t = Value::object({{"trace_id", s.trace_id},
                             {"thought_id", s.trace_id + "-th"},
                             {"agent_id_hash", "agent-1"},
                             {"started_at", "2024-05-01T10:00:00Z"},
                             {"completed_at", "2024-05-01T10:00:09Z"},
                             {"trace_level", "full_traces"},
                             {"trace_schema_version", s.version},
                             {"components", Value(std::move(comps))},
                             {"signature", ""},
                             {"signature_key_id", s.key_id}});
    // Only version "2.7.9" carries a deployment profile; its region "eu" is what the first test
    // reads back as deployment_region.
    if (s.version == "2.7.9")
        t.as_object().set("deployment_profile", Value::object({{"agent_role", "r"},
                                                                {"agent_template", "tp"},
                                                                {"deployment_domain", "d"},
                                                                {"deployment_type", "y"},
                                                                {"deployment_region", "eu"},
                                                                {"deployment_trust_mode", "m"}}));
    // Sign the canonical form the version names.
    auto trace = ingest::complete_trace_from_value(t);
    // Version picks the canonical form: "2.7.0" gives 9-field, "2.7.9" gives the 2.7.9 form, and
    // anything else ("2.7.legacy", "2.8.0") gives the 2-field form. A "2.8.0" trace is therefore
    // validly signed, and its rejection comes from the version alone.
    Value form = s.version == "2.7.0"   ? verify::trace_canonical_9field(trace)
                 : s.version == "2.7.9" ? verify::trace_canonical_279(trace)
                                        : verify::trace_canonical_2field(trace);
    const std::string bytes = verify::canonical_bytes(form);
    // Signs the canonical bytes with the agent seed; the base64 signature is then written back
    // into the trace.
    auto sig = crypto::ed25519_sign(kAgentSeed, crypto::bytes_of(bytes));
    t.as_object().set("signature", Value(base64_encode(std::span<const std::uint8_t>(sig))));
    return t;
}

// Wraps each trace in a complete_trace event. The envelope's trace_schema_version is independent
// of each trace's own version, which is how the "2.6.0" case fails on the envelope while its trace
// stays "2.7.0".
std::string batch(const std::vector<Value>& traces, const std::string& version = "2.7.0") {
    json::Array events;
    for (const auto& t : traces)
        events.push_back(Value::object({{"event_type", "complete_trace"}, {"trace", t}, {"trace_level", "full_traces"}}));
    return json::to_compact(Value::object({{"events", Value(std::move(events))},
                                           {"batch_timestamp", "2024-05-01T10:00:10Z"},
                                           {"consent_timestamp", "2024-05-01T09:00:00Z"},
                                           {"trace_level", "full_traces"},
                                           {"trace_schema_version", version}}));
}

// Data for an llm_call component; a trace ending in it stores one trace_llm_calls row.
const std::string kLlmData =
    R"({"attempt_index":0,"handler_name":"h","service_name":"s","duration_ms":5,"status":"ok","model":"m"})";

enum class Backend { Sqlite, Postgres };

// Each test gets a unique temp directory holding the deployment signer's key, a fresh backend
// (in-memory SQLite or a new PostgreSQL database), and two registered agent keys.
class PipelineTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // The process id together with a per-process counter keeps directories distinct across
        // tests in one run and across runs in parallel.
        static std::atomic<int> n{0};
        dir_ = std::filesystem::temp_directory_path() / ("orvan_ingest_test_" + std::to_string(getpid()) + "_" +
                                                         std::to_string(n++));
        std::filesystem::create_directories(dir_);
        // The deployment key lives in dir_ and is created on first load, so each test signs with a
        // new key and verifies against signer_->public_key().
        signer_ = std::make_shared<keyring::KeyStoreSigner>("deploy", dir_);
        signer_->load_or_create_key();
        if (GetParam() == Backend::Postgres) {
            ORVAN_REQUIRE_PG();
            pgdb_ = std::make_unique<store::testing::FreshPgDatabase>();
            auto pg = store::open_postgres_store(pgdb_->dsn());
            backend_ = pg;
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
        // Both ids carry the same public key. "expired-key" expired in 2001, so a trace naming it
        // is refused as unknown even though its signature is correct.
        add_key("agent-key", std::nullopt);
        add_key("expired-key", "2001-01-01T00:00:00+00:00");
    }
    // The backend is released before the fresh database object is destroyed, so no store handle
    // outlives the database it refers to. The directory holding the key goes last.
    void TearDown() override {
        backend_ = {};
        pgdb_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs raw SQL on whichever backend the variant holds: through a pooled PostgreSQL connection,
    // or under the SQLite store's lock.
    void exec(const std::string& sql) {
        if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend_)) {
            store::pg_pool_get(**pg).batch_execute(sql);
        } else {
            std::get<std::shared_ptr<store::SqliteStore>>(backend_)->lock().exec(sql);
        }
    }
    // Row count of a table, schema-qualified only on PostgreSQL. There the count is cast to text
    // and parsed with stoll, because the raw cell is read as a string.
    std::int64_t count(const std::string& table) {
        if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend_)) {
            auto r = store::pg_pool_get(**pg).query("SELECT count(*)::text FROM rozerivir." + table);
            return std::stoll(std::string(r[0].raw(0)));
        }
        auto g = std::get<std::shared_ptr<store::SqliteStore>>(backend_)->lock();
        auto st = g.prepare("SELECT count(*) FROM " + table);
        st.step();
        return sqlite3_column_int64(st.raw(), 0);
    }
    // Registers a key by raw INSERT; a null valid_until means no expiry. The one-byte hash column
    // is written as bytea '\x00' on PostgreSQL and as blob x'00' on SQLite, since the two dialects
    // spell binary literals differently.
    void add_key(const std::string& id, std::optional<std::string> valid_until) {
        auto pk = crypto::ed25519_public_from_seed(kAgentSeed);
        const bool pg = store::is_postgres(backend_);
        const std::string t = pg ? "rozerivir.federation_keys" : "federation_keys";
        exec("INSERT INTO " + t +
             " (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, valid_until, "
             "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
             "persist_row_hash) VALUES ('" +
             id + "', '" + base64_encode(std::span<const std::uint8_t>(pk)) +
             "', 'hybrid', 'agent', 'agent-1', '2000-01-01T00:00:00+00:00', " +
             (valid_until ? "'" + *valid_until + "'" : std::string("NULL")) + ", '{}', " +
             (pg ? "'\\x00'" : "x'00'") + ", 's', '" + id + "', '2000-01-01T00:00:00+00:00', 'h')");
    }
    // Feeds the body as bytes with the fixture's signer and the key id "deploy-key", which the
    // tests expect in every stored row's scrub_key_id.
    BatchSummary ingest(const std::string& body, const scrub::Scrubber& scrubber) {
        return receive_and_persist(backend_, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                   scrubber, *signer_, "deploy-key");
    }
    BatchSummary ingest(const std::string& body) { return ingest(body, null_); }
    // Returns the ingest error's token, or "accepted" when the call returns. Any other exception
    // type propagates and fails the test.
    std::string rejection(const std::string& body, const scrub::Scrubber& scrubber) {
        try {
            ingest(body, scrubber);
        } catch (const ingest::IngestError& e) {
            return e.token();
        }
        return "accepted";
    }
    std::string rejection(const std::string& body) { return rejection(body, null_); }

    // Holds the deployment key file; pgdb_ stays null on SQLite, and backend_ is the variant every
    // helper dispatches on.
    std::filesystem::path dir_;
    std::shared_ptr<keyring::KeyStoreSigner> signer_;
    std::unique_ptr<store::testing::FreshPgDatabase> pgdb_;
    store::StoreBackend backend_;
    scrub::NullScrubber null_;
};

}  // namespace

// Three traces, one per canonical form, with 3 + 2 + 1 = 6 components. Rows come back in insertion
// order, so the loop pairs each row with the envelope's components in order.
TEST_P(PipelineTest, SignedBatchesInEveryVersionStoreStampedRows) {
    const std::string body = batch({
        make_trace({"t-a", "2.7.0", {R"({"attempt_index":0,"b":1.50,"a":"é"})", R"({"attempt_index":0,"llm_calls":2})", kLlmData}, "agent-key", true}),
        make_trace({"t-b", "2.7.legacy", {R"({"x":1})", R"({"y":[1,2]})"}}),
        make_trace({"t-c", "2.7.9", {R"({"attempt_index":0,"agent_name":"n"})"}}),
    });
    const BatchSummary first = ingest(body);
    // Comparing this with the replay and scrub cases: the second count is new rows, the third
    // conflicting rows, the fourth model calls, the fifth the scrubber's reported count, and the
    // first and last equal the trace count.
    EXPECT_EQ(first, (BatchSummary{3, 6, 0, 1, 0, 3}));

    auto rows = traces::fetch_trace_events_page(backend_, 0, 100, std::nullopt);
    ASSERT_EQ(rows.size(), 6u);
    const auto pub = signer_->public_key();
    auto env = ingest::parse_batch_envelope(body);
    std::size_t i = 0;
    for (const auto& ev : env.events) {
        for (const auto& c : ev.trace.components) {
            const auto& r = rows[i++].second;
            EXPECT_EQ(r.original_content_hash, content_hash(c.data));
            EXPECT_EQ(r.scrub_key_id, "deploy-key");
            ASSERT_TRUE(r.scrub_signature && r.scrub_timestamp);
            auto der = base64_decode(*r.scrub_signature);
            ASSERT_TRUE(der.ok());
            // The scrub signature covers exactly the canonical bytes of the component's data; the
            // next check shows that one appended space no longer verifies.
            EXPECT_TRUE(p256_verify(pub, verify::canonical_bytes(c.data), der.value())) << i;
            EXPECT_FALSE(p256_verify(pub, verify::canonical_bytes(c.data) + " ", der.value()));
            EXPECT_EQ(r.signing_key_id, "agent-key");
            EXPECT_EQ(r.signature, ev.trace.signature);
            EXPECT_EQ(r.payload, c.data);
        }
    }
    // rows[1] is t-a's second component, whose "llm_calls":2 becomes cost_llm_calls.
    EXPECT_EQ(rows[1].second.cost_llm_calls, 2);
    // rows[5] is t-c's only component, the one trace carrying the deployment profile.
    EXPECT_EQ(rows[5].second.deployment_region, "eu");

    // A replay conflicts every event row and stores no model call again.
    EXPECT_EQ(ingest(body), (BatchSummary{3, 0, 6, 0, 0, 3}));
    EXPECT_EQ(count("trace_events"), 6);
    EXPECT_EQ(count("trace_llm_calls"), 1);
}

// Two components: the first's models_used ["m1"] becomes the named model class, and the second, an
// ACTION_RESULT, appears under "action_result" in component_blobs.
TEST_P(PipelineTest, FeaturesLandOnTheTraceRows) {
    ingest(batch({make_trace({"t-f", "2.7.0",
                              {R"({"attempt_index":0,"context_tokens":77,"models_used":["m1"]})", R"({"attempt_index":0,"n":1})"}})}));
    std::string text;
    // PostgreSQL casts the stored features to text; SQLite returns the stored text as is. Both are
    // parsed back with features_from_value.
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend_)) {
        auto r = store::pg_pool_get(**pg).query("SELECT extracted_features::text FROM rozerivir.trace_events LIMIT 1");
        text = std::string(r[0].raw(0));
    } else {
        auto g = std::get<std::shared_ptr<store::SqliteStore>>(backend_)->lock();
        auto st = g.prepare("SELECT extracted_features FROM trace_events LIMIT 1");
        st.step();
        text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
    }
    auto f = features_from_value(json::parse(text));
    EXPECT_EQ(f.model_class.named, "m1");
    EXPECT_EQ(f.component_blobs.at("action_result"), json::parse(R"({"attempt_index":0,"n":1})"));
}

// The sink is created before any ingest so it captures the diagnostic events. Most cases pair a
// valid trace with a bad one, so the good trace alone must not be stored either.
TEST_P(PipelineTest, RejectionsStoreNothing) {
    events::CaptureSink sink;
    const Value good = make_trace({"t-1", "2.7.0", {R"({"attempt_index":0})"}});
    Value tampered = good;
    // Changing data after signing leaves the signature over the old canonical bytes, hence the
    // mismatch.
    tampered.as_object().find("components")->as_array()[0].as_object().find("data")->as_object().set("x", Value(1));
    Value bad_b64 = good;
    bad_b64.as_object().set("signature", Value("***"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {batch({good, make_trace({"t-2", "2.7.0", {"{}"}, "nobody"})}), "verify_unknown_key"},
        {batch({good, make_trace({"t-2", "2.7.0", {"{}"}, "expired-key"})}), "verify_unknown_key"},
        {batch({good, tampered}), "verify_signature_mismatch"},
        {batch({bad_b64}), "verify_invalid_signature"},
        {batch({make_trace({"t-3", "2.8.0", {"{}"}})}), "verify_unsupported_schema_version"},
        {batch({good}, "2.6.0"), "schema_unsupported_version"},
        {"{}", "schema_malformed_json"},
        {batch({make_trace({"t-4", "2.7.0", {R"({"attempt_index":2000})"}})}), "schema_attempt_index_out_of_range"},
    };
    // attempt_index 2000 exceeds the maximum of 1024 that the range messages below report. The
    // "2.8.0" trace fails verification, while the "2.6.0" envelope fails schema checking.
    for (const auto& [body, token] : cases) EXPECT_EQ(rejection(body), token);
    EXPECT_EQ(count("trace_events"), 0);

    auto miss = sink.find("orvan-persist: verify_unknown_key \xe2\x80\x94 lookup miss");
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->field("envelope_signer_id"), "nobody");
    EXPECT_EQ(miss->field("looked_up_id_bytes_hex"), "6e6f626f6479");
    EXPECT_EQ(miss->field("accord_public_keys_size"), "1");  // the expired key does not count
    auto mismatch = sink.find(
        "orvan-persist: verify_signature_mismatch \xe2\x80\x94 both canonical forms tried, neither verified");
    ASSERT_TRUE(mismatch);
    // A SHA-256 digest in hex is 64 characters.
    EXPECT_EQ(mismatch->field("canonical_9field_sha256")->size(), 64u);
}

TEST_P(PipelineTest, ScrubberAndSignerFaultsStoreNothing) {
    const std::string body = batch({make_trace({"t-1", "2.7.0", {R"({"attempt_index":0})", R"({"attempt_index":0})"}})});
    // Removing a component changes the count the scrubber hands back; this is expected to be
    // rejected as "scrub_external", the same token as a scrubber that throws.
    scrub::TextScrubber drop_component([](const std::string& doc) {
        Value v = json::parse(doc);
        v.as_object().find("events")->as_array()[0].as_object().find("trace")->as_object().find("components")->as_array().pop_back();
        return std::make_pair(json::to_compact(v), std::uint64_t{1});
    });
    scrub::TextScrubber raises([](const std::string&) -> std::pair<std::string, std::uint64_t> {
        throw scrub::ScrubError::external("scrubber call: ValueError: no");
    });
    EXPECT_EQ(rejection(body, drop_component), "scrub_external");
    EXPECT_EQ(rejection(body, raises), "scrub_external");
    // BrokenSigner is passed straight to receive_and_persist instead of the fixture signer; its
    // failure must map to the runtime-error class with the "sign:" prefix.
    BrokenSigner broken;
    try {
        receive_and_persist(backend_, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), null_,
                            broken, "k");
        FAIL();
    } catch (const ingest::IngestError& e) {
        EXPECT_EQ(e.token(), "sign_keyring");
        EXPECT_EQ(e.exception_class(), ExcClass::RuntimeError);
        EXPECT_EQ(e.display(), "sign: Signing failed: token expired");
    }
    EXPECT_EQ(count("trace_events"), 0);

    // A scrubber that rewrites data: the hash is of the original, the
    // signature of the scrubbed data, and the count is reported.
    scrub::TextScrubber redact([](const std::string& doc) {
        Value v = json::parse(doc);
        auto& comps = v.as_object().find("events")->as_array()[0].as_object().find("trace")->as_object().find("components")->as_array();
        comps[1].as_object().find("data")->as_object().set("secret", Value("[x]"));
        return std::make_pair(json::to_compact(v), std::uint64_t{1});
    });
    EXPECT_EQ(ingest(body, redact), (BatchSummary{1, 2, 0, 0, 1, 1}));
    auto rows = traces::fetch_trace_events_page(backend_, 0, 10, std::nullopt);
    EXPECT_EQ(rows[1].second.original_content_hash, content_hash(json::parse(R"({"attempt_index":0})")));
    EXPECT_EQ(rows[1].second.payload["secret"].as_string(), "[x]");
    EXPECT_TRUE(p256_verify(signer_->public_key(), verify::canonical_bytes(rows[1].second.payload),
                            base64_decode(*rows[1].second.scrub_signature).value()));
}

// 24 traces of 4 components give 96 rows.
TEST_P(PipelineTest, LargeBatchesKeepOrderAcrossWorkers) {
    // Enough traces and components for the checks, hashes and signatures to
    // be split across threads.
    std::vector<Value> traces;
    for (int t = 0; t < 24; ++t)
        traces.push_back(make_trace({"t-" + std::to_string(t), "2.7.0",
                                     {R"({"attempt_index":0,"t":)" + std::to_string(t) + "}", R"({"attempt_index":1})",
                                      R"({"attempt_index":2,"x":"y"})", R"({"attempt_index":3})"}}));
    // A bad signature at trace 17 wins over an unknown key at trace 20 and a
    // bad signature at trace 22: the first failure in batch order decides.
    auto broken = traces;
    // Three failures in one batch: tampered data at trace 17, an unknown key at 20, and a bad
    // signature at 22. Restoring 17 leaves 20 as the first failure, so its token must win over
    // 22's.
    broken[17].as_object().find("components")->as_array()[0].as_object().find("data")->as_object().set("t", Value(0));
    broken[20] = make_trace({"t-u", "2.7.0", {"{}"}, "nobody"});
    broken[22].as_object().set("signature", Value("AAAA"));
    EXPECT_EQ(rejection(batch(broken)), "verify_signature_mismatch");
    broken[17] = traces[17];
    EXPECT_EQ(rejection(batch(broken)), "verify_unknown_key");

    EXPECT_EQ(ingest(batch(traces)), (BatchSummary{24, 96, 0, 0, 0, 24}));
    auto rows = traces::fetch_trace_events_page(backend_, 0, 1000, std::nullopt);
    ASSERT_EQ(rows.size(), 96u);
    const auto pub = signer_->public_key();
    // With the null scrubber the payload is the original data, so each row's hash must equal the
    // hash of its own payload.
    for (const auto& [id, r] : rows) {
        EXPECT_EQ(r.original_content_hash, content_hash(r.payload));
        EXPECT_TRUE(p256_verify(pub, verify::canonical_bytes(r.payload), base64_decode(*r.scrub_signature).value()));
    }
}

TEST_P(PipelineTest, FailuresAcrossTheBatchKeepTheOrderOfTheSteps) {
    // 40 traces of 4 components: rows of the first traces are written while
    // the last ones are still being signed and built. Whatever fails, the
    // batch reports what signing every component, then building every row,
    // then writing them would have met first, and stores nothing.
    const bool pg = store::is_postgres(backend_);
    // Builds 40 traces of 4 components (160 rows). odd replaces the first component's data of the
    // listed traces; any other trace's first component records its own index.
    auto traces_with = [](std::map<int, std::string> odd) {
        std::vector<Value> traces;
        for (int t = 0; t < 40; ++t) {
            const std::string first = odd.count(t) ? odd[t] : R"({"attempt_index":0,"t":)" + std::to_string(t) + "}";
            traces.push_back(make_trace({"t-" + std::to_string(t), "2.7.0",
                                         {first, R"({"attempt_index":1})", R"({"attempt_index":2})", "{}"}}));
        }
        return batch(traces);
    };
    // 1025 and 1030 both exceed the maximum of 1024, making that component's row unbuildable.
    const std::string late_row = R"({"attempt_index":1025})", early_row = R"({"attempt_index":1030})";
    const std::string no_sign = R"({"attempt_index":0,"x":"no_sign"})";
    // Wrapping the fixture signer keeps every allowed signature verifiable under signer_'s key.
    PickySigner picky(*signer_);
    auto outcome = [&](const std::string& body) -> std::string {
        try {
            receive_and_persist(backend_, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                null_, picky, "deploy-key");
        } catch (const ingest::IngestError& e) {
            return e.display();
        }
        return "accepted";
    };
    const std::string late_text = "schema: attempt_index out of range: got 1025, max 1024";
    const std::string early_text = "schema: attempt_index out of range: got 1030, max 1024";
    const std::string sign_text = "sign: Signing failed: refused";
    // The late row alone is reported; with an earlier row at trace 5 as well, trace 5's error
    // wins.
    EXPECT_EQ(outcome(traces_with({{39, late_row}})), late_text);
    EXPECT_EQ(outcome(traces_with({{5, early_row}, {39, late_row}})), early_text);
    // The signing failure at trace 38 wins over an unbuildable row at trace 2, because signing
    // every component comes before building any row.
    EXPECT_EQ(outcome(traces_with({{2, early_row}, {38, no_sign}})), sign_text);
    EXPECT_EQ(outcome(traces_with({{38, no_sign}})), sign_text);
    EXPECT_EQ(count("trace_events"), 0);

    // The write of the first trace's rows fails: a row that cannot be built
    // later in the batch still decides the error.
    exec(pg ? "CREATE FUNCTION rozerivir.review_refuse() RETURNS trigger LANGUAGE plpgsql AS "
              "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
              "CREATE TRIGGER review_refuse BEFORE INSERT ON rozerivir.trace_events "
              "FOR EACH ROW WHEN (NEW.trace_id = 't-0') EXECUTE FUNCTION rozerivir.review_refuse()"
            : "CREATE TRIGGER review_refuse BEFORE INSERT ON trace_events WHEN NEW.trace_id = 't-0' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(outcome(traces_with({{39, late_row}})), late_text);
    EXPECT_EQ(rejection(traces_with({})), "store_backend");
    EXPECT_EQ(count("trace_events"), 0);
    exec(pg ? "DROP TRIGGER review_refuse ON rozerivir.trace_events" : "DROP TRIGGER review_refuse");
    // Once the trigger is dropped the same batch stores all 160 rows as new, so none of the failed
    // attempts left rows behind.
    EXPECT_EQ(ingest(traces_with({})), (BatchSummary{40, 160, 0, 0, 0, 40}));
}

// One trace: a models_used component plus an llm_call, so 2 rows and 1 model call.
TEST_P(PipelineTest, FailuresOfTheModelCallsAndOfTheFeatureUpdate) {
    const bool pg = store::is_postgres(backend_);
    const std::string body =
        batch({make_trace({"t-m", "2.7.0", {R"({"attempt_index":0,"models_used":["m"]})", kLlmData}, "agent-key", true})});

    // A failing model-call insert fails the call with nothing of the batch
    // stored (the calls are written in the transaction of their events); a
    // resend then stores it all.
    exec(pg ? "ALTER TABLE rozerivir.trace_llm_calls ADD CONSTRAINT review_block CHECK (false) NOT VALID"
            : "CREATE TRIGGER review_block BEFORE INSERT ON trace_llm_calls BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    EXPECT_EQ(rejection(body), "store_backend");
    EXPECT_EQ(count("trace_events"), 0);
    EXPECT_EQ(count("trace_llm_calls"), 0);
    exec(pg ? "ALTER TABLE rozerivir.trace_llm_calls DROP CONSTRAINT review_block" : "DROP TRIGGER review_block");
    // After the block is removed the resend stores both rows and the model call.
    EXPECT_EQ(ingest(body), (BatchSummary{1, 2, 0, 1, 0, 1}));

    // A failing feature update is only logged: the call still succeeds with
    // its full summary. (The stored features are cleared first, so the
    // resend has features to write.)
    exec(std::string("UPDATE ") + (pg ? "rozerivir." : "") + "trace_events SET extracted_features = NULL");
    // Only updates of extracted_features abort, so the replay's conflicting inserts still go
    // through and just the feature update fails.
    exec(pg ? "CREATE FUNCTION rozerivir.review_nofeat() RETURNS trigger LANGUAGE plpgsql AS "
              "$$BEGIN RAISE EXCEPTION 'no features'; END$$; "
              "CREATE TRIGGER review_nofeat BEFORE UPDATE OF extracted_features ON rozerivir.trace_events "
              "FOR EACH ROW EXECUTE FUNCTION rozerivir.review_nofeat()"
            : "CREATE TRIGGER review_nofeat BEFORE UPDATE OF extracted_features ON trace_events "
              "BEGIN SELECT RAISE(ABORT, 'no features'); END");
    events::CaptureSink sink;
    EXPECT_EQ(ingest(body), (BatchSummary{1, 0, 2, 0, 0, 1}));
    EXPECT_EQ(count("trace_llm_calls"), 1);
    // The warning reports one failed update, and its error text carries the
    // "update_features_batch: " prefix.
    auto warn = sink.find("pipeline extract UPDATE failed; rows landed with extracted_features=NULL");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("count"), "1");
    EXPECT_NE(warn->field("error")->find("update_features_batch: "), std::string::npos) << *warn->field("error");
}

// Traces with no components still count as traces: two traces, zero rows of any kind.
TEST_P(PipelineTest, EmptyTracesSucceedWithZeroRows) {
    EXPECT_EQ(ingest(batch({make_trace({"t-e", "2.7.0", {}}), make_trace({"t-f", "2.7.legacy", {}})})),
              (BatchSummary{2, 0, 0, 0, 0, 2}));
}

// Names the instances "Sqlite" and "Postgres"; the Postgres instance relies on ORVAN_REQUIRE_PG in
// SetUp for whether it runs.
INSTANTIATE_TEST_SUITE_P(Backends, PipelineTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });
