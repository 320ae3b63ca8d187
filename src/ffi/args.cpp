// Argument binding and conversion of Engine methods and the constructor.
#include "ffi/py.hpp"

#include "ffi/method.hpp"

#include <cstring>
#include <limits>

namespace orvan::ffi {

namespace {

// Strips only spaces, not tabs, from both ends. Signature::parse applies it to the whole list, to
// each item and to each side of "=", so "  limit = 100 " yields the name "limit" and the default
// text "100".
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Turns a default's text into the object bound when the argument is left out. The texts "None",
// "True" and "False" give the singletons themselves, and any other text must be a base-10 integer.
// Copying into a std::string gives strtoll a terminated buffer, so an empty text or trailing
// characters such as "1x" or "1.5" end up as an InternalFault.
PyObject* default_object(std::string_view text) {
    if (text == "None") return Py_None;
    if (text == "True") return Py_True;
    if (text == "False") return Py_False;
    std::string digits(text);
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0') throw InternalFault("unsupported parameter default: " + digits);
    PyObject* obj = PyLong_FromLongLong(v);
    if (!obj) throw PyErrSet{};
    return obj;  // kept for the life of the process
}

// Chooses the verb for the "positional arguments but N was/were given" message built by
// Binder::positional.
const char* was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// Sets TypeError "argument '{name}': {reason}".
[[noreturn]] void argument_error(std::string_view name, std::string_view reason) {
    // Builds the message and raises TypeError through `raise`, which never returns. So each
    // caller's refusal ends the conversion.
    std::string msg = "argument '";
    msg.append(name);
    msg += "': ";
    msg.append(reason);
    raise(PyExc_TypeError, msg);
}

// "'{type}' object is not an instance of '{expected}'", or the None form.
std::string not_instance(PyObject* obj, std::string_view expected) {
    // For example, 5 passed where a str is wanted gives "'int' object is not an instance of
    // 'str'". None has no "object" wording and is named on its own.
    std::string msg;
    if (obj == Py_None) {
        msg = "'None' is not an instance of '";
    } else {
        msg = "'" + type_qualname(obj) + "' object is not an instance of '";
    }
    msg.append(expected);
    msg += "'";
    return msg;
}

// When the pending error is a TypeError, replaces it with
// TypeError "argument '{name}': {its message}" whose cause is the original;
// any other error is left as it is.  Throws PyErrSet.
[[noreturn]] void rewrap_type_error(std::string_view name) {
    // Errors other than TypeError, such as OverflowError or MemoryError, stay pending and
    // propagate as PyErrSet unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the error indicator. Normalising makes `value` an exception instance, which
    // str_of and PyException_SetCause both need.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaching the traceback to the instance keeps it on the chained cause after `tb` is released
    // below.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string reason;
    try {
        // str() runs host code, whose own interrupt passes (see str_of).
        if (value) reason = str_of(value);
    } catch (const PyErrSet&) {
        // If str() itself fails, its error is the one left pending. The fetched exception is
        // released here, since it will not become a cause.
        Py_XDECREF(value);
        throw;
    }
    std::string msg = "argument '" + std::string(name) + "': " + reason;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
    // Builds TypeError(msg) as an instance, so that a cause can be set on it before it is raised.
    Ref exc = text ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr)) : Ref();
    if (!exc) {
        Py_XDECREF(value);
        throw PyErrSet{};
    }
    // PyException_SetCause takes over the reference to `value`, so `value` is not released
    // afterwards. `exc` stays owned by its Ref, and PyErr_SetObject takes its own reference.
    if (value) PyException_SetCause(exc.get(), value);  // steals value
    PyErr_SetObject(PyExc_TypeError, exc.get());
    throw PyErrSet{};
}

