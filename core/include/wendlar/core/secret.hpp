// Fixed-size secrets that wipe themselves, and a byte buffer that does too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wendlar/core/bytes.hpp"

namespace wendlar {

// Holds secrets in memory and erases them at the end of their life: one template for sizes fixed
// at compile time, one class for variable length. Both erase through wipe(), from their
// destructors and before old contents are replaced or given up by a move. Copies are allowed, and
// each copy is an owner that wipes its own storage. The views, spans and pointers handed out
// borrow that storage, so they must not outlive the object or be used after it is cleared.
template <std::size_t N>
class Secret {
public:
    static constexpr std::size_t kSize = N;

    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> from) noexcept {
        std::copy(from.begin(), from.end(), bytes_.begin());
    }
    // Copies the first N bytes of `from`, which must hold at least N bytes.
    static Secret from_view(ByteView from) noexcept {
        Secret s;
        // The min keeps the copy inside the source: with N = 32 and a 20-byte view, 20 bytes are
        // copied and the last 12 stay zero from the constructor.
        std::copy_n(from.begin(), std::min(from.size(), N), s.bytes_.begin());
        return s;
    }
    Secret(const Secret&) noexcept = default;
    Secret& operator=(const Secret&) noexcept = default;
    // An array has no heap block to hand over, so a move is a copy followed by wiping the source,
    // which then reads as zeros.
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        // Without this check a self-move would wipe the only copy.
        if (this != &other) {
            bytes_ = other.bytes_;
            other.clear();
        }
        return *this;
    }
    ~Secret() { clear(); }

    void clear() noexcept { wipe(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    ByteView view() const noexcept { return ByteView(bytes_.data(), N); }
    operator ByteView() const noexcept { return view(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Constant-time equality.
    friend bool operator==(const Secret& a, const Secret& b) noexcept { return equal_ct(a.view(), b.view()); }

private:
    ByteArray<N> bytes_;
};

using Key32 = Secret<32>;

// A byte buffer for secret contents; wiped when destroyed or cleared.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
    explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            // Wiped before the assignment, which may free the old block or overwrite only part of
            // it. The self-check above matters because this would otherwise erase the source too.
            clear();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            // The move below can release the old block, so its contents have to be erased first.
            clear();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { clear(); }

    void clear() noexcept {
        // Covers the capacity, not just the size, so that bytes left behind by longer earlier
        // contents are erased too. It must come before clear(), which only resets the size.
        wipe(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    ByteView view() const noexcept { return ByteView(bytes_); }
    operator ByteView() const noexcept { return view(); }
    // The underlying buffer; growing it may leave unwiped copies behind.
    Bytes& raw() noexcept { return bytes_; }
    const Bytes& raw() const noexcept { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace wendlar
