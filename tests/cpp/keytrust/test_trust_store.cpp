// Trust grant, revoke, lookup and listing against a migrated store, on
// both backends.
#include <gtest/gtest.h>

#include <thread>

#include "backend_fixture.hpp"
#include "store/keytrust/trust.hpp"

using namespace orvan;
using namespace orvan::keytrust;

namespace {

// Builds a direct grant with only key, granter and optional expiry set, so trust type and
// relationship keep the TrustGrant defaults, which a lookup reports as "temporary" and "direct".
TrustGrant direct(std::string key, std::string by = "granter", std::optional<Instant> expires = std::nullopt) {
    TrustGrant g;
    g.key = std::move(key);
    g.trusted_by = std::move(by);
    g.expires_at = expires;
    return g;
}

// Builds on direct(), so a registry grant also carries the "granter" granter and no expiry; the
// domains are stored in the order given, as GrantThenLookup checks with {"b", "a"}.
TrustGrant registry(std::string key, std::vector<std::string> domains, TrustType type = TrustType::Partnered) {
    TrustGrant g = direct(std::move(key));
    g.trust_type = type;
    g.trust_relationship = TrustRelationship::Registry;
    g.trust_domains = std::move(domains);
    return g;
}

template <class F>
std::pair<std::string, std::string> federation_failure(F&& fn) {
    // Runs fn and returns the token and detail of the FederationError it throws. If fn returns
    // normally the pair is two empty strings, so a comparison against an expected failure fails.
    // Other exception types are not caught here.
    try {
        fn();
    } catch (const FederationError& e) {
        return {std::string(e.token()), e.detail()};
    }
    return {};
}

// Keys of a listing, in order.
std::vector<std::string> keys_of(const std::string& list_json) {
    std::vector<std::string> out;
    // The listing is a JSON array of row objects, and each row's "key" field is collected in
    // listing order.
    const json::Value list = json::parse(list_json);
    for (const auto& row : list.as_array()) out.push_back(row.find("key")->as_string());
    return out;
}

TrustFilter filter(bool include_expired = false) {
    // Only include_expired is set; domain, type and relationship stay unset, so nothing else is
    // narrowed.
    TrustFilter f;
    f.include_expired = include_expired;
    return f;
}

// Parameterised over the backends; the base supplies backend(), pg(), insert_key, exec, scalar,
// count, keys_table and time_expr.
class TrustStore : public orvan::testing::BackendTest {};

}  // namespace

TEST_P(TrustStore, GrantThenLookup) {
    insert_key("k1");
    insert_key("k2");
    // A key row with no grant looks the same as an unknown key: both give nullopt.
    EXPECT_EQ(lookup_trust(backend(), "k1"), std::nullopt) << "never granted";
    EXPECT_EQ(lookup_trust(backend(), "nope"), std::nullopt);

    // Taken before the grant so the stored trusted_at can be bounded from below.
    const Instant before = Instant::now();
    grant_trust(backend(), direct("k1"));
    grant_trust(backend(), registry("k2", {"b", "a"}));

    auto k1 = json::parse(*lookup_trust(backend(), "k1"));
    // Five fields: key, trust_type, trust_relationship, trusted_by and trusted_at. A direct grant
    // with no expiry has neither trust_domains nor expires_at.
    EXPECT_EQ(k1.as_object().size(), 5u);
    EXPECT_EQ(k1.find("trusted_by")->as_string(), "granter");
    const Instant at = *parse_rfc3339(k1.find("trusted_at")->as_string()).to_optional();
    // One second of slack absorbs truncation to whole seconds and any small lag between the test
    // clock and the time the store writes.
    EXPECT_GE(at.unix_seconds(), before.unix_seconds() - 1);

    const std::string k2 = *lookup_trust(backend(), "k2");
    // Checks the JSON field order and that the domains keep the caller's order rather than being
    // sorted.
    EXPECT_NE(k2.find(R"("trust_type":"partnered","trust_relationship":"registry","trust_domains":["b","a"])"),
              std::string::npos)
        << k2;
    // Only SQLite's stored form is checked: the domains sit in the column as JSON array text.
    if (!pg()) EXPECT_EQ(scalar("SELECT trust_domains FROM federation_keys WHERE key_id = 'k2'"), R"(["b","a"])");
    // A direct grant leaves trust_domains NULL, which scalar reports as nullopt.
    EXPECT_EQ(scalar("SELECT trust_domains FROM " + keys_table() + " WHERE key_id = 'k1'"), std::nullopt);
}

