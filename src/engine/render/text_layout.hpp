// Static and edit texts drawn with the movie's embedded font outlines: a table of the movie's
// fonts, a one-line layout of a text's codes into positioned glyphs, and the glyphs turned into
// draw items (outlines tessellated like shapes, once per outline, a rectangle for a glyph
// without outline). Single-threaded.
//
// Units: outlines, advances and kerning in font units of a 1024-unit em square; the font size
// in twips. Glyph origin: a glyph's pen position x (font units) is scaled by s = size / 1024
// into twips, the baseline value y is already twips and is used as it is; outlines and
// fallback rectangles of one text share that origin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/document/display_list.hpp"
#include "engine/render/mesh.hpp"

namespace kavriconverter_lib::engine {

struct GlyphInfo {
    // The glyph's shape records (no styles, id 0, even-odd winding); shared between copies.
    std::shared_ptr<const character::Shape> outline;
    float advance = 512.0f;  // font units
    std::uint16_t font_id = 0;
    // Scale of the outline coordinates into the 1024-unit em square: 1/20 for DefineFont3
    // outlines, which are drawn in a 20480-unit square (the advance is already scaled).
    float outline_scale = 1.0f;

    bool has_outline() const { return outline && !outline->records.empty(); }
};

struct FontEntry {
    std::vector<GlyphInfo> glyphs;  // glyph-index order
    std::vector<KerningRecord> kerning;  // adjustments in the font's own units
    float kerning_units = 1.0f;          // font units per unit of the 1024-unit em square (20 for DefineFont3)
    std::unordered_map<std::uint16_t, GlyphInfo> glyph_by_code;
    float ascent = 0.0f;
    std::uint16_t id = 0;
    bool has_layout = false;
};

struct PositionedGlyph {
    GlyphInfo glyph;
    Color4 color{0, 0, 0, 1};
    float x = 0.0f;          // pen position, font units
    float y = 0.0f;          // baseline value, twips
    float font_size = 0.0f;  // twips
};

struct TextLayoutSettings {
    float position_snap = 1.0f;       // glyph x positions are multiples of 1 / position_snap
    float ascent_ratio = 0.8f;        // baseline as a fraction of the font size
    bool use_fixed_ascent = true;     // baseline from ascent_ratio, not from the font's ascent
    bool compensate_rounding = true;  // accumulated rounding error fed back into the pen
};

class TextLayout {
public:
    TextLayout() = default;
    explicit TextLayout(const TextLayoutSettings& settings) : settings_(settings) {}

    // Adds every Font character of the movie (dictionary order); a font id already present is
    // replaced. The table is never emptied.
    void add_fonts(const SwfMovie& movie);

    // One line of glyphs for the text; none only when no font was added.
    std::optional<std::vector<PositionedGlyph>> layout_text(const character::Text& text) const;

    // One draw item per glyph, in text order, under the placement matrix. Each outline is
    // tessellated once, on first use, and its mesh mapped for every placement after that.
    std::vector<DrawItem> render_text(std::span<const PositionedGlyph> glyphs, const swf::Matrix& placement) const;

    // Glyph outlines tessellated so far.
    std::size_t glyph_mesh_count() const { return glyph_meshes_.size(); }

    const std::unordered_map<std::uint16_t, FontEntry>& fonts() const { return fonts_; }
    const TextLayoutSettings& settings() const { return settings_; }

private:
    std::unordered_map<std::uint16_t, FontEntry> fonts_;
    TextLayoutSettings settings_;
    // Texts already reported as matching no glyph (the warning is given once per text).
    mutable std::unordered_set<std::uint16_t> unmatched_reported_;
    // Outline -> its mesh in the outline's own units (none: it gives no mesh). The entry holds
    // the outline, so that no other outline can take its address meanwhile; emptied with the
    // font table's next change.
    struct GlyphMesh {
        std::shared_ptr<const character::Shape> outline;
        std::optional<Mesh> mesh;
    };
    mutable std::unordered_map<const character::Shape*, GlyphMesh> glyph_meshes_;
    const std::optional<Mesh>& glyph_mesh(const GlyphInfo& glyph) const;
};

}  // namespace kavriconverter_lib::engine
