/*
 * Reads bit fields, little-endian integers, byte runs and strings from one position counted in
 * bits. Byte reads go through take or string, which first move to a byte boundary, so a bit field
 * that ends inside a byte loses the rest of that byte to them. Once a read fails, later ones give
 * zero or nothing, and ok() is what tells this from real zeros.
 */
#include "engine/swf/bit_reader.hpp"

namespace kavriconverter_lib::engine::swf {

std::size_t BitReader::remaining_bits() const {
    std::size_t total = data_.size() * 8;
    return bit_pos_ >= total ? 0 : total - bit_pos_;
}

std::size_t BitReader::byte_position() const { return (bit_pos_ + 7) / 8; }

std::size_t BitReader::remaining_bytes() const {
    std::size_t pos = byte_position();
    return pos >= data_.size() ? 0 : data_.size() - pos;
}

std::uint32_t BitReader::ub(unsigned n) {
    if (n == 0) {
        return 0;
    }
    if (n > 32 || !ok_ || remaining_bits() < n) {
        ok_ = false;
        return 0;
    }
    std::uint64_t value = 0;
    for (unsigned left = n; left > 0;) {
        std::size_t byte = bit_pos_ / 8;
        unsigned bit_in_byte = static_cast<unsigned>(bit_pos_ % 8);
        unsigned avail = 8 - bit_in_byte;
        unsigned take = left < avail ? left : avail;
        // Five bits starting at bit 6 take the last 2 of that byte with shift 0, then the top 3 of
        // the next with shift 5.
        unsigned shift = avail - take;
        std::uint32_t bits = (static_cast<std::uint32_t>(data_[byte]) >> shift) & ((1u << take) - 1u);
        value = (value << take) | bits;
        left -= take;
        bit_pos_ += take;
    }
    return static_cast<std::uint32_t>(value);
}

std::int32_t BitReader::sb(unsigned n) {
    if (n == 0) {
        return 0;
    }
    std::uint32_t raw = ub(n);
    // A set top bit means a negative value: 27 in 5 bits gets ones above it and becomes -5. A full
    // 32-bit field has its sign already, and shifting by 32 would be undefined.
    if (n < 32 && (raw & (1u << (n - 1))) != 0) {
        raw |= ~((1u << n) - 1u);
    }
    return static_cast<std::int32_t>(raw);
}

void BitReader::align() { bit_pos_ = byte_position() * 8; }

std::uint8_t BitReader::u8() {
    auto s = take(1);
    return s.empty() ? 0 : s[0];
}

std::uint16_t BitReader::u16() {
    auto s = take(2);
    return s.empty() ? 0 : static_cast<std::uint16_t>(s[0] | (s[1] << 8));
}

std::uint32_t BitReader::u32() {
    auto s = take(4);
    if (s.empty()) {
        return 0;
    }
    return static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8) |
           (static_cast<std::uint32_t>(s[2]) << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
}

std::span<const std::uint8_t> BitReader::take(std::size_t n) {
    align();
    if (!ok_ || remaining_bytes() < n) {
        ok_ = false;
        return {};
    }
    // The span is a view into the reader's data and is good only as long as that data lives.
    auto s = data_.subspan(bit_pos_ / 8, n);
    bit_pos_ += n * 8;
    return s;
}

std::vector<std::uint8_t> BitReader::bytes(std::size_t n) {
    auto s = take(n);
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> BitReader::string() {
    align();
    if (!ok_) {
        return {};
    }
    std::size_t start = bit_pos_ / 8;
    // The terminator is consumed but not returned; without one, the position stays at the start of
    // the string.
    for (std::size_t i = start; i < data_.size(); ++i) {
        if (data_[i] == 0) {
            std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(start),
                                          data_.begin() + static_cast<std::ptrdiff_t>(i));
            bit_pos_ = (i + 1) * 8;
            return out;
        }
    }
    ok_ = false;
    return {};
}

std::span<const std::uint8_t> BitReader::rest() { return take(remaining_bytes()); }

}  // namespace kavriconverter_lib::engine::swf
