// Stored audit rows back into entries. Both decoders read the twelve entry
// columns by name and throw AuditError (backend kind) naming the column that
// could not be read.
#pragma once

#include "audit/entry.hpp"
#include "store/pg.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::audit {

// PostgreSQL row: entry_id is a uuid column, written back in lower-case
// hyphenated form; recorded_at a timestamptz; payload jsonb.
AuditEntry pg_row_to_audit_entry(const store::PgRow& row);

// SQLite row: payload is compact JSON text, recorded_at timestamp text read
// by the tolerant SQLite timestamp reader.
AuditEntry sqlite_row_to_audit_entry(const store::SqliteRow& row);

}  // namespace orvan::audit