TEST_P(TrustStore, GrantFailures) {
    insert_key("k1");
    // Granting to a key with no directory row is an invalid argument, and the detail tells the
    // caller to register the key first.
    EXPECT_EQ(federation_failure([&] { grant_trust(backend(), direct("ghost")); }),
              std::make_pair(std::string("federation_invalid_argument"),
                             std::string("federation_keys row ghost does not exist \u2014 call put_public_key first")));
    // The failed grant did not create a row for the missing key.
    EXPECT_EQ(count(keys_table(), "key_id = 'ghost'"), 0);
    // A key may not trust itself, so a granter equal to the key is refused.
    EXPECT_EQ(federation_failure([&] { grant_trust(backend(), direct("k1", "k1")); }).second,
              "grant.trusted_by must differ from grant.key (no self-trust); got k1");
    // A registry grant needs at least one domain.
    EXPECT_EQ(federation_failure([&] { grant_trust(backend(), registry("k1", {})); }).first,
              "federation_invalid_argument");
    // None of the three refused grants wrote a granter, including to k1's existing row.
    EXPECT_EQ(count(keys_table(), "trusted_by IS NOT NULL"), 0);
}

TEST_P(TrustStore, RegrantReplacesEverything) {
    insert_key("k1");
    grant_trust(backend(), registry("k1", {"d"}, TrustType::Anonymous));
    // Any revoker is accepted, not only the granter; the row stays and gains an expires_at.
    revoke_trust(backend(), "k1", "anyone");
    const std::string revoked = *lookup_trust(backend(), "k1");
    ASSERT_NE(revoked.find("expires_at"), std::string::npos);
    // The pause makes the regrant's trusted_at strictly later than the revoked one, which the
    // string comparison below relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Regranting overwrites every trust field of the row, not only those the new grant sets.
    grant_trust(backend(), direct("k1", "other"));
    auto row = json::parse(*lookup_trust(backend(), "k1"));
    EXPECT_EQ(row.find("trust_type")->as_string(), "temporary");
    EXPECT_EQ(row.find("trust_relationship")->as_string(), "direct");
    EXPECT_EQ(row.find("trusted_by")->as_string(), "other");
    EXPECT_EQ(row.find("trust_domains"), nullptr);
    EXPECT_EQ(row.find("expires_at"), nullptr) << "a grant without expiry clears a revocation";
    // Both times have the same RFC 3339 form, so comparing them as strings orders them by time.
    EXPECT_GT(row.find("trusted_at")->as_string(), json::parse(revoked).find("trusted_at")->as_string());
    // With the revocation cleared, the default unexpired-only listing shows the key again.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), filter())), std::vector<std::string>{"k1"});
}

