// The host-backed scrubber: hands a batch to the Python object given to the
// Engine constructor as `scrubber` and takes its answer back.
//
// The host is called with one argument, the scrub document parsed by the
// host's json module (a dict), and must return a 2-tuple (scrubbed document,
// number of scrubbed fields), written back by json.dumps (see numbers
// below). The interpreter lock is taken only for the host
// steps: the document is rendered before and the answer read back and
// checked after, without it. The batch call holds no store connection at
// that point.
#include "ffi/py.hpp"

#include "ffi/engine.hpp"
#include "scrub/scrubber.hpp"

#include <memory>
#include <string>
#include <utility>

namespace orvan::ffi {
namespace {

// "<type qualname>: <str(exc)>" of the pending host exception (cleared).
std::string fetch_exception_display() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "SystemError: attempted to fetch exception but none was set";
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    // A character UTF-8 cannot encode shows as '?' (see utf8_for_message).
    std::optional<std::string> name;
    if (PyType_Check(t.get())) {
        Ref qn = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
        if (qn) name = utf8_for_message(qn.get());
        PyErr_Clear();
    }
    // str() runs host code: a host interrupt raised there (by `__str__`,
    // or by a signal handler while it runs) is kept for the caller.
    std::optional<std::string> text;
    if (v) {
        Ref str = Ref::steal(PyObject_Str(v.get()));
        if (str) text = utf8_for_message(str.get());
        clear_keeping_host_interrupt();
    }
    return name.value_or("?") + ": " + text.value_or("<exception str() failed>");
}

// The batch is refused; a host interrupt (KeyboardInterrupt, SystemExit) is
// kept and raised by the engine method once the refusal reaches it.
[[noreturn]] void fail_external(std::string_view prefix) {
    keep_host_interrupt();
    throw scrub::ScrubError::external(std::string(prefix) + fetch_exception_display());
}

// Calls fn(arg) with one positional argument; new reference or NULL.
PyObject* call1(PyObject* fn, PyObject* arg) {
    Ref args = Ref::steal(PyTuple_New(1));
    if (!args) return nullptr;
    Py_INCREF(arg);
    PyTuple_SetItem(args.get(), 0, arg);
    return PyObject_Call(fn, args.get(), nullptr);
}

// ---------------------------------------------------------------- numbers
//
// The host's json reads a number written with a fraction or an exponent as
// a float (a double: 1.50 comes back 1.5, 3.14159265358979323846 as
// 3.141592653589793) and one without as an int; the scrubber's answer is
// written back by its dumps. Where it cannot carry a number at all, the
// batch is refused naming it: a float beyond a double's range (1e400, read
// as infinity, which JSON has no number for) and an int of more digits
// than the host allows (sys.get_int_max_str_digits()).

// A member's or item's place after `path` ("events[0].trace.data.x";
// a name that is not a plain word in JSON's quotes).
void append_name(std::string& path, std::string_view name) {
    bool word = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) word = false;
    if (word) {
        if (!path.empty()) path += '.';
        path += name;
    } else {
        path += '[';
        path += json::to_compact(json::Value(std::string(name)));
        path += ']';
    }
}

void append_index(std::string& path, std::size_t index) {
    path += '[';
    path += std::to_string(index);
    path += ']';
}

// A number's text for a message, cut when long.
std::string number_for_message(const std::string& text) {
    constexpr std::size_t kShown = 32;
    if (text.size() <= kShown + 8) return text;
    return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
}

// Below this many digits an int is read whatever the host's limit (which
// is 0, none, or at least this).
constexpr std::size_t kIntDigitsAlwaysRead = 640;

struct FoundNumber {
    std::string path;
    std::string text;
    std::size_t digits = 0;
};

struct NumberScan {
    std::optional<FoundNumber> infinite;  // the first float beyond a double
    std::optional<FoundNumber> longest;   // the longest int past kIntDigitsAlwaysRead
};