// The UTF-8 of the str `o` bound to `name`, read in place (valid while `o`
// lives); `item` names the item of a list. A str UTF-8 cannot encode (one
// holding a surrogate, as Python makes of undecodable bytes) is refused as
// a wrong argument is, naming the parameter and the character's position
// and quoting nothing of the value: the encoder's own error, which holds
// the whole str, is dropped, so nothing chains it.
std::string_view utf8_in_place(PyObject* o, std::string_view name, std::optional<Py_ssize_t> item = std::nullopt) {
    // PyUnicode_AsUTF8AndSize keeps the encoded buffer inside the str object. That is why the
    // returned view is valid only while `o` lives.
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s) return std::string_view(s, static_cast<std::size_t>(n));
    // Failures other than an encoding failure, such as a memory error, propagate as they are.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PyErrSet{};
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_ssize_t at = -1;
    // The start index of the first character that cannot be encoded. It becomes -1 when the
    // exception does not provide one, and the message then says "a character".
    if (!value || PyUnicodeEncodeError_GetStart(value, &at) < 0) at = -1;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // For example, item 2 of a list with a surrogate at index 4 gives "argument 'names': item 2:
    // the character at position 4 is a surrogate, which UTF-8 cannot encode".
    std::string reason = item ? "item " + std::to_string(*item) + ": " : std::string();
    reason += at >= 0 ? "the character at position " + std::to_string(at) : std::string("a character");
    reason += " is a surrogate, which UTF-8 cannot encode";
    argument_error(name, reason);
}

// Gives the UTF-8 text of a keyword name, used to look it up among the parameters.
std::string keyword_text(const Signature& sig, PyObject* key) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (s) return std::string(s, static_cast<std::size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PyErrSet{};
    PyErr_Clear();
    // No parameter has such a name; it is shown as Python shows one.
    Ref shown = Ref::check(PyUnicode_AsEncodedString(key, "utf-8", "backslashreplace"));
    raise(PyExc_TypeError, sig.display_name + " got an unexpected keyword argument '" +
                               std::string(PyBytes_AsString(shown.get())) + "'");
}

// Collects one borrowed object pointer per parameter, in parameter order, without taking
// references. `given` records which slots the caller filled; `finish` fills the remaining slots
// from the defaults.
struct Binder {
    const Signature& sig;
    std::vector<PyObject*> slots;
    std::vector<bool> given;

    explicit Binder(const Signature& s) : sig(s), slots(s.params.size(), nullptr), given(s.params.size(), false) {}

    // The `at` callback hides whether the positional values come from a vectorcall array or from a
    // tuple. With one required parameter out of three, passing four gives "… takes from 1 to 3
    // positional arguments but 4 were given".
    void positional(Py_ssize_t nargs, PyObject* (*at)(void*, Py_ssize_t), void* ctx) {
        const auto total = static_cast<Py_ssize_t>(sig.params.size());
        if (nargs > total) {
            std::string msg = sig.display_name;
            if (sig.required == sig.params.size()) {
                msg += " takes " + std::to_string(total);
            } else {
                msg += " takes from " + std::to_string(sig.required) + " to " + std::to_string(total);
            }
            msg += " positional arguments but " + std::to_string(nargs) + " " + was_were(nargs) + " given";
            raise(PyExc_TypeError, msg);
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            slots[static_cast<std::size_t>(i)] = at(ctx, i);
            given[static_cast<std::size_t>(i)] = true;
        }
    }

    // Refuses an unknown name, and also a name already filled, whether by an earlier positional
    // value or by an earlier keyword.
    void keyword(PyObject* key, PyObject* value) {
        std::string name = keyword_text(sig, key);
        int idx = sig.index_of(name);
        if (idx < 0) raise(PyExc_TypeError, sig.display_name + " got an unexpected keyword argument '" + name + "'");
        auto i = static_cast<std::size_t>(idx);
        if (given[i]) raise(PyExc_TypeError, sig.display_name + " got multiple values for argument '" + name + "'");
        slots[i] = value;
        given[i] = true;
    }

    // Unfilled parameters with a default get the shared, process-long default object, and `given`
    // stays false for them. Missing required names are listed in parameter order: "'a'", "'a' and
    // 'b'", or "'a', 'b', and 'c'".
    Args finish() {
        std::vector<const std::string*> missing;
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            if (given[i]) continue;
            if (!sig.params[i].default_text) {
                missing.push_back(&sig.params[i].name);
            } else {
                slots[i] = sig.params[i].default_value;
            }
        }
        if (!missing.empty()) {
            std::string msg = sig.display_name + " missing " + std::to_string(missing.size()) +
                              " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
            for (std::size_t k = 0; k < missing.size(); ++k) {
                if (k > 0) {
                    if (missing.size() == 2) msg += " and ";
                    else if (k + 1 == missing.size()) msg += ", and ";
                    else msg += ", ";
                }
                msg += "'" + *missing[k] + "'";
            }
            raise(PyExc_TypeError, msg);
        }
        return Args(sig, std::move(slots), std::move(given));
    }
};

}  // namespace

