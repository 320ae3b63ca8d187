// Engine methods of store maintenance. Failures are MaintenanceError values,
// mapped in the family's own style (backend -> Transient with the display
// text).
#include "ffi/method.hpp"
#include "maintenance/maintenance.hpp"

namespace {

template <class T>
PyObject* report_text(const T& report) {
    return orvan::ffi::to_py(orvan::json::to_json(report));
}

orvan::store::StoreBackend backend_of(const orvan::Engine& engine) { return engine.backend; }

}  // namespace

ORVAN_METHOD(maintenance_vacuum) {
    // No arguments are taken. The vacuum runs on the engine's backend and its report is returned
    // as JSON text.
    const auto backend = backend_of(call.engine());
    auto report = call.blocking([&] { return orvan::maintenance::vacuum(backend); });
    return report_text(report);
}

ORVAN_METHOD(maintenance_archive_expired) {
    const std::optional<uint64_t> seconds = call.args().opt_u64("window_seconds");
    // Without window_seconds the substrate default window is used. A value such as 86400 gives a
    // custom window of that many seconds, and the value is passed on unchecked.
    const auto window = seconds ? orvan::maintenance::ArchiveWindow::custom(*seconds)
                                : orvan::maintenance::ArchiveWindow::substrate_default();
    const auto backend = backend_of(call.engine());
    auto report = call.blocking([&] { return orvan::maintenance::archive_expired(backend, window); });
    return report_text(report);
}

ORVAN_METHOD(maintenance_prune_audit_chain) {
    const std::string tenant = call.args().text("tenant");
    const std::string before_text = call.args().text("before");
    orvan::Instant before;
    try {
        // A before value that cannot be parsed becomes a ValueError with the parser's own text.
        // This is raised before any store work starts.
        before = orvan::maintenance::parse_prune_before(before_text);
    } catch (const orvan::maintenance::PruneArgumentError& e) {
        orvan::ExceptionPlan plan;
        plan.exc = orvan::ExcClass::ValueError;
        plan.argument = e.what();
        throw orvan::ffi::PlannedError(std::move(plan));
    }
    const auto backend = backend_of(call.engine());
    // Audit chain pruning is scoped to the one tenant named here, using the parsed cutoff instant.
    auto report = call.blocking([&] { return orvan::maintenance::prune_audit_chain(backend, tenant, before); });
    return report_text(report);
}

ORVAN_METHOD(maintain) {
    const auto backend = backend_of(call.engine());
    // Runs the store's combined maintenance pass and returns its report as JSON text.
    auto report = call.blocking([&] { return orvan::maintenance::maintain(backend); });
    return report_text(report);
}
