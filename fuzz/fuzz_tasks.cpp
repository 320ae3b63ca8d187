// Task records: tasks, listing filters and cursors, the status vocabulary
// and the stored JSON columns.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "tasks/records.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Only input that decodes as a Task reaches validate_task; there a refusal is allowed only as
    // a TaskError.
    if (auto t = fuzz::decode_and_check<tasks::Task>(text)) {
        fuzz::refused_only_as<TaskError>([&] { tasks::validate_task(*t); });
    }
    fuzz::decode_and_check<tasks::TaskFilter>(text);
    fuzz::decode_and_check<tasks::TaskCursor>(text);
    // Any text that parse_status accepts must be exactly the text as_sql_str writes for that
    // status, so no two spellings can map to one status.
    if (auto s = tasks::parse_status(text)) FUZZ_CHECK(tasks::as_sql_str(*s) == text);
    try {
        const auto v = tasks::decode_task_json(std::string(text));
        // A non-empty decoded value, encoded and decoded again, must equal the first decode. A
        // TaskError thrown anywhere in this block just ends the case.
        if (v) FUZZ_CHECK(tasks::decode_task_json(tasks::encode_task_json(v)) == v);
    } catch (const TaskError&) {
    }
    return 0;
}
