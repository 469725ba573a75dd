// The SWF container: signature, version, file length, decompression of the body (zlib for CWS,
// LZMA for ZWS) and the movie header (stage rectangle, frame rate, frame count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine::swf {

// Hard ceiling of a decompressed body, whatever the header declares.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{1} << 30;  // 1 GiB
// Memory limit handed to the LZMA decoder.
inline constexpr std::uint64_t kLzmaMemoryLimit = std::uint64_t{256} << 20;

// Checks the signature (FWS, CWS, ZWS), decompresses the body and reads the movie header.
// The result's tag_data is the tag stream after the header; for an uncompressed file it views
// `bytes`, which must outlive the result. The body ends at the declared file
// length (less when the data ends first); an uncompressed file whose length is too small to
// hold the movie header runs to the end of the data. Fails with an error text on a bad signature, a broken
// compressed stream, a body beyond kMaxDecompressedSize or a header that cannot be read.
std::expected<SwfFile, std::string> decompress(std::span<const std::uint8_t> bytes);
// The same with another ceiling for the decompressed body.
std::expected<SwfFile, std::string> decompress(std::span<const std::uint8_t> bytes, std::size_t max_body_size);
// The result would view bytes that are gone by the end of the call's statement.
std::expected<SwfFile, std::string> decompress(Bytes&& bytes) = delete;
std::expected<SwfFile, std::string> decompress(Bytes&& bytes, std::size_t max_body_size) = delete;

// The uncompressed (FWS) file of a decompressed one: the header written anew (file length set)
// and the tag stream after it. Fails when the file would not fit the 32-bit length field.
std::expected<Bytes, std::string> to_fws(const SwfFile& file);
// The header of to_fws alone: the tag stream follows it in the file.
std::expected<Bytes, std::string> fws_header(const SwfFile& file);

}  // namespace kavriconverter_lib::engine::swf
