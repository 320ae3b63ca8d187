// Agent public-key registration on both backends.
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "store/keytrust/registry.hpp"

using namespace orvan;
using namespace orvan::keytrust;

namespace {

// Puts the registration table under the rozerivir schema on PostgreSQL and uses the bare name on
// SQLite. column() casts to text so both backends compare as strings and NULL comes back as
// nullopt. The key is pasted into the SQL, so test keys must not contain quotes.
class Registry : public orvan::testing::BackendTest {
protected:
    std::string accord() const { return table("rozerivir", "accord_public_keys"); }
    std::optional<std::string> column(const std::string& key, const std::string& col) const {
        return scalar("SELECT CAST(" + col + " AS TEXT) FROM " + accord() + " WHERE key_id = '" + key + "'");
    }
    // Returns the backend function's count of inserted rows, so a duplicate key shows up as 0.
    int insert(const PublicKeyRegistration& reg) const {
        return pg() ? pg_register_public_key(pg_store(), reg) : sqlite_register_public_key(sqlite_store(), reg);
    }
};

// Sets only key, public key and algorithm; every optional column stays unset.
PublicKeyRegistration reg(std::string key_id, std::string pub, std::string algorithm = "Ed25519") {
    PublicKeyRegistration r;
    r.key_id = std::move(key_id);
    r.public_key_base64 = std::move(pub);
    r.algorithm = std::move(algorithm);
    return r;
}

}  // namespace

// Registration keeps the first row for a key_id. The public key text is stored without being
// checked. A second insert of the same key returns 0 and changes nothing, not even description or
// algorithm. An empty algorithm is stored as an empty string, not NULL.
TEST_P(Registry, InsertOnceAndKeepFirst) {
    PublicKeyRegistration first = reg("agent-key", "not base64 at all");
    EXPECT_EQ(insert(first), 1);
    EXPECT_TRUE(column("agent-key", "created_at"));
    for (const char* col : {"description", "expires_at", "added_by", "revoked_at", "revoked_reason"})
        EXPECT_EQ(column("agent-key", col), std::nullopt) << col;
    EXPECT_EQ(column("agent-key", "public_key_base64"), "not base64 at all");

    PublicKeyRegistration second = reg("agent-key", "AAAA", "");
    second.description = "rotated";
    EXPECT_EQ(insert(second), 0);
    // The dispatcher does not throw on a duplicate; the checks below show the row is unchanged.
    register_public_key(backend(), second);  // the dispatcher succeeds alike
    EXPECT_EQ(column("agent-key", "public_key_base64"), "not base64 at all");
    EXPECT_EQ(column("agent-key", "algorithm"), "Ed25519");
    EXPECT_EQ(column("agent-key", "description"), std::nullopt);

    register_public_key(backend(), second = reg("empty-alg", "k", ""));
    EXPECT_EQ(column("empty-alg", "algorithm"), "");
    EXPECT_EQ(count(accord()), 2);
}

// A +02:00 expiry is stored two hours earlier in UTC, keeping milliseconds. PostgreSQL is read
// through to_char at UTC, so the expected text does not depend on session settings.
TEST_P(Registry, OptionalColumnsAndExpiry) {
    PublicKeyRegistration r = reg("k", "AAAA");
    r.description = "desc";
    r.added_by = "ops";
    r.expires_at = parse_rfc3339_relaxed("2030-01-01T02:00:00.250+02:00").value();
    register_public_key(backend(), r);
    EXPECT_EQ(column("k", "description"), "desc");
    EXPECT_EQ(column("k", "added_by"), "ops");
    if (pg())
        EXPECT_EQ(scalar("SELECT to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') FROM " +
                         accord()),
                  "2030-01-01 00:00:00.250");
    else
        EXPECT_EQ(column("k", "expires_at"), "2030-01-01T00:00:00.250+00:00");

    // On SQLite, an expiry with a zero fraction is written without any fractional part.
    if (!pg()) {
        PublicKeyRegistration m = reg("midnight", "AAAA");
        m.expires_at = parse_rfc3339_relaxed("2030-01-01T00:00:00Z").value();
        register_public_key(backend(), m);
        EXPECT_EQ(column("midnight", "expires_at"), "2030-01-01T00:00:00+00:00");
    }
}

ORVAN_BOTH_BACKENDS(Registry);

// Failures surface as RegistryError whose text joins a stage prefix to the underlying detail:
// "register: " for a SQLite statement error and "pool: " for a pool that cannot connect.
TEST(RegistryFailures, DetailTextsInMessage) {
    auto store = store::open_sqlite_store("sqlite::memory:", true);
    store->lock().exec("DROP TABLE accord_public_keys");
    try {
        sqlite_register_public_key(*store, reg("k", "A"));
        FAIL() << "expected a failure";
    } catch (const RegistryError& e) {
        EXPECT_STREQ(e.what(), "register: no such table: accord_public_keys");
    }

    // A pool that cannot connect.
    auto pg = std::make_shared<store::PgStore>();
    // Port 1 on loopback is used so that connecting fails.
    pg->pool = store::PgPool::create(store::parse_pg_dsn("postgresql://nobody@127.0.0.1:1/none"), 1);
    try {
        pg_register_public_key(*pg, reg("k", "A"));
        FAIL() << "expected a failure";
    } catch (const RegistryError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("pool: ", 0), 0u) << e.what();
    }
}