TEST_P(TrustStore, RevokeSemantics) {
    insert_key("live");
    insert_key("future");
    insert_key("ungranted");
    grant_trust(backend(), direct("live"));
    // Expires 86400 seconds (one day) from now, so revocation has to pull the expiry back.
    grant_trust(backend(), direct("future", "g", Instant::now().plus_seconds(86400)));

    // An empty key and an empty revoker are both refused, and the lookup below shows that live's
    // grant still has no expiry.
    EXPECT_EQ(federation_failure([&] { revoke_trust(backend(), "", "x"); }).second, "key must be non-empty");
    EXPECT_EQ(federation_failure([&] { revoke_trust(backend(), "live", ""); }).second,
              "revoked_by must be non-empty");
    EXPECT_EQ(lookup_trust(backend(), "live")->find("expires_at"), std::string::npos);

    const Instant before = Instant::now();
    // The revoker differs from the granter and is still accepted.
    revoke_trust(backend(), "live", "not-the-granter");
    revoke_trust(backend(), "future", "x");
    // Revoking a key that has a row but no grant, and a key with no row at all, both return
    // without error.
    revoke_trust(backend(), "ungranted", "x");
    revoke_trust(backend(), "nope", "x");
    // Revoking an ungranted key does not create a grant.
    EXPECT_EQ(lookup_trust(backend(), "ungranted"), std::nullopt);

    // For both keys, revocation keeps the original granter and sets expires_at between the start
    // of the revocations and now. For future, this replaces its later expiry.
    for (const char* key : {"live", "future"}) {
        auto row = json::parse(*lookup_trust(backend(), key));
        EXPECT_EQ(row.find("trusted_by")->as_string(), std::string(key) == "live" ? "granter" : "g");
        const Instant exp = *parse_rfc3339(row.find("expires_at")->as_string()).to_optional();
        EXPECT_LE(exp.unix_seconds(), Instant::now().unix_seconds()) << key;
        EXPECT_GE(exp.unix_seconds(), before.unix_seconds() - 1) << key;
    }
    const std::string first = *lookup_trust(backend(), "live");
    // If a second revoke rewrote an already lapsed grant, the pause would show up as a later
    // expires_at.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    revoke_trust(backend(), "live", "x");
    EXPECT_EQ(*lookup_trust(backend(), "live"), first) << "revoking a lapsed grant changes nothing";
    // Revoked grants count as expired, so the default listing is the empty array text.
    EXPECT_EQ(list_trusted_keys(backend(), filter()), "[]");
}

TEST_P(TrustStore, ListingFiltersAndOrder) {
    // "f" gets a row but no grant and must not appear in any listing.
    for (const char* k : {"a", "b", "c", "d", "e", "f"}) insert_key(k);
    grant_trust(backend(), direct("a"));
    grant_trust(backend(), registry("b", {"eu", "us"}));
    grant_trust(backend(), registry("c", {"EU", "eu-west"}, TrustType::Temporary));
    // The expiry is ten seconds in the past, so d shows up only when expired grants are included.
    grant_trust(backend(), direct("d", "g", Instant::now().plus_seconds(-10)));
    grant_trust(backend(), registry("e", {"eu"}, TrustType::Anonymous));
    // Equal grant times come out by descending key id; "f" stays ungranted.
    exec("UPDATE " + keys_table() + " SET trusted_at = " + time_expr(-100) + " WHERE key_id IN ('a', 'b')");
    // After these updates, a and b sit at 100 seconds ago, c and e at 50 seconds ago, and d keeps
    // its grant time, the newest.
    exec("UPDATE " + keys_table() + " SET trusted_at = " + time_expr(-50) + " WHERE key_id IN ('c', 'e')");

    // Newest trusted_at comes first and ties go by descending key: e, c at 50 seconds ago, then b,
    // a at 100 seconds ago. d is left out as expired.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), filter())), (std::vector<std::string>{"e", "c", "b", "a"}));
    // With expired grants included, d leads because its trusted_at is the most recent.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), filter(true))), (std::vector<std::string>{"d", "e", "c", "b", "a"}));

    TrustFilter f = filter();
    f.domain = "eu";
    // The domain must equal a whole list element, case-sensitively: b and e list "eu", while c's
    // "EU" and "eu-west" do not match.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), f)), (std::vector<std::string>{"e", "b"}));
    f.trust_type = TrustType::Partnered;
    // Filters combine: of b and e, only b is partnered.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), f)), std::vector<std::string>{"b"});
    f.trust_type = std::nullopt;
    f.trust_relationship = TrustRelationship::Direct;
    // Direct grants carry no domains, so the domain filter combined with the direct relationship
    // matches nothing.
    EXPECT_EQ(list_trusted_keys(backend(), f), "[]");

    TrustFilter reg = filter(true);
    reg.trust_relationship = TrustRelationship::Registry;
    reg.trust_type = TrustType::Temporary;
    // Registry plus temporary picks only c; d is included as expired but is direct, so it fails
    // the relationship filter.
    EXPECT_EQ(keys_of(list_trusted_keys(backend(), reg)), std::vector<std::string>{"c"});
}

