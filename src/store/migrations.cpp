/*
 * Turns SQL files compiled into the library into versioned migrations, fingerprints each one, and
 * drives a MigrationTarget through them. embedded_migrations parses and sorts the files once per
 * process. run_migrations sorts the caller's scripts and rejects duplicate versions. It then
 * repeats a pass: the target creates its history table, the recorded rows are read, due_migrations
 * checks them and picks the scripts still to apply, and the target applies them. With locked steps
 * each pass applies one script and the next pass reads the history again; without them a single
 * pass applies everything due.
 */
#include "store/migrations.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/never_destroyed.hpp"
#include "core/time.hpp"
#include "store/siphash.hpp"

namespace orvan::store {

namespace detail {
// Generated at build time from migrations/<backend>/*.sql: pairs of file
// name and exact file contents.
struct EmbeddedFile {
    const char* file_name;
    const unsigned char* data;
    std::size_t size;
};
std::vector<EmbeddedFile> embedded_files(MigrationBackend backend);
}  // namespace detail

// The 0xFF bytes after the name and after the script separate the fields, so moving bytes between
// name and script changes the result. The version goes in as four bytes, lowest first: version 258
// contributes 02 01 00 00.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql) {
    SipHasher h(1, 3, 0, 0);
    const unsigned char ff = 0xff;
    h.update(name);
    h.update(&ff, 1);
    const auto v = static_cast<std::uint32_t>(version);
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    h.update(le, 4);
    h.update(sql);
    h.update(&ff, 1);
    return h.finish();
}

std::uint64_t Migration::checksum() const { return migration_checksum(name, version, sql); }

std::string Migration::display() const { return "V" + std::to_string(version) + "__" + name; }

std::optional<Migration> migration_from_file(std::string_view file_name, std::string sql) {
    std::string_view n = file_name;
    // Only the last path component counts, and one trailing ".sql" is dropped, so
    // "dir/V12__add_users.sql" yields version 12 and name "add_users".
    if (auto slash = n.find_last_of('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
    if (n.size() > 4 && n.substr(n.size() - 4) == ".sql") n.remove_suffix(4);
    if (n.empty() || n[0] != 'V') return std::nullopt;
    std::size_t i = 1;
    std::int64_t version = 0;
    // Digits accumulate in 64 bits, so the INT32_MAX test catches an oversized version before it
    // can wrap. Leading zeros are accepted: "V007__x" becomes version 7 and displays as "V7__x".
    while (i < n.size() && n[i] >= '0' && n[i] <= '9') {
        version = version * 10 + (n[i] - '0');
        if (version > INT32_MAX) return std::nullopt;
        ++i;
    }
    // Requires at least one digit, "__" directly after the digits, and a non-empty name, so "V__x"
    // and "V3__" are rejected.
    if (i == 1 || n.substr(i, 2) != "__" || i + 2 >= n.size()) return std::nullopt;
    Migration m;
    m.version = static_cast<std::int32_t>(version);
    m.name = std::string(n.substr(i + 2));
    m.sql = std::move(sql);
    return m;
}

const std::vector<Migration>& embedded_migrations(MigrationBackend backend) {
    static std::once_flag once;
    static NeverDestroyed<std::vector<Migration>> pg;
    static NeverDestroyed<std::vector<Migration>> lite;
    // The first call from any thread fills both lists. A file whose name does not parse is skipped
    // silently. Duplicate versions are kept here and rejected later by run_migrations.
    std::call_once(once, [] {
        for (auto b : {MigrationBackend::Postgres, MigrationBackend::Sqlite}) {
            auto& out = b == MigrationBackend::Postgres ? *pg : *lite;
            for (const auto& f : detail::embedded_files(b)) {
                auto m = migration_from_file(f.file_name,
                                             std::string(reinterpret_cast<const char*>(f.data), f.size));
                if (m) out.push_back(std::move(*m));
            }
            std::sort(out.begin(), out.end(),
                      [](const Migration& a, const Migration& c) { return a.version < c.version; });
        }
    });
    return backend == MigrationBackend::Postgres ? *pg : *lite;
}

namespace {

std::string utc_now_rfc3339() { return Instant::now().to_rfc3339(); }

std::string row_display(const AppliedMigration& r) {
    return "V" + std::to_string(r.version) + "__" + r.name;
}

}  // namespace

namespace {

// Checks the recorded history against `scripts` (sorted by version) and
// returns the scripts still to apply, in ascending order.
std::vector<const Migration*> due_migrations(const std::vector<Migration>& scripts,
                                             const std::vector<AppliedMigration>& applied) {
    std::map<std::int32_t, const Migration*> by_version;
    // Every recorded row must match a script by version, name and checksum. The highest recorded
    // version becomes current. A script not yet applied whose version is below current fails the
    // run, so a gap is never filled later. Applied {1,3} with scripts {1,2,3,4} throws for V2;
    // with scripts {1,3,4} only V4 is due. The returned pointers point into `scripts`.
    for (const auto& m : scripts) by_version[m.version] = &m;

    std::map<std::int32_t, const AppliedMigration*> applied_by_version;
    std::optional<std::int32_t> current;
    for (const auto& row : applied) {
        auto it = by_version.find(row.version);
        if (it == by_version.end()) {
            throw MigrationError("migration " + row_display(row) + " is missing from the filesystem");
        }
        const Migration& m = *it->second;
        if (m.name != row.name || m.checksum() != row.checksum) {
            throw MigrationError("applied migration " + row_display(row) + " is different than filesystem one " +
                                 m.display());
        }
        applied_by_version[row.version] = &row;
        if (!current || row.version > *current) current = row.version;
    }

    std::vector<const Migration*> due;
    for (const auto& m : scripts) {
        if (applied_by_version.count(m.version)) continue;
        if (current && m.version < *current) {
            throw MigrationError("migration " + m.display() + " is missing from the filesystem");
        }
        due.push_back(&m);
    }
    return due;
}

}  // namespace

MigrationReport run_migrations(MigrationTarget& target, std::vector<Migration> scripts) {
    std::sort(scripts.begin(), scripts.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (std::size_t i = 1; i < scripts.size(); ++i) {
        if (scripts[i].version == scripts[i - 1].version) {
            throw MigrationError("duplicate migration version " + std::to_string(scripts[i].version) + ": " +
                                 scripts[i - 1].display() + " and " + scripts[i].display());
        }
    }

    MigrationReport report;
    for (;;) {
        // Each pass starts a new step, so the history table and the history rows are read inside
        // it.
        const bool locked = target.begin_locked_step();
        target.ensure_history_table();
        auto due = due_migrations(scripts, target.applied_migrations());
        if (due.empty()) {
            // A pass that found nothing to apply must end its own step, because no apply() commits
            // it.
            if (locked) target.end_locked_step();
            return report;
        }
        // Under a locked step the lock ends with the script's commit: the
        // next script is chosen from the history read anew.
        if (locked) due.resize(1);
        for (const Migration* m : due) {
            // Each script is stamped with the time it is applied, not the time the run started.
            target.apply(*m, utc_now_rfc3339());
            report.applied.push_back(m->version);
        }
        // Without locked steps, the one pass has already applied every due script.
        if (!locked) return report;
    }
}

}  // namespace orvan::store
