/*
 * Finds front-end files in the generated table, unpacks them and names their content type. Lookup
 * is a linear scan for the exact key, and the returned pointer refers to the table itself. Each
 * decompression starts from the stored bytes and returns a fresh buffer, as nothing is cached.
 */
#include "app/embedded_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace kavriconverter_lib::app {

namespace {

// A front-end file is small; anything larger than this is refused rather than grown without end.
constexpr std::size_t kMaxAssetBytes = 64 * 1024 * 1024;

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".ico", "image/x-icon"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".woff2", "font/woff2"},
}};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const EmbeddedAsset* find_asset(std::string_view key) {
    for (const EmbeddedAsset& asset : embedded_assets())
        if (asset.key == key) return &asset;
    return nullptr;
}

Result<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail(AppError::system("Brotli decoder could not be created"));
    std::vector<std::uint8_t> out;
    std::size_t available_in = asset.compressed.size();
    const std::uint8_t* next_in = asset.compressed.data();
    // Starts as "needs more output" so that the loop runs at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // All input is supplied at once, so a request for more input means truncated data and ends the
    // loop. The size limit is tested before each chunk of up to 16 KiB.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < kMaxAssetBytes) {
        std::uint8_t chunk[16384];
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder moves `next_out` past what it wrote, so only those bytes are copied. A
        // 20,000-byte file needs at least two passes.
        out.insert(out.end(), chunk, next_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Truncated data, corrupt data and a file stopped at the size limit all end here with the same
    // error.
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return fail(AppError::system(fmt::format("Embedded file {} is damaged", asset.key)));
    return out;
}

std::string_view content_type_for(std::string_view key) {
    for (const auto& [suffix, type] : kContentTypes)
        if (key.ends_with(suffix)) return type;
    return "application/octet-stream";
}

}  // namespace kavriconverter_lib::app
