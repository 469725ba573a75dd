// The front-end files of ui/, stored Brotli-compressed in the program (the table is generated
// from ui/ at build time by tools/embed-assets) and served decompressed under their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kavriconverter_lib::app {

struct EmbeddedAsset {
    std::string_view key;  // the path below ui/ with a leading "/": "/index.html"
    std::span<const unsigned char> compressed;
};

// The generated table.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

std::span<const EmbeddedAsset> embedded_assets();

// The record stored under `key`, or none.
const EmbeddedAsset* find_asset(std::string_view key);

// The file's bytes. Fails (AppError::System) when the stored data is not valid Brotli.
Result<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset);

// The Content-Type a key is served with ("text/html; charset=utf-8" for ".html" ...);
// "application/octet-stream" for an unknown extension.
std::string_view content_type_for(std::string_view key);

}  // namespace kavriconverter_lib::app