void scan_numbers(const json::Value& v, std::string& path, NumberScan& out) {
    if (v.is_number()) {
        const std::string& t = v.number_text();
        if (!v.is_integer()) {
            if (!out.infinite && !v.to_f64()) out.infinite = FoundNumber{path, t, 0};
            return;
        }
        const std::size_t digits = t.size() - (t[0] == '-' ? 1 : 0);
        if (digits > kIntDigitsAlwaysRead && (!out.longest || digits > out.longest->digits))
            out.longest = FoundNumber{path, t, digits};
        return;
    }
    const std::size_t at = path.size();
    if (v.is_array()) {
        std::size_t i = 0;
        for (const auto& item : v.as_array()) {
            append_index(path, i++);
            scan_numbers(item, path, out);
            path.resize(at);
        }
    } else if (v.is_object()) {
        for (const auto& m : v.as_object()) {
            append_name(path, m.name);
            scan_numbers(m.value, path, out);
            path.resize(at);
        }
    }
}

std::string where(const std::string& path) { return path.empty() ? std::string("the document") : path; }

// The host's limit on an int's digits (0: none, or unknown).
long host_int_digit_limit() {
    PyObject* fn = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (!fn) return 0;
    Ref limit = Ref::steal(PyObject_CallNoArgs(fn));
    if (!limit) {
        clear_keeping_host_interrupt();
        return 0;
    }
    const long n = PyLong_AsLong(limit.get());
    if (n == -1 && PyErr_Occurred()) {
        clear_keeping_host_interrupt();
        return 0;
    }
    return n;
}

class PythonScrubber final : public scrub::Scrubber, public HostObjectHolder {
public:
    explicit PythonScrubber(PyObject* callable) : callable_(callable) { Py_INCREF(callable_); }
    ~PythonScrubber() override { release_object(callable_); }

    int visit_host_objects(visitproc visit, void* arg) const override {
        Py_VISIT(callable_);
        return 0;
    }
    // The collector breaks a cycle through the object: from then on every
    // batch is refused (never stored unscrubbed).
    void clear_host_objects() const override {
        PyObject* object = std::exchange(callable_, nullptr);
        Py_XDECREF(object);
    }
    PythonScrubber(const PythonScrubber&) = delete;
    PythonScrubber& operator=(const PythonScrubber&) = delete;

    std::uint64_t scrub(ingest::BatchEnvelope& envelope) const override {
        if (envelope.trace_level == TraceLevel::Generic) return 0;
        json::Value tree;
        try {
            tree = scrub::scrub_document(envelope);
        } catch (const std::exception& e) {
            throw scrub::ScrubError::internal(e.what());
        }
        // Attaching to an interpreter that is not running (or no longer) is
        // not possible; that is the engine's own fault, not the host's.
        if (!Py_IsInitialized()) throw scrub::ScrubError::internal("the host interpreter is not running");
        NumberScan numbers;
        {
            std::string path;
            scan_numbers(tree, path, numbers);
        }
        if (numbers.infinite)
            throw scrub::ScrubError::uncarried(
                "number " + number_for_message(numbers.infinite->text) + " at " + where(numbers.infinite->path) +
                " cannot be handed to the scrubber: the host's json reads it as a float, and it is beyond a "
                "float's range (it would read as infinity, which JSON has no number for)");
        std::string document;
        try {
            document = json::to_compact(tree);
        } catch (const std::exception& e) {
            throw scrub::ScrubError::internal(e.what());
        }
        // The lock is held for the host steps only (loads, the call, the
        // count, dumps) and released on every path; the answer is read back
        // and checked without it, so host threads run meanwhile. The caller's
        // envelope is replaced only once every check passed.
        std::uint64_t count = 0;
        const std::string answer = with_gil([&] { return call_host(document, numbers.longest, count); });
        envelope = scrub::read_back_scrubbed(answer, envelope);
        return count;
    }

private:
    // Runs with the interpreter lock held. Every host reference taken here
    // is released on every path (Ref).
    std::string call_host(const std::string& document, const std::optional<FoundNumber>& longest,
                          std::uint64_t& count) const {
        if (longest) {
            const long limit = host_int_digit_limit();
            if (limit > 0 && longest->digits > static_cast<std::size_t>(limit))
                throw scrub::ScrubError::uncarried(
                    "number " + number_for_message(longest->text) + " at " + where(longest->path) +
                    " cannot be handed to the scrubber: the host's json reads it as an int, and it has " +
                    std::to_string(longest->digits) + " digits, more than the host's limit of " +
                    std::to_string(limit) + " (sys.get_int_max_str_digits())");
        }
        Ref name = Ref::steal(PyUnicode_FromStringAndSize("json", 4));
        if (!name) fail_external("import json: ");
        Ref json_mod = Ref::steal(PyImport_Import(name.get()));
        if (!json_mod) fail_external("import json: ");
        Ref loads = Ref::steal(PyObject_GetAttrString(json_mod.get(), "loads"));
        if (!loads) fail_external("json.loads: ");
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(document.data(), static_cast<Py_ssize_t>(document.size())));
        if (!text) fail_external("json.loads: ");
        Ref loaded = Ref::steal(call1(loads.get(), text.get()));
        if (!loaded) fail_external("json.loads: ");

