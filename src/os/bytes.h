// bytes.h: two small shapes every module needs: big-endian fields of wire
// and file bytes, and a list of fixed capacity (the program has no heap
// containers). Header-only, so the NTS module can use it without the core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The big-endian value of the bytes of in, at most 8 of them.
[[nodiscard]] constexpr std::uint64_t be_read(std::span<const unsigned char> in) {
    std::uint64_t v = 0;
    for (unsigned char byte : in.first(in.size() < 8 ? in.size() : 8))
        v = v << 8 | byte;
    return v;
}

// The 16-bit and 32-bit fields at in[at..]; the caller has checked that
// they lie within in.
[[nodiscard]] constexpr std::uint16_t be16_at(std::span<const unsigned char> in, std::size_t at) {
    return static_cast<std::uint16_t>(be_read(in.subspan(at).first<2>()));
}
[[nodiscard]] constexpr std::uint32_t be32_at(std::span<const unsigned char> in, std::size_t at) {
    return static_cast<std::uint32_t>(be_read(in.subspan(at).first<4>()));
}

// Writes v as a 16-bit big-endian field at out[0..2).
constexpr void be16_put(unsigned char *out, unsigned v) {
    out[0] = static_cast<unsigned char>(v >> 8);
    out[1] = static_cast<unsigned char>(v);
}

// At most N items of T, in the order added. Never allocates.
template <typename T, std::size_t N>
struct fixed_list {
    std::array<T, N> item;
    std::size_t count;

    [[nodiscard]] constexpr bool full() const { return count == N; }
    // Appends v; false (and nothing kept) when the list is full.
    constexpr bool push(const T &v) {
        if (full())
            return false;
        item[count++] = v;
        return true;
    }
    // Removes item i by moving the last one into its place.
    constexpr void remove_unordered(std::size_t i) { item[i] = item[--count]; }
    [[nodiscard]] constexpr std::span<const T> items() const { return {item.data(), count}; }
};
