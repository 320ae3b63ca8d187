// State that lives until the process ends.
//
// The engine is a guest in the host's process: its work may still run during
// and after the interpreter's exit, in threads the host did not join (a
// caller's blocking operation, a pool task, a checkpoint thread), while the
// process runs its exit functions and destroys its static objects. State
// that lives for the whole process is therefore never destroyed: it is
// declared as a NeverDestroyed<T>, which makes the value in place, in
// storage of its own, and never runs its destructor. The storage is static,
// so the leak checker finds the value, and all it owns, reachable.
//
//   const std::string& insert_sql() {
//       static const NeverDestroyed<std::string> sql("INSERT ...");
//       return *sql;
//   }
//
// A function-local one is made on its first use, once, however many threads
// reach it together; one at namespace scope is made with the other statics
// of its file. A value whose destructor does nothing is held as it is, so a
// NeverDestroyed of a constant of such a type may be constinit.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace orvan {

namespace never_destroyed_detail {

// A value whose destructor does nothing: held as it is.
template <class T, bool = std::is_trivially_destructible_v<T>>
class Storage {
public:
    template <class... A>
    constexpr explicit Storage(A&&... args) : value_(std::forward<A>(args)...) {}
    constexpr T& get() noexcept { return value_; }
    constexpr const T& get() const noexcept { return value_; }

private:
    T value_;
};

// Any other: made in bytes that nothing destroys.
template <class T>
class Storage<T, false> {
public:
    template <class... A>
    explicit Storage(A&&... args) {
        ::new (static_cast<void*>(bytes_)) T(std::forward<A>(args)...);
    }
    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(bytes_)); }

private:
    alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace never_destroyed_detail

template <class T>
class NeverDestroyed {
public:
    // Makes the value from `args`, as T(args...) would.
    template <class... A>
        requires std::is_constructible_v<T, A...>
    constexpr explicit NeverDestroyed(A&&... args) : storage_(std::forward<A>(args)...) {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    constexpr T& get() noexcept { return storage_.get(); }
    constexpr const T& get() const noexcept { return storage_.get(); }
    constexpr T& operator*() noexcept { return get(); }
    constexpr const T& operator*() const noexcept { return get(); }
    constexpr T* operator->() noexcept { return std::addressof(get()); }
    constexpr const T* operator->() const noexcept { return std::addressof(get()); }

private:
    never_destroyed_detail::Storage<T> storage_;
};

// NeverDestroyed spec(Spec{...}) holds a Spec.
template <class T>
NeverDestroyed(T) -> NeverDestroyed<T>;

}  // namespace orvan
