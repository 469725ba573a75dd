/*
 * Runs SWF bytes through decompression and tag parsing, then builds the document model from the
 * tags and the header. The first failing step returns its error text.
 */
#include "support/movie_fixtures.hpp"

#include "engine/document/swf_runtime.hpp"

namespace kavri_test {

namespace engine = kavriconverter_lib::engine;

std::expected<ParsedSwf, std::string> parse_swf_bytes(std::span<const std::uint8_t> bytes) {
    // The bytes are copied first because the later members view them. Moving the struct out keeps
    // the vector's buffer, so those views stay valid.
    ParsedSwf parsed{{bytes.begin(), bytes.end()}, {}, {}};
    auto file = engine::swf::decompress(parsed.bytes);
    if (!file) return std::unexpected(file.error());
    parsed.file = std::move(*file);
    auto tags = engine::swf::parse(parsed.file);
    if (!tags) return std::unexpected(tags.error());
    parsed.tags = std::move(*tags);
    return parsed;
}

engine::SwfMovie movie_of(const ParsedSwf& parsed) {
    const auto& h = parsed.file.header;
    return engine::parse_movie(parsed.tags, engine::stage_pixels(h.frame_size.x_min, h.frame_size.x_max),
                               engine::stage_pixels(h.frame_size.y_min, h.frame_size.y_max), h.frame_rate_fps(),
                               h.frame_count);
}

}  // namespace kavri_test