// ---- Signature --------------------------------------------------------------

Signature Signature::parse(std::string display_name, std::string_view params) {
    // Parses a list such as "key_id, limit=100, strict=False". Because a required name after an
    // optional one is refused, all required parameters come first and `required` is their count.
    // An empty list gives no parameters, and a trailing comma adds none.
    Signature sig;
    sig.display_name = std::move(display_name);
    params = trim(params);
    while (!params.empty()) {
        std::size_t comma = params.find(',');
        std::string_view item = trim(params.substr(0, comma));
        params = comma == std::string_view::npos ? std::string_view{} : trim(params.substr(comma + 1));
        Param p;
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (!sig.params.empty() && sig.params.back().default_text)
                throw InternalFault("required parameter after an optional one: " + std::string(item));
            p.name = std::string(item);
            ++sig.required;
        } else {
            p.name = std::string(trim(item.substr(0, eq)));
            p.default_text = std::string(trim(item.substr(eq + 1)));
            // Each default is converted once, here, and is then shared by every call.
            p.default_value = default_object(*p.default_text);
        }
        sig.params.push_back(std::move(p));
    }
    return sig;
}

// A linear scan that returns the first parameter with this name, or -1 when none has it.
int Signature::index_of(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return -1;
}

// ---- binding ----------------------------------------------------------------

Args Args::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // This follows the vectorcall convention. The keyword values follow the `nargs` positional
    // values in `args`, and their names are in the `kwnames` tuple.
    Binder b(sig);
    b.positional(
        nargs, [](void* ctx, Py_ssize_t i) { return static_cast<PyObject* const*>(ctx)[i]; },
        const_cast<PyObject**>(args));
    if (kwnames) {
        Py_ssize_t nk = PyTuple_Size(kwnames);
        if (nk < 0) throw PyErrSet{};
        // PyTuple_GetItem returns a borrowed name, and the matching value is at args[nargs + k].
        for (Py_ssize_t k = 0; k < nk; ++k) b.keyword(PyTuple_GetItem(kwnames, k), args[nargs + k]);
    }
    return b.finish();
}

// The tuple-and-dict calling form. A null `args` means no positional values, and a null `kwargs`
// means no keywords.
Args Args::bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
    Binder b(sig);
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw PyErrSet{};
    b.positional(
        nargs, [](void* ctx, Py_ssize_t i) { return PyTuple_GetItem(static_cast<PyObject*>(ctx), i); }, args);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) b.keyword(key, value);
    }
    return b.finish();
}

// ---- access -----------------------------------------------------------------

int Args::slot(std::string_view name) const {
    // Asking for a name the signature lacks is a mistake in the binding code, not in the call. So
    // it is an InternalFault rather than a TypeError.
    int i = sig_->index_of(name);
    if (i < 0) throw InternalFault(sig_->display_name + " has no parameter '" + std::string(name) + "'");
    return i;
}

PyObject* Args::object(std::string_view name) const { return slots_[static_cast<std::size_t>(slot(name))]; }
// False when the default was used, even when the default equals what a caller could have passed.
bool Args::given(std::string_view name) const { return given_[static_cast<std::size_t>(slot(name))]; }
// True both for an explicit None and for a None default. Every opt_* accessor relies on this.
bool Args::is_none(std::string_view name) const { return object(name) == Py_None; }

// PyUnicode_Check also accepts subclasses of str. The view points into the object's cached UTF-8.
std::string_view Args::text_view(std::string_view name) const {
    PyObject* o = object(name);
    if (!PyUnicode_Check(o)) argument_error(name, not_instance(o, "str"));
    return utf8_in_place(o, name);
}

std::string Args::text(std::string_view name) const { return std::string(text_view(name)); }

std::optional<std::string> Args::opt_text(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return text(name);
}

// Only bytes and its subclasses are accepted, not bytearray or memoryview. The contents are copied
// out.
std::vector<uint8_t> Args::bytes(std::string_view name) const {
    PyObject* o = object(name);
    if (!PyBytes_Check(o)) argument_error(name, not_instance(o, "bytes"));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw PyErrSet{};
    return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
}

