// A host str made from a large UTF-8 text in one allocation.
#pragma once

#include "ffi/py.hpp"

#include <string>

namespace orvan::ffi {

// A new str of `text`. Where `text` holds characters beyond ASCII, decoding
// it as UTF-8 would first build an ASCII str of its full length and then
// widen it into a second one; here the characters are counted and the
// widest found first, so that the str is allocated once, at its final size
// and width. `text` is scratch space: it may be rewritten on the way.
// Ill-formed UTF-8 raises as decoding it does.
PyObject* to_py_in_one_allocation(std::string& text);

}  // namespace orvan::ffi
