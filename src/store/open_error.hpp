// The failure of opening a store, as the engine constructor raises it.
#pragma once

#include <stdexcept>
#include <string>

namespace orvan::store {

// what() is the complete message of the RuntimeError the constructor raises,
// for example "sqlite open: backend: sqlite open: unable to open database file".
class StoreOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvan::store
