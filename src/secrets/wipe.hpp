// Key material and plaintexts that are wiped when released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvan::secrets {

// Overwrites memory so that the compiler cannot drop the writes.
void wipe_memory(void* p, std::size_t n) noexcept;
// Overwrites the characters of a text (inline or heap storage alike).
void wipe(std::string& s) noexcept;

// An allocator that wipes every block it hands back, so a vector using it
// leaves no copy of its bytes behind when it grows or is destroyed, also
// when an exception unwinds past it.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_memory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Key material and plaintexts: master keys, derived keys, decrypted values.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Wipes a text when the scope ends (plaintexts handed in or handed back).
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
    ~WipeOnExit() { wipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

// Wipes every text of a list when the scope ends.
class WipeTextsOnExit {
public:
    explicit WipeTextsOnExit(std::vector<std::string>& v) noexcept : v_(v) {}
    ~WipeTextsOnExit() {
        for (auto& s : v_) wipe(s);
    }
    WipeTextsOnExit(const WipeTextsOnExit&) = delete;
    WipeTextsOnExit& operator=(const WipeTextsOnExit&) = delete;

private:
    std::vector<std::string>& v_;
};

}  // namespace orvan::secrets
