// A fresh PostgreSQL database per test, created from ORVAN_TEST_PG_DSN (a
// superuser connection string on a throwaway cluster) and dropped again.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace orvan::store::testing {

// Returns null when ORVAN_TEST_PG_DSN is unset; FreshPgDatabase and ORVAN_REQUIRE_PG both treat
// that null as "no PostgreSQL available".
inline const char* admin_dsn() { return std::getenv("ORVAN_TEST_PG_DSN"); }

// Runs one statement on the admin database; returns the error text or "".
inline std::string admin_exec(const std::string& sql, const std::string& dsn) {
    // Each call opens its own connection and PQfinish runs on both paths, so no connection
    // outlives the statement; a failed connect returns the connection's error text.
    PGconn* c = PQconnectdb(dsn.c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
        err = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        // A statement that returns rows also counts as success, so a SELECT gives "" like a CREATE
        // or DROP does.
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            err = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return err;
}

// Replaces the database part of a URL.
inline std::string with_database(const std::string& dsn, const std::string& db) {
    const auto scheme = dsn.find("://");
    const auto slash = dsn.find('/', scheme + 3);
    const auto query = dsn.find('?', scheme + 3);
    std::string base = dsn.substr(0, slash == std::string::npos ? query : slash);
    std::string rest = query == std::string::npos ? "" : dsn.substr(query);
    return base + "/" + db + rest;
}

class FreshPgDatabase {
public:
    FreshPgDatabase() {
        // One counter shared by every instance in the process; together with the pid it keeps
        // names apart across parallel test processes and within one.
        static std::atomic<int> counter{0};
        // Without a DSN name_ and dsn_ stay empty, so the destructor drops nothing.
        if (!admin_dsn()) return;
        name_ = "orvan_store_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        const std::string err = admin_exec("CREATE DATABASE " + name_, admin_dsn());
        // ADD_FAILURE is non-fatal, so construction goes on and dsn_ is still set; the test then
        // fails again when it connects.
        if (!err.empty()) ADD_FAILURE() << err;
        dsn_ = with_database(admin_dsn(), name_);
    }
    ~FreshPgDatabase() {
        // The drop's error text is ignored. FORCE ends sessions still connected, such as pooled
        // connections of a store that outlives this object.
        if (!name_.empty()) admin_exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", admin_dsn());
    }
    const std::string& dsn() const { return dsn_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string dsn_;
};

}  // namespace orvan::store::testing

// The do/while(0) wrapper makes the macro one statement. GTEST_SKIP returns from the enclosing
// function, so this must be used in the test body itself.
#define ORVAN_REQUIRE_PG()                                                         \
    do {                                                                           \
        if (!::orvan::store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set"; \
    } while (0)