// Runs every TrustStore test once per backend.
ORVAN_BOTH_BACKENDS(TrustStore);

// SQLite keeps the trust columns as text without constraints; the reader
// decides what odd texts mean.
TEST(TrustSqliteRows, TolerantDecoding) {
    // A bare in-memory SQLite store, used without the fixture so rows can be written that the
    // grant path never produces.
    auto store = store::open_sqlite_store("sqlite::memory:", true);
    auto exec = [&](const std::string& sql) { store->lock().exec(sql); };
    // Each row gets a granter and an offset trusted_at with milliseconds, and scrub_key_id names
    // the row's own key, so no other key row is needed.
    for (const char* k : {"empty", "brackets", "badtime", "badtype", "baddomains"})
        exec(std::string("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                         "identity_ref, valid_from, registration_envelope, original_content_hash, "
                         "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, trusted_by, "
                         "trusted_at) VALUES ('") +
             k + "', 'A', 'hybrid', 'agent', 'a', 'x', '{}', X'00', 's', '" + k +
             "', 'x', 'h', 'g', '2025-03-01T12:00:00.250+00:00')");
    exec("UPDATE federation_keys SET trust_domains = '' WHERE key_id = 'empty'");
    exec("UPDATE federation_keys SET trust_domains = '[]' WHERE key_id = 'brackets'");
    exec("UPDATE federation_keys SET trusted_at = 'yesterday-ish' WHERE key_id = 'badtime'");
    exec("UPDATE federation_keys SET trust_type = 'bogus' WHERE key_id = 'badtype'");
    exec("UPDATE federation_keys SET trust_domains = '[1]' WHERE key_id = 'baddomains'");

    // An empty domains text reads as no domains, so the field is absent. The +00:00 time comes
    // back in Z form with its milliseconds kept.
    EXPECT_EQ(*sqlite_federation_lookup_trust(*store, "empty"),
              R"({"key":"empty","trust_type":"temporary","trust_relationship":"direct","trusted_by":"g",)"
              R"("trusted_at":"2025-03-01T12:00:00.250Z"})");
    // "[]" reads as a present but empty domain list, unlike the empty text.
    EXPECT_NE(sqlite_federation_lookup_trust(*store, "brackets")->find(R"("trust_domains":[])"), std::string::npos);
    // A stored time that does not read is the row's fault, never the current time.
    auto bad = federation_failure([&] { sqlite_federation_lookup_trust(*store, "badtime"); });
    // The unreadable time surfaces as a backend failure that carries the raw text.
    EXPECT_EQ(bad.first, "federation_backend");
    EXPECT_NE(bad.second.find("datetime parse: input contains invalid characters (raw=yesterday-ish)"),
              std::string::npos)
        << bad.second;

    auto failure = federation_failure([&] { sqlite_federation_lookup_trust(*store, "badtype"); });
    EXPECT_EQ(failure.first, "federation_backend");
    // Index 1 counts from zero in the lookup's column order, with key at 0, the same order as the
    // JSON fields.
    EXPECT_EQ(failure.second, "lookup_trust: Conversion error from type Text at index: 1, unknown trust_type: bogus");
    failure = federation_failure([&] { sqlite_federation_list_trusted_keys(*store, filter(true)); });
    // Only the prefix is fixed: the listing reads several bad rows, and whichever fails first sets
    // the index.
    EXPECT_EQ(failure.second.rfind("list_trusted_keys: Conversion error from type Text at index: ", 0), 0u)
        << failure.second;
    // A domain list holding a number fails at index 3, the trust_domains column.
    EXPECT_NE(federation_failure([&] { sqlite_federation_lookup_trust(*store, "baddomains"); })
                  .second.find("at index: 3"),
              std::string::npos);
}