std::optional<std::vector<uint8_t>> Args::opt_bytes(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return bytes(name);
}

// PyNumber_Index takes int or any object with __index__. It refuses float and str with a
// TypeError, which is rewrapped to name the argument.
int64_t Args::i64(std::string_view name) const {
    Ref idx = Ref::steal(PyNumber_Index(object(name)));
    if (!idx) rewrap_type_error(name);
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) rewrap_type_error(name);  // OverflowError passes unchanged
    return v;
}

std::optional<int64_t> Args::opt_i64(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return i64(name);
}

// A negative int makes PyLong_AsUnsignedLongLong raise OverflowError, which rewrap_type_error
// leaves pending unchanged.
uint64_t Args::u64(std::string_view name) const {
    Ref idx = Ref::steal(PyNumber_Index(object(name)));
    if (!idx) rewrap_type_error(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rewrap_type_error(name);
    return v;
}

std::optional<uint64_t> Args::opt_u64(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return u64(name);
}

// The range is checked after the 64-bit read. So 2**31 raises OverflowError with the message
// below, while -2**31 is accepted.
int32_t Args::i32(std::string_view name) const {
    Ref idx = Ref::steal(PyNumber_Index(object(name)));
    if (!idx) rewrap_type_error(name);
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) rewrap_type_error(name);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<int32_t>(v);
}

std::optional<int32_t> Args::opt_i32(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return i32(name);
}

double Args::f64(std::string_view name) const {
    double v = PyFloat_AsDouble(object(name));
    if (v == -1.0 && PyErr_Occurred()) rewrap_type_error(name);
    return v;
}

std::optional<double> Args::opt_f64(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return f64(name);
}

// Strict: the ints 0 and 1 and other truthy objects are refused. Only True, False and numpy's
// boolean scalars are taken.
bool Args::boolean(std::string_view name) const {
    PyObject* o = object(name);
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // numpy's boolean scalars (numpy.bool_ / numpy.bool) convert through __bool__.
    if (o != Py_None) {
        PyTypeObject* t = Py_TYPE(o);
        Ref tname = Ref::steal(PyType_GetName(t));
        // A metaclass's attribute lookup is host code: its own interrupt
        // passes.
        Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
        // Exceptions outside Exception, such as KeyboardInterrupt, propagate. An ordinary failed
        // lookup is cleared, and the type is then treated as not numpy's.
        if (!mod && !PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrSet{};
        PyErr_Clear();
        // numpy is recognised by the type's module and name alone, without importing it.
        if (tname && mod && PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0 &&
            (PyUnicode_CompareWithASCIIString(tname.get(), "bool_") == 0 ||
             PyUnicode_CompareWithASCIIString(tname.get(), "bool") == 0)) {
            int truth = PyObject_IsTrue(o);
            // A failing __bool__ raises its TypeError again, now naming the argument.
            if (truth < 0) rewrap_type_error(name);
            return truth == 1;
        }
    }
    argument_error(name, not_instance(o, "bool"));
}

std::optional<bool> Args::opt_boolean(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return boolean(name);
}

std::vector<std::string> Args::text_list(std::string_view name) const {
    PyObject* o = object(name);
    // A str is itself a sequence of str, so without this check "abc" would become ["a", "b", "c"].
    if (PyUnicode_Check(o)) argument_error(name, "a str cannot be taken as a list of str");
    // Lists and tuples pass this check. Sets, dicts and generators do not.
    if (!PySequence_Check(o)) argument_error(name, "'" + type_qualname(o) + "' object cannot be converted to 'Sequence'");
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) rewrap_type_error(name);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A new reference. The in-place UTF-8 is copied before the Ref releases the item.
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item) rewrap_type_error(name);
        if (!PyUnicode_Check(item.get())) argument_error(name, not_instance(item.get(), "str"));
        // Passing the index lets an encoding refusal name which item held the surrogate.
        out.emplace_back(utf8_in_place(item.get(), name, i));
    }
    return out;
}

std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view name) const {
    if (is_none(name)) return std::nullopt;
    return text_list(name);
}

}  // namespace orvan::ffi
