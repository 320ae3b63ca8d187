// Engine.receive_and_persist: the way in for signed batches of traces.
#include "ffi/method.hpp"

#include "ingest/ingest_error.hpp"
#include "pipeline/pipeline.hpp"
#include "scrub/scrubber.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using orvan::ffi::Dict;
using orvan::ffi::to_py_uint;

}  // namespace

ORVAN_METHOD(receive_and_persist) {
    // The body is copied while the interpreter lock is held, so the caller's
    // object is never read while the lock is released.
    const std::vector<std::uint8_t> body = call.args().bytes("body");
    // The backend, scrubber, signer and key id are all taken from the engine before the lock is
    // released. The blocking work therefore never reads the engine itself.
    orvan::Engine& engine = call.engine();
    // Shares held for the whole call.
    const orvan::store::StoreBackend backend = engine.backend;
    const std::shared_ptr<const orvan::scrub::Scrubber> scrubber = engine.scrubber;
    const std::shared_ptr<orvan::keyring::HardwareSigner> signer = engine.signer;
    // The key id is copied as a string, so the value the pipeline sees cannot change during the
    // call.
    const std::string scrub_key_id = engine.signing_key_id;
    // A missing scrubber or signer is an InternalFault raised before the pipeline runs, so no part
    // of the body is processed.
    if (!scrubber || !signer) throw orvan::ffi::InternalFault("engine has no scrubber or signer");

    orvan::pipeline::BatchSummary s;
    try {
        s = call.blocking([&] {
            return orvan::pipeline::receive_and_persist(backend, std::span<const std::uint8_t>(body), *scrubber,
                                                        *signer, scrub_key_id);
        });
    } catch (const orvan::ingest::IngestError& e) {
        throw orvan::ffi::PlannedError(e.plan());
    }
    // Each counter of the batch summary becomes an unsigned int under a key of the same name.
    Dict d;
    d.set("envelopes_processed", to_py_uint(s.envelopes_processed));
    d.set("trace_events_inserted", to_py_uint(s.trace_events_inserted));
    d.set("trace_events_conflicted", to_py_uint(s.trace_events_conflicted));
    d.set("trace_llm_calls_inserted", to_py_uint(s.trace_llm_calls_inserted));
    d.set("scrubbed_fields", to_py_uint(s.scrubbed_fields));
    d.set("signatures_verified", to_py_uint(s.signatures_verified));
    return d.release();
}

ORVAN_METHOD_DOC(receive_and_persist,
                 "Run the ingest pipeline on one signed batch body (bytes).\n\n"
                 "Returns a dict with envelopes_processed, trace_events_inserted, trace_events_conflicted,\n"
                 "trace_llm_calls_inserted, scrubbed_fields and signatures_verified. Raises ValueError for\n"
                 "schema, verification and scrub rejections and RuntimeError for backend failures. An\n"
                 "exception that is not an Exception (KeyboardInterrupt, SystemExit) raised in the scrubber\n"
                 "refuses the batch, nothing stored, and is raised here as it is.");
