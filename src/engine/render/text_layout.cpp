/*
 * Turns a movie's fonts into lookup tables, a text's codes into glyphs on one line, and those
 * glyphs into coloured meshes. add_fonts has to come first, since layout_text finds its glyphs in
 * the font table and gives nothing while that is empty. render_text needs the table no more,
 * because each positioned glyph carries its own share of the outline. The two const steps still
 * write shared state, the set of reported texts and the outline meshes, and add_fonts clears both
 * whenever it runs.
 */
#include "engine/render/text_layout.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/render/tessellator.hpp"
#include "engine/render/transform.hpp"
#include "log.hpp"
#include "numeric.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::text_layout";

constexpr float kEmSquare = 1024.0f;
constexpr float kMinFontSize = 240.0f;       // twips (12 px)
constexpr float kKerningSlack = 20.0f;       // rounding error fed back in whole steps of this
constexpr float kFallbackGlyphHeight = 800;  // font units
constexpr float kDefineFont3Units = 20.0f;  // DefineFont3 units per unit of the 1024-unit em square

float nearest(float v) { return round_half_away(v); }

// Advances are brought into the 1024-unit em square here, so a DefineFont3 advance of 10240
// becomes 512, while kerning keeps the font's units and is divided at use by kerning_units.
// outline_scale does the same for the outline at drawing time.
FontEntry font_entry(const character::Font& font) {
    FontEntry entry;
    entry.glyphs.reserve(font.glyphs.size());
    const float units = font.from_define_font3 ? kDefineFont3Units : 1.0f;
    const float outline_scale = 1.0f / units;
    for (std::size_t i = 0; i < font.glyphs.size(); ++i) {
        // Glyphs beyond the code table answer to their own index.
        const std::uint16_t code = i < font.codes.size() ? font.codes[i] : static_cast<std::uint16_t>(i);
        auto outline = std::make_shared<character::Shape>();
        outline->records = font.glyphs[i];
        GlyphInfo glyph;
        glyph.outline = std::move(outline);
        glyph.advance = i < font.advances.size() ? static_cast<float>(font.advances[i]) / units : 512.0f;
        glyph.font_id = font.id;
        glyph.outline_scale = outline_scale;
        entry.glyphs.push_back(glyph);
        // A code that occurs twice leads to the later glyph; the earlier one stays in the glyph
        // list only.
        entry.glyph_by_code.insert_or_assign(code, glyph);
    }
    entry.kerning = font.kerning;
    entry.kerning_units = units;
    entry.ascent = static_cast<float>(font.ascent);
    entry.id = font.id;
    entry.has_layout = font.has_layout;
    return entry;
}

Color4 color_of(const Rgba8& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f}; }

// The fallback rectangle of a glyph: corners in twips mapped by the placement in 64-bit floats,
// then divided by 20 into pixels.
Mesh glyph_rect(const PositionedGlyph& g, float s, double ox, double oy, const swf::Matrix& p) {
    // The rectangle starts at the glyph origin and grows toward positive y. At size 240, s is
    // 0.234375, so an advance of 512 and the fixed height of 800 give 120 by 187.5 twips, or 6 by
    // 9.375 px under an identity placement.
    const double w = static_cast<double>(g.glyph.advance * s);
    const double h = static_cast<double>(kFallbackGlyphHeight * s);
    const double corners[4][2] = {{ox, oy}, {ox + w, oy}, {ox + w, oy + h}, {ox, oy + h}};
    const double a = p.a / 65536.0, b = p.b / 65536.0, c = p.c / 65536.0, d = p.d / 65536.0;
    Mesh mesh;
    mesh.vertices.reserve(4);
    for (const auto& corner : corners) {
        MeshVertex v;
        v.color = g.color;
        v.position = {static_cast<float>((a * corner[0] + c * corner[1] + p.tx) / 20.0),
                      static_cast<float>((b * corner[0] + d * corner[1] + p.ty) / 20.0)};
        mesh.vertices.push_back(v);
    }
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
}

}  // namespace

void TextLayout::add_fonts(const SwfMovie& movie) {
    // New fonts may match a text that failed before, so it may be reported again. Dropping the
    // meshes also lets go of the outlines of replaced fonts and ends the references glyph_mesh
    // gave out.
    unmatched_reported_.clear();
    glyph_meshes_.clear();
    for (const auto& [id, character] : movie.characters) {
        const auto* font = std::get_if<character::Font>(&character);
        if (!font) continue;
        FontEntry entry = font_entry(*font);
        entry.id = id;
        const std::size_t codes = entry.glyph_by_code.size();
        const bool has_layout = entry.has_layout;
        fonts_.insert_or_assign(id, std::move(entry));
        log::info(kLogTarget, "[TextLayout] Extracted font id={}, glyphs={}, has_layout={}", id, codes, has_layout);
    }
}

