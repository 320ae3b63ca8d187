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

// An opening that cannot go on now, and can once what holds it up has ended
// (another Engine() of this process, inside whose wait it was opened, has
// returned): the constructor raises it as Transient.
class StoreOpenBusy : public StoreOpenError {
public:
    using StoreOpenError::StoreOpenError;
};

}  // namespace orvan::store
