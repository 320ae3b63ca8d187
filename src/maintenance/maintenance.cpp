// Maintenance reports, `maintain`, the prune entry point and the
// backend dispatchers.
#include "maintenance/maintenance.hpp"

#include <variant>

namespace orvan::maintenance {

// Writes `dialect` and then `elapsed_ms` as a two-member object.
void VacuumReport::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("dialect").string(dialect);
    w.key("elapsed_ms").u64(elapsed_ms);
    w.end_object();
}

// Linear scan that returns the first entry whose name matches. An unknown module gives 0, the same
// result as a module that ran and removed no rows.
std::uint64_t ArchiveReport::count(std::string_view module) const {
    for (const auto& [name, n] : per_module)
        if (name == module) return n;
    return 0;
}

// Modules go into a nested object in `per_module` order, so the JSON keys follow processing order.
// `total_removed` comes after that object.
void ArchiveReport::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("per_module").begin_object();
    for (const auto& [name, n] : per_module) w.key(name).u64(n);
    w.end_object();
    w.key("total_removed").u64(total_removed);
    w.end_object();
}

void PruneReport::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("entries_removed").u64(entries_removed);
    // The key is always written. It holds null when there is no anchor, so readers see a fixed
    // shape.
    w.key("new_anchor_id");
    if (new_anchor_id)
        w.string(*new_anchor_id);
    else
        w.null();
    w.end_object();
}

// The two sub-reports are nested through `member`, which serializes each one with its own
// `write_json`.
void MaintenanceReport::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("vacuum", vacuum);
    w.member("archive", archive);
    w.key("started_at").string(started_at);
    w.key("elapsed_ms").u64(elapsed_ms);
    w.end_object();
}

std::uint32_t elapsed_ms_between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point end) {
    // A negative span would wrap to a huge unsigned value when cast, so it is reported as 0
    // instead.
    if (end < start) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    // Saturates rather than truncating. For example, 5000000000 ms returns 4294967295, which is
    // about 49.7 days.
    if (ms >= static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(ms);
}

namespace {

// "... AND NOT EXISTS (SELECT 1 FROM t r WHERE r.c = <alias>.key_id ...)"
// for every referencing column; `prefix` qualifies the table names.
std::string unreferenced_conditions(std::string_view prefix, std::string_view keys_table) {
    // Appends one NOT EXISTS clause per entry of kKeyReferences, 13 in all. Each clause matches
    // `r.<column>` against the outer `<keys_table>.key_id`. For example, the first entry with
    // prefix "rozerivir." yields " AND NOT EXISTS (SELECT 1 FROM rozerivir.federation_keys r WHERE
    // r.scrub_key_id = federation_keys.key_id AND r.key_id <> federation_keys.key_id)".
    std::string out;
    for (const auto& ref : kKeyReferences) {
        out += " AND NOT EXISTS (SELECT 1 FROM ";
        out += prefix;
        out += ref.table;
        out += " r WHERE r.";
        out += ref.column;
        out += " = ";
        out += keys_table;
        out += ".key_id";
        // A key that only names itself as its scrubber goes with itself.
        if (ref.table == "federation_keys") {
            out += " AND r.key_id <> ";
            out += keys_table;
            out += ".key_id";
        }
        out += ")";
    }
    return out;
}

}  // namespace

// `$1` is the cut-off in seconds, sent as float8. Keys whose `valid_until` is NULL never match, so
// they are never deleted.
std::string pg_delete_expired_keys_sql() {
    return "DELETE FROM rozerivir.federation_keys WHERE valid_until IS NOT NULL AND valid_until < NOW() - "
           "make_interval(secs => $1)" +
           unreferenced_conditions("rozerivir.", "federation_keys");
}

// `?1` receives a date modifier such as "-3600 seconds". The comparison is made on julianday
// values, so both sides become day numbers.
std::string sqlite_delete_expired_keys_sql() {
    return "DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < "
           "julianday('now', ?1)" +
           unreferenced_conditions("", "federation_keys");
}

// If `now` is not after the earliest storable instant, every cut-off counts as too early.
// Otherwise, with a span of 100 s, seconds = 100 still runs the statement, while 101 is skipped.
bool cutoff_before_storable(std::uint64_t seconds, const Instant& now) {
    const Instant earliest = earliest_storable_instant();
    if (now <= earliest) return true;
    // Whole seconds from the earliest instant to now (fraction dropped): a
    // cut-off of more seconds lies before the earliest instant.
    const std::int64_t span = now.unix_seconds() - earliest.unix_seconds();
    return seconds > static_cast<std::uint64_t>(span);
}

// The PgStore alternative goes to the PostgreSQL path. Anything else is read as SqliteStore
// through std::get, which throws std::bad_variant_access if the variant holds another type.
VacuumReport vacuum(const store::StoreBackend& backend) {
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_vacuum(**pg);
    return sqlite_vacuum(*std::get<std::shared_ptr<store::SqliteStore>>(backend));
}

ArchiveReport archive_expired(const store::StoreBackend& backend, const ArchiveWindow& window) {
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_archive_expired(**pg, window);
    return sqlite_archive_expired(*std::get<std::shared_ptr<store::SqliteStore>>(backend), window);
}

// `started_at` comes from the wall clock. `elapsed_ms` comes from the monotonic clock, so a
// wall-clock jump does not distort it. Vacuum runs before archive, and an exception from either
// propagates without a report.
MaintenanceReport maintain(const store::StoreBackend& backend) {
    MaintenanceReport report;
    report.started_at = Instant::now().to_rfc3339();
    const auto start = std::chrono::steady_clock::now();
    report.vacuum = vacuum(backend);
    report.archive = archive_expired(backend, ArchiveWindow::substrate_default());
    report.elapsed_ms = elapsed_ms_between(start, std::chrono::steady_clock::now());
    return report;
}

// Uses the strict RFC 3339 reader, not the relaxed one used when decoding features. The parser's
// message is appended to the fixed prefix.
Instant parse_prune_before(std::string_view before) {
    TimeParseResult r = parse_rfc3339(before);
    if (!r.ok()) throw PruneArgumentError("maintenance_prune_audit_chain: `before` must be RFC 3339: " + r.message());
    return r.value();
}

PruneReport prune_audit_chain(const store::StoreBackend&, std::string_view, const Instant&) { return PruneReport{}; }

}  // namespace orvan::maintenance
