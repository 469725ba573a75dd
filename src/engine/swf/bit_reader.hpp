// MSB-first bit reader over a byte span, as the SWF format packs its records. Every read is
// bounds-checked: a read past the end sets a sticky failure flag and yields zero, so a decoder
// reads a whole record and checks ok() once (loops check it on every turn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavriconverter_lib::engine::swf {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    // An optional shared allowance (bytes) for what decoders build from the data; charging past
    // it fails the reader. Sub-readers carry it on with set_budget(budget()).
    void set_budget(std::size_t* budget) { budget_ = budget; }
    std::size_t* budget() const { return budget_; }
    bool charge(std::size_t bytes) {
        if (budget_ == nullptr) {
            return ok_;
        }
        if (*budget_ < bytes) {
            *budget_ = 0;
            ok_ = false;
            return false;
        }
        *budget_ -= bytes;
        return ok_;
    }

    // Unsigned / signed bit fields of n bits (n <= 32); n = 0 reads nothing and gives 0.
    std::uint32_t ub(unsigned n);
    std::int32_t sb(unsigned n);
    // Signed n-bit 16.16 fixed-point value, as its stored integer.
    std::int32_t fb(unsigned n) { return sb(n); }
    bool flag() { return ub(1) != 0; }

    // Skips to the next byte boundary.
    void align();

    // Byte-aligned little-endian reads (they align first).
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int16_t s16() { return static_cast<std::int16_t>(u16()); }
    std::int32_t s32() { return static_cast<std::int32_t>(u32()); }

    // The next n bytes (aligned); an empty span and failure when fewer remain.
    std::span<const std::uint8_t> take(std::size_t n);
    std::vector<std::uint8_t> bytes(std::size_t n);
    // A NUL-terminated STRING without its terminator; failure when no terminator follows.
    std::vector<std::uint8_t> string();
    // Everything from the (aligned) position to the end.
    std::span<const std::uint8_t> rest();

    // Whole bytes left after the current (aligned) position.
    std::size_t remaining_bytes() const;
    // Bits left from the current position.
    std::size_t remaining_bits() const;
    // Byte position, rounded up to the next boundary when inside a byte.
    std::size_t byte_position() const;
    void skip(std::size_t n) { take(n); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t bit_pos_ = 0;
    bool ok_ = true;
    std::size_t* budget_ = nullptr;
};

}  // namespace kavriconverter_lib::engine::swf