        // Held for the call: the host code may run the collector.
        Ref callable = Ref::borrow(callable_);
        if (!callable) throw scrub::ScrubError::internal("the scrubber object was released by the cycle collector");
        Ref result = Ref::steal(call1(callable.get(), loaded.get()));
        if (!result) fail_external("scrubber call: ");

        if (!PyTuple_Check(result.get())) {
            std::string msg = result.get() == Py_None
                                  ? std::string("TypeError: 'None' is not an instance of 'tuple'")
                                  : "TypeError: '" + type_qualname(result.get()) + "' object is not an instance of 'tuple'";
            throw scrub::ScrubError::external("scrubber return shape: " + msg);
        }
        const Py_ssize_t size = PyTuple_Size(result.get());
        if (size != 2)
            throw scrub::ScrubError::external("scrubber return shape: ValueError: expected tuple of length 2, but got "
                                              "tuple of length " +
                                              std::to_string(size));
        PyObject* scrubbed = PyTuple_GetItem(result.get(), 0);  // borrowed
        PyObject* count_obj = PyTuple_GetItem(result.get(), 1);  // borrowed
        Ref index = Ref::steal(PyNumber_Index(count_obj));
        if (!index) fail_external("scrubber return shape: ");
        const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_external("scrubber return shape: ");
        count = n;

        // A NaN or infinite float in the answer is written by dumps as NaN
        // or Infinity, which the reading back refuses (scrub_internal).
        Ref dumps = Ref::steal(PyObject_GetAttrString(json_mod.get(), "dumps"));
        if (!dumps) fail_external("json.dumps: ");
        Ref dumped = Ref::steal(call1(dumps.get(), scrubbed));
        if (!dumped) fail_external("json.dumps: ");
        if (!PyUnicode_Check(dumped.get()))
            throw scrub::ScrubError::external("dumps extract: TypeError: '" + type_qualname(dumped.get()) +
                                              "' object is not an instance of 'str'");
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(dumped.get(), &len);
        if (!utf8) fail_external("dumps extract: ");
        return std::string(utf8, static_cast<std::size_t>(len));
    }

    mutable PyObject* callable_;  // read and changed with the lock held only
};

std::shared_ptr<const scrub::Scrubber> make_python_scrubber(PyObject* host_object) {
    return std::make_shared<PythonScrubber>(host_object);
}

const HostScrubberFactoryRegistration kRegistration(&make_python_scrubber);

}  // namespace
}  // namespace orvan::ffi