std::optional<std::vector<PositionedGlyph>> TextLayout::layout_text(const character::Text& text) const {
    if (fonts_.empty()) return std::nullopt;
    // A text with no font id, or an unknown one, gets whichever font the unordered map yields
    // first, so with several fonts the choice is not fixed.
    auto found = text.font_id ? fonts_.find(*text.font_id) : fonts_.end();
    const FontEntry& font = found != fonts_.end() ? found->second : fonts_.begin()->second;

    const Color4 color = color_of(text.color);
    const float size = fmax_of(text.bounds[3] * 20.0f, kMinFontSize);
    // Both y and x are divided by this, so it has to be non-zero.
    const float snap = settings_.position_snap;
    // With use_fixed_ascent (always set) the baseline comes from ascent_ratio alone.
    const float y = nearest(settings_.ascent_ratio * size) / snap * snap;

    std::vector<PositionedGlyph> placed;
    placed.reserve(text.codes.size());
    std::size_t by_index = 0;
    float pen = 0.0f;
    float error = 0.0f;
    for (std::size_t j = 0; j < text.codes.size(); ++j) {
        const std::uint16_t code = text.codes[j];
        const GlyphInfo* glyph = nullptr;
        if (auto it = font.glyph_by_code.find(code); it != font.glyph_by_code.end()) {
            glyph = &it->second;
        } else if (code < font.glyphs.size()) {
            // A code without an entry is tried as a glyph index; one beyond the glyph list is
            // skipped and leaves the pen where it is.
            glyph = &font.glyphs[code];
            ++by_index;
        } else {
            continue;
        }
        float x = 0.0f;
        if (j > 0) {
            const std::uint16_t previous = text.codes[j - 1];
            // The first record for the pair wins: an adjustment of -40 in a DefineFont3 font moves
            // the pen by -2. The previous code counts even if it gave no glyph.
            for (const KerningRecord& k : font.kerning) {
                if (k.left_code == previous && k.right_code == code) {
                    pen += static_cast<float>(k.adjustment) / font.kerning_units;
                    break;
                }
            }
            x = nearest(snap * pen) / snap;
            if (settings_.compensate_rounding) {
                // The size of each rounding is summed without its sign, and once the sum passes 20
                // its whole multiples of 20 go into the pen: 20.3 adds 20 and leaves 0.3. x is
                // already taken, so the shift shows from the next glyph on.
                error += std::fabs(pen - x);
                if (error > kKerningSlack) {
                    const float k = std::floor(error / kKerningSlack) * kKerningSlack;
                    pen += k;
                    error -= k;
                }
            }
        } else {
            x = nearest(snap * pen) / snap;
        }
        placed.push_back(PositionedGlyph{*glyph, color, x, y, size});
        pen += glyph->advance;
    }

    log::debug(kLogTarget, "[TextLayout] Text id={}: {} glyph_indices, {} matched, {} runs created ({} by index fallback)",
               text.id, text.codes.size(), placed.size(), placed.size(), by_index);
    // The insert comes last, so a text is marked as reported only when warnings are enabled and
    // this one is given.
    if (placed.empty() && !text.codes.empty() && log::enabled(log::Level::Warn) &&
        unmatched_reported_.insert(text.id).second) {
        std::vector<std::uint16_t> known;
        known.reserve(font.glyph_by_code.size());
        for (const auto& entry : font.glyph_by_code) known.push_back(entry.first);
        const std::size_t shown = std::min<std::size_t>(10, text.codes.size());
        log::warn(kLogTarget,
                  "[TextLayout] Text id={}: 0/{} glyphs matched! Font {} has {} glyph entries with codes: [{}]. "
                  "Indices: [{}]",
                  text.id, text.codes.size(), font.id, font.glyph_by_code.size(), fmt::join(known, ", "),
                  fmt::join(text.codes.begin(), text.codes.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
    }
    return placed;
}

// An outline that gives no mesh is stored too, so it is not tessellated again. Keys are outline
// addresses, which lets copies of a GlyphInfo share one mesh. The glyph must have an outline,
// which render_text checks first.
const std::optional<Mesh>& TextLayout::glyph_mesh(const GlyphInfo& glyph) const {
    auto it = glyph_meshes_.find(glyph.outline.get());
    if (it == glyph_meshes_.end()) {
        const ShapeView shape{glyph.outline->records, {}, glyph.font_id, false};
        GlyphMesh entry{glyph.outline, tessellate_shape(shape, swf::Matrix::identity())};
        it = glyph_meshes_.emplace(glyph.outline.get(), std::move(entry)).first;
    }
    return it->second.mesh;
}

std::vector<DrawItem> TextLayout::render_text(std::span<const PositionedGlyph> glyphs,
                                              const swf::Matrix& placement) const {
    std::vector<DrawItem> items;
    items.reserve(glyphs.size());
    std::size_t rectangles = 0;
    for (const PositionedGlyph& g : glyphs) {
        const float s = g.font_size / kEmSquare;
        // Glyph origin in twips (see the header): the pen scaled into twips, the baseline as is.
        const std::int32_t ox = saturating_cast<std::int32_t>(g.x * s);
        const std::int32_t oy = saturating_cast<std::int32_t>(g.y);
        if (g.glyph.has_outline()) {
            // At size 480, s is 0.46875, giving 30720 for a plain outline and 1536 with an
            // outline_scale of 1/20, both in 16.16 fixed point.
            const std::int32_t scale = saturating_cast<std::int32_t>(s * g.glyph.outline_scale * 65536.0f);
            const swf::Matrix glyph_matrix{scale, 0, 0, scale, ox, oy};
            if (const std::optional<Mesh>& mesh = glyph_mesh(g.glyph)) {
                items.push_back(DrawItem{mapped_mesh(*mesh, concat_matrix(placement, glyph_matrix)), g.color});
                continue;
            }
        }
        // Reached by a glyph without records and by one whose outline gives no mesh.
        items.push_back(DrawItem{glyph_rect(g, s, ox, oy, placement), g.color});
        ++rectangles;
    }
    if (rectangles > 0)
        log::debug(kLogTarget, "[TextLayout] {} glyphs rendered as rect fallback (empty shape_records)", rectangles);
    return items;
}

}  // namespace kavriconverter_lib::engine
