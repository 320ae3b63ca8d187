/*
 * Tests the error families: each family's token, display text and exception class, and a separate
 * style B table that maps a token to a class. It also covers schema errors carried inside store
 * errors, the quoting of literals, and the exception plans that turn an error into a class, an
 * argument and logged events. The Row table drives the family test, and most rows build their
 * error through a factory with detail "d" so display texts are predictable. The plan tests then
 * show which families raise their token with one event, which raise their display text with none,
 * and how federation wrappers nest the errors they carry.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace orvan;

namespace {

struct Row {
    // Called once per row in the test, giving a fresh error of the family's concrete type behind a
    // DomainError pointer.
    std::function<std::unique_ptr<DomainError>()> make;  // built with detail "d"
    std::string token;
    std::string display;
    ExcClass own;      // class under the family's own mapping
    // Looked up from the token text alone through classify_domain_token, independent of the error
    // object.
    ExcClass style_b;  // class under the style B list
};

// Turns a family's static factory that takes a detail string into a Row maker. E is deduced from
// the factory's return type, so one helper serves every family.
template <class E>
std::function<std::unique_ptr<DomainError>()> mk(E (*fn)(std::string)) {
    // Each call of the maker runs the factory again with detail "d".
    return [fn] { return std::make_unique<E>(fn("d")); };
}

using C = ExcClass;

std::vector<Row> rows() {
    // The own and style B classes differ for the read, audit, outbound, derived, federation and
    // store families: their own mapping yields ValueError or RuntimeError, while style B gives
    // Permanent, Conflict, NotFound or Transient. The other families agree under both. Display
    // texts repeat across families, such as "invalid argument: d", so only the token tells them
    // apart. The rate_limited and attributes_too_large rows take numbers instead of a detail, so
    // their displays are built from those numbers.
    return {
        // read
        {mk(&ReadError::invalid_argument), "read_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
        {mk(&ReadError::invalid_cursor), "read_invalid_cursor", "invalid cursor: d", C::ValueError, C::Permanent},
        {mk(&ReadError::backend), "read_backend", "backend: d", C::RuntimeError, C::Permanent},
        {mk(&ReadError::not_implemented), "read_not_implemented", "not implemented: d", C::RuntimeError, C::Permanent},
        // audit
        {mk(&AuditError::invalid_argument), "audit_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
        {mk(&AuditError::chain_integrity), "audit_chain_integrity", "chain integrity: d", C::ValueError, C::Permanent},
        {mk(&AuditError::signature), "audit_signature", "signature: d", C::ValueError, C::Permanent},
        {mk(&AuditError::conflict), "audit_conflict", "conflict: d", C::ValueError, C::Conflict},
        {mk(&AuditError::not_found), "audit_not_found", "not found: d", C::ValueError, C::NotFound},
        {mk(&AuditError::backend), "audit_backend", "backend: d", C::RuntimeError, C::Transient},
        {mk(&AuditError::not_implemented), "audit_not_implemented", "not implemented: d", C::RuntimeError, C::Permanent},
        {mk(&AuditError::internal), "audit_internal", "internal: d", C::RuntimeError, C::Permanent},
        {mk(&AuditError::merkle), "audit_merkle", "merkle: d", C::RuntimeError, C::Permanent},
        {mk(&AuditError::trust_grant), "audit_trust_grant", "trust_grant: d", C::RuntimeError, C::Permanent},
        // outbound
        {mk(&OutboundError::invalid_argument), "outbound_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
        {mk(&OutboundError::not_found), "outbound_not_found", "queue_id not found: d", C::ValueError, C::Permanent},
        {mk(&OutboundError::invalid_transition), "outbound_invalid_transition", "invalid state transition: d", C::ValueError, C::Permanent},
        {mk(&OutboundError::backend), "outbound_backend", "backend: d", C::RuntimeError, C::Permanent},
        // derived
        {mk(&DerivedError::invalid_argument), "derived_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
        {mk(&DerivedError::conflict), "derived_conflict", "conflicts with existing row: d", C::ValueError, C::Permanent},
        {mk(&DerivedError::calibration_version_not_found), "derived_calibration_version_not_found", "calibration version not found: d", C::ValueError, C::Permanent},
        {mk(&DerivedError::backend), "derived_backend", "backend: d", C::RuntimeError, C::Permanent},
        {mk(&DerivedError::not_implemented), "derived_not_implemented", "not implemented: d", C::RuntimeError, C::Permanent},
        // federation
        {mk(&FederationError::invalid_argument), "federation_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
        {mk(&FederationError::signature_invalid), "federation_signature_invalid", "scrub-signature verification failed: d", C::ValueError, C::Permanent},
        {[] { return std::make_unique<FederationError>(FederationError::rate_limited(30)); }, "federation_rate_limited", "rate limited: retry after 30s", C::RuntimeError, C::Permanent},
        {mk(&FederationError::conflict), "federation_conflict", "conflicts with existing row: d", C::ValueError, C::Permanent},
        {mk(&FederationError::backend), "federation_backend", "backend: d", C::RuntimeError, C::Permanent},
        // secrets
        {mk(&SecretsError::invalid_argument), "secrets_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&SecretsError::not_authorized), "secrets_not_authorized", "not authorized: d", C::Permanent, C::Permanent},
        {mk(&SecretsError::not_found), "secrets_not_found", "not found: d", C::NotFound, C::NotFound},
        {mk(&SecretsError::crypto), "secrets_crypto", "crypto: d", C::Permanent, C::Permanent},
        {mk(&SecretsError::backend), "secrets_backend", "backend: d", C::Transient, C::Transient},
        {mk(&SecretsError::hardware_key_unavailable), "secrets_hw_unavailable", "hardware key path unavailable: d", C::Permanent, C::Permanent},
        {mk(&SecretsError::rotation_conflict), "secrets_rotation_conflict", "rotation conflict: d", C::Permanent, C::Permanent},
        {mk(&SecretsError::internal), "secrets_internal", "internal: d", C::Permanent, C::Permanent},
        // maintenance (backend first)
        {mk(&MaintenanceError::backend), "maintenance_backend", "backend: d", C::Transient, C::Transient},
        {mk(&MaintenanceError::invalid_argument), "maintenance_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&MaintenanceError::internal), "maintenance_internal", "internal: d", C::Permanent, C::Permanent},
        // incidents
        {mk(&IncidentError::invalid_argument), "incident_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&IncidentError::invalid_transition), "incident_invalid_transition", "invalid transition: d", C::Permanent, C::Permanent},
        {mk(&IncidentError::not_found), "incident_not_found", "not found: d", C::NotFound, C::NotFound},
        {mk(&IncidentError::backend), "incident_backend", "backend: d", C::Transient, C::Transient},
        {mk(&IncidentError::not_implemented), "incident_not_implemented", "not implemented: d", C::Permanent, C::Permanent},
        {mk(&IncidentError::internal), "incident_internal", "internal: d", C::Permanent, C::Permanent},
        // telemetry
        {mk(&TelemetryError::invalid_argument), "telemetry_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&TelemetryError::lock_contention), "telemetry_lock_contention", "lock contention: d", C::Permanent, C::Permanent},
        {mk(&TelemetryError::backend), "telemetry_backend", "backend: d", C::Transient, C::Transient},
        {mk(&TelemetryError::not_implemented), "telemetry_not_implemented", "not implemented: d", C::Permanent, C::Permanent},
        {mk(&TelemetryError::internal), "telemetry_internal", "internal: d", C::Permanent, C::Permanent},
        // node consensus
        {mk(&NodeConsensusError::invalid_argument), "diruvazez_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&NodeConsensusError::not_authorized), "diruvazez_not_authorized", "not authorized: d", C::Permanent, C::Permanent},
        {mk(&NodeConsensusError::signature), "diruvazez_signature", "signature: d", C::Permanent, C::Permanent},
        {mk(&NodeConsensusError::conflict), "diruvazez_conflict", "conflict: d", C::Conflict, C::Conflict},
        {mk(&NodeConsensusError::not_found), "diruvazez_not_found", "not found: d", C::NotFound, C::NotFound},
        {mk(&NodeConsensusError::backend), "diruvazez_backend", "backend: d", C::Transient, C::Transient},
        {mk(&NodeConsensusError::not_implemented), "diruvazez_not_implemented", "not implemented: d", C::Permanent, C::Permanent},
        {mk(&NodeConsensusError::internal), "diruvazez_internal", "internal: d", C::Permanent, C::Permanent},
        // tasks
        {mk(&TaskError::invalid_argument), "tasks_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {mk(&TaskError::not_found), "tasks_not_found", "not found: d", C::NotFound, C::NotFound},
        {mk(&TaskError::conflict), "tasks_conflict", "conflict: d", C::Conflict, C::Conflict},
        {mk(&TaskError::backend), "tasks_backend", "backend: d", C::Transient, C::Transient},
        {mk(&TaskError::internal), "tasks_internal", "internal: d", C::Permanent, C::Permanent},
        // property graph
        {mk(&GraphError::invalid_argument), "rozoravidu_invalid_argument", "invalid argument: d", C::Permanent, C::Permanent},
        {[] { return std::make_unique<GraphError>(GraphError::attributes_too_large(70000, 65536)); }, "rozoravidu_attributes_too_large", "attributes too large: 70000 bytes exceeds cap of 65536", C::Permanent, C::Permanent},
        {mk(&GraphError::not_authorized), "rozoravidu_not_authorized", "not authorized: d", C::Permanent, C::Permanent},
        {mk(&GraphError::conflict), "rozoravidu_conflict", "conflict: d", C::Conflict, C::Conflict},
        {mk(&GraphError::not_found), "rozoravidu_not_found", "not found: d", C::NotFound, C::NotFound},
        {mk(&GraphError::backend), "rozoravidu_backend", "backend: d", C::Transient, C::Transient},
        {mk(&GraphError::not_implemented), "rozoravidu_not_implemented", "not implemented: d", C::Permanent, C::Permanent},
        {mk(&GraphError::internal), "rozoravidu_internal", "internal: d", C::Permanent, C::Permanent},
        // store core
        {mk(&StoreError::not_implemented), "store_not_implemented", "not implemented: d", C::RuntimeError, C::Permanent},
        {mk(&StoreError::backend), "store_backend", "backend: d", C::RuntimeError, C::Permanent},
        {mk(&StoreError::migration), "store_migration", "migration: d", C::RuntimeError, C::Permanent},
        {mk(&StoreError::invalid_argument), "store_invalid_argument", "invalid argument: d", C::ValueError, C::Permanent},
    };
}

TEST(ErrorFamilies, TokensDisplaysAndClasses) {
    for (const Row& r : rows()) {
        auto e = r.make();
        SCOPED_TRACE(r.token);
        // The token must match, and it also keys the style B lookup below.
        EXPECT_EQ(e->token(), r.token);
        EXPECT_EQ(e->display(), r.display);
        // what() returns the same text as display(), so a handler catching std::exception sees the
        // display text.
        EXPECT_STREQ(e->what(), r.display.c_str());
        EXPECT_EQ(e->exception_class(), r.own);
        // Style B depends only on the token. For example, audit_backend is RuntimeError under its
        // own mapping but Transient under style B.
        EXPECT_EQ(classify_domain_token(r.token), r.style_b);
    }
}

// The position of a kind in its enum is its position in the token table.
TEST(ErrorFamilies, TokenOrderFollowsKindOrder) {
    EXPECT_EQ(MaintenanceError::token_of(MaintenanceError::Kind::Backend), "maintenance_backend");
    // Backend has value 0 and maps to the first maintenance token, which shows the table is
    // indexed by kind value.
    EXPECT_EQ(static_cast<int>(MaintenanceError::Kind::Backend), 0);
    // kind_count is the table size: ten audit kinds, matching the ten audit rows above.
    EXPECT_EQ(AuditError::kind_count(), 10u);
    EXPECT_EQ(AuditError::token_of(AuditError::Kind::TrustGrant), "audit_trust_grant");
    // Eight secrets kinds, matching the eight secrets rows.
    EXPECT_EQ(SecretsError::kind_count(), 8u);
    EXPECT_EQ(GraphError::token_of(GraphError::Kind::AttributesTooLarge), "rozoravidu_attributes_too_large");
}

TEST(StyleB, ListIsMatchedExactly) {
    struct { const char* token; ExcClass want; } cases[] = {
        {"telemetry_not_found", C::NotFound},        // no such kind, yet listed
        {"secrets_conflict", C::Conflict},           // listed though secrets has no plain conflict
        {"incident_conflict", C::Conflict},
        {"secrets_rotation_conflict", C::Permanent},
        {"telemetry_lock_contention", C::Permanent},
        {"read_backend", C::Permanent},
        {"federation_backend", C::Permanent},
        {"tasks_backend_x", C::Permanent},
        {"", C::Permanent},
    };
    // Style B matches the whole token against a fixed list, not by prefix or substring.
    // secrets_rotation_conflict contains "conflict" yet is Permanent, and tasks_backend_x is
    // Permanent though tasks_backend is Transient. A listed token maps even when no family has
    // that kind, and an empty token falls to Permanent.
    for (auto& c : cases) EXPECT_EQ(classify_domain_token(c.token), c.want) << c.token;
}

TEST(SchemaAndStore, DisplaysTokensAndDetails) {
    // Each schema error has three views. The display is a sentence, while the detail is a compact
    // form: field_type_mismatch gives attempt_index:expected=integer,got=string, and
    // attempt_index_out_of_range(2000, 1024) gives got=2000,max=1024.
    struct Case { SchemaError e; const char* token; const char* display; const char* detail; };
    // unknown_trace_level quotes and escapes its input in the display, so the quote and the
    // newline appear escaped, while the detail keeps the raw text.
    Case cases[] = {
        {SchemaError::malformed_json("expected value at line 1 column 1"), "schema_malformed_json",
         "malformed JSON: expected value at line 1 column 1", "expected value at line 1 column 1"},
        {SchemaError::unsupported_version("2.8.0"), "schema_unsupported_version",
         "unsupported trace_schema_version: \"2.8.0\"; supported = [\"2.7.0\", \"2.7.9\", \"2.7.legacy\"]", "2.8.0"},
        {SchemaError::unknown_trace_level("ver\"y\n"), "schema_unknown_trace_level",
         "unknown trace_level: \"ver\\\"y\\n\"", "ver\"y\n"},
        {SchemaError::missing_field("events"), "schema_missing_field", "missing required field: events", "events"},
        {SchemaError::field_type_mismatch("attempt_index", "integer", "string"), "schema_field_type_mismatch",
         "field attempt_index has wrong type in component data: expected integer, got string",
         "attempt_index:expected=integer,got=string"},
        {SchemaError::negative_attempt_index(-3), "schema_negative_attempt_index",
         "attempt_index must be non-negative, got -3", "-3"},
        {SchemaError::data_too_deep(32), "schema_data_too_deep", "component data blob exceeds max depth (32)", "32"},
        {SchemaError::attempt_index_out_of_range(2000, 1024), "schema_attempt_index_out_of_range",
         "attempt_index out of range: got 2000, max 1024", "got=2000,max=1024"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.token(), c.token);
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.detail(), c.detail);
        // Wrapping in a store error keeps the schema token and prefixes the display with "schema:
        // ".
        StoreError s = StoreError::schema(c.e);
        EXPECT_EQ(s.token(), c.token);  // a store error of the schema kind reports the schema token
        EXPECT_EQ(s.display(), std::string("schema: ") + c.display);
        StoreError copy = s;            // copies keep the carried schema error
        // ASSERT ends this iteration on null, before the next line dereferences the pointer.
        ASSERT_NE(copy.schema_error(), nullptr);
        EXPECT_EQ(copy.schema_error()->kind(), c.e.kind());
    }
}

TEST(QuotedLiteral, Escapes) {
    EXPECT_EQ(quoted_literal("a\\b\t\r\0z"), "\"a\\\\b\\t\\r\"");  // stops at NUL of the C literal
    // Built with an explicit length, the string keeps its embedded NUL, which is written as \0.
    EXPECT_EQ(quoted_literal(std::string("x\0y", 3)), "\"x\\0y\"");
    EXPECT_EQ(quoted_literal("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(quoted_literal("é ü"), "\"é ü\"");
}

TEST(Plans, StyleAEmitsEventAndRaisesToken) {
    // Read errors plan in style A: the class is the family's own class and the argument is the
    // token. One event logs the family message, the display as error and the token as kind.
    ExceptionPlan p = plan_default(ReadError::backend("connection reset"));
    EXPECT_EQ(p.exc, C::RuntimeError);
    EXPECT_EQ(p.argument, "read_backend");
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].message, "read error");
    EXPECT_EQ(p.events[0].error, "backend: connection reset");
    EXPECT_EQ(p.events[0].kind, "read_backend");

    // rate_limited follows the same style, raising RuntimeError with its token as the argument.
    p = plan_default(FederationError::rate_limited(5));
    EXPECT_EQ(p.exc, C::RuntimeError);
    EXPECT_EQ(p.argument, "federation_rate_limited");
}

TEST(Plans, StyleBRaisesDisplayWithoutEvent) {
    // Task errors plan in style B under plan_default: the class comes from the style B list, the
    // argument is the display text and no event is logged.
    ExceptionPlan p = plan_default(TaskError::not_found("task 9"));
    EXPECT_EQ(p.exc, C::NotFound);
    EXPECT_EQ(p.argument, "not found: task 9");
    EXPECT_TRUE(p.events.empty());

    // The audit family maps either way.
    AuditError a = AuditError::backend("down");
    // plan_style_b gives the audit error its style B class and display; plan_default gives the own
    // class and token, matching the audit_backend table row.
    EXPECT_EQ(plan_style_b(a).exc, C::Transient);
    EXPECT_EQ(plan_style_b(a).argument, "backend: down");
    EXPECT_EQ(plan_default(a).exc, C::RuntimeError);
    EXPECT_EQ(plan_default(a).argument, "audit_backend");
}

TEST(Plans, DisplayStyleForStoreAndSchema) {
    // Store and schema errors raise their display text and log no event. The class is the family's
    // own: RuntimeError for this store error, ValueError for schema.
    ExceptionPlan p = plan_default(StoreError::backend("pool: timeout"));
    EXPECT_EQ(p.exc, C::RuntimeError);
    EXPECT_EQ(p.argument, "backend: pool: timeout");
    EXPECT_TRUE(p.events.empty());
    p = plan_default(SchemaError::missing_field("events"));
    EXPECT_EQ(p.exc, C::ValueError);
    EXPECT_EQ(p.argument, "missing required field: events");
}

TEST(Plans, TrustGrantWrappers) {
    // Not found: KeyError with the display text, one outer event.
    ExceptionPlan p = plan_default(FederationReadError::not_found("grant g1"));
    EXPECT_EQ(p.exc, C::KeyError);
    EXPECT_EQ(p.argument, "not found: grant g1");
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].message, "federation read error");
    // Unlike style A events, this outer event sets no kind.
    EXPECT_FALSE(p.events[0].kind.has_value());

    // Audit kind: reported twice, raised through the audit mapping.
    p = plan_default(FederationReadError::audit(AuditError::backend("down")));
    EXPECT_EQ(p.exc, C::RuntimeError);
    EXPECT_EQ(p.argument, "audit_backend");
    // The first event is the wrapper's, whose error prefixes the inner display with "audit: ". The
    // second is the audit family's own event, carrying the plain display.
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].error, "audit: backend: down");
    EXPECT_EQ(p.events[1].message, "audit error");
    EXPECT_EQ(p.events[1].error, "backend: down");

    // Plain emit kinds raise their display, with ValueError only for invalid argument. The audit
    // kind raises the audit token under the audit family's own class, which is ValueError for
    // conflict.
    struct { FederationEmitError e; ExcClass exc; const char* arg; } emits[] = {
        {FederationEmitError::signing("no key"), C::RuntimeError, "signing: no key"},
        {FederationEmitError::invalid_argument("bad scope"), C::ValueError, "invalid argument: bad scope"},
        {FederationEmitError::tree_head_missing("t1"), C::RuntimeError,
         "post-emit STH missing for tenant t1 — Merkle hook may be disabled"},
        {FederationEmitError::projection_missing("42"), C::RuntimeError,
         "post-emit projection missing for chain_event_id 42"},
        {FederationEmitError::audit(AuditError::conflict("dup")), C::ValueError, "audit_conflict"},
    };
    for (auto& c : emits) {
        p = plan_default(c.e);
        EXPECT_EQ(p.exc, c.exc);
        EXPECT_EQ(p.argument, c.arg);
        // at(0) throws instead of reading past an empty event list.
        EXPECT_EQ(p.events.at(0).message, "federation emit error");
        // Backfill wrapping the emit error maps as the emit error, under its own event.
        ExceptionPlan b = plan_default(FederationBackfillError::emit(c.e));
        EXPECT_EQ(b.exc, c.exc);
        EXPECT_EQ(b.argument, c.arg);
        EXPECT_EQ(b.events.at(0).message, "federation backfill error");
    }
    // The other kind raises its bare text as ValueError, with no kind prefix.
    p = plan_default(FederationBackfillError::other("tenant missing"));
    EXPECT_EQ(p.exc, C::ValueError);
    EXPECT_EQ(p.argument, "tenant missing");
    // A backfill wrapping an audit error raises the audit token and logs two events, as the other
    // audit wrappers do.
    p = plan_default(FederationBackfillError::audit(AuditError::merkle("x")));
    EXPECT_EQ(p.exc, C::RuntimeError);
    EXPECT_EQ(p.argument, "audit_merkle");
    EXPECT_EQ(p.events.size(), 2u);
}

TEST(Plans, TokenPlan) {
    // plan_token assembles a plan from its parts: class, event message, error text and token. The
    // token becomes both the argument and the event kind.
    ExceptionPlan p = plan_token(C::ValueError, "verify_hybrid rejected", "pending rejected: strict policy",
                                 "verify_hybrid_pending_rejected");
    EXPECT_EQ(p.exc, C::ValueError);
    EXPECT_EQ(p.argument, "verify_hybrid_pending_rejected");
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].message, "verify_hybrid rejected");
    EXPECT_EQ(p.events[0].kind, "verify_hybrid_pending_rejected");
}

TEST(Plans, InternalFault) {
    // An internal fault raises ZiveQueryError with the payload text after "panic: ".
    ExceptionPlan p = plan_internal_fault(kOpaquePanicPayload);
    EXPECT_EQ(p.exc, C::ZiveQueryError);
    EXPECT_EQ(p.argument, "panic: (opaque panic payload)");
    // Pins the constant's length, so a change to its text shows up here.
    EXPECT_EQ(kOpaquePanicPayload.size(), 22u);
}

}  // namespace
