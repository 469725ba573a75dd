// PlaceObject3/4 with HasImage and HasCharacter but no HasClassName: the file format implies a
// class name there, which many writers leave out. The document keeps the reading whose character
// is defined when the placement arrives.
#include <gtest/gtest.h>

#include <set>

#include "engine/render/engine/engine_fixtures.hpp"
#include "support/movie_fixtures.hpp"

using namespace engine_test;

namespace {

// Character 1 at depth 1, translated by (100, 60) px, without the implied class name.
const Bytes kTranslatedImagePlacement{0x06, 0x10, 0x01, 0x00, 0x01, 0x00, 0x18, 0xfa, 0x09, 0x60};
// The same placement with the class name "My Bitmap" the flags imply. It decodes without the
// class name too: its first bytes are then taken for character 0x794d and a matrix.
const Bytes kImpliedClassNamePlacement{0x06, 0x10, 0x01, 0x00, 'M',  'y',  ' ',  'B',  'i',  't',  'm',
                                       'a',  'p',  0x00, 0x01, 0x00, 0x18, 0xfa, 0x09, 0x60};
// The two bytes 'M' (0x4d) and 'y' (0x79), read as a little-endian 16-bit id, give 0x794d.
constexpr std::uint16_t kMisreadCharacter = 0x794d;

// A parse failure is recorded with EXPECT, since ASSERT can't be used in a function that returns a
// value. The empty movie returned then makes first_placement give null, so the caller's own ASSERT
// stops the test before anything is dereferenced.
eng::SwfMovie movie_of_bytes(const Bytes& swf) {
    auto parsed = kavri_test::parse_swf_bytes(swf);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed ? kavri_test::movie_of(*parsed) : eng::SwfMovie{};
}

// Looks only at the first frame and returns null when there is no frame or no placement in it. The
// result points into the movie, so the movie must outlive it.
const eng::frame_tag::PlaceObject* first_placement(const eng::SwfMovie& movie) {
    if (movie.frames.empty()) return nullptr;
    for (const auto& tag : movie.frames[0])
        if (const auto* place = tag.get<eng::frame_tag::PlaceObject>()) return place;
    return nullptr;
}

// Shapes with the given ids, then one PlaceObject3 (or 4) tag with the given body, then a frame.
Bytes movie_with_placement(const std::set<std::uint16_t>& shapes, const Bytes& body, std::uint16_t code = 70) {
    // The shapes go in before the placement, so their ids are already defined when it arrives; the
    // tests depend on this order. The body is added as raw bytes, which keeps its flags and any
    // missing class name exactly as given.
    Movie movie(200, 100);
    for (std::uint16_t id : shapes) movie.add(rect_shape(id, 20, 20, rgba(255, 0, 0)));
    movie.writer.add(code, body);
    movie.show();
    return movie.fws();
}

}  // namespace

// Follows one ambiguous tag through the parser, the document and the renderer. The parser holds
// both readings, and the document has to pick the one naming character 1, the only shape defined.
TEST(PlacementReadings, TranslatedImagePlacementKeepsItsCharacterAndIsDrawn) {
    const Bytes swf = movie_with_placement({1}, kTranslatedImagePlacement);
    auto parsed = kavri_test::parse_swf_bytes(swf);
    ASSERT_TRUE(parsed.has_value());
    // The tag decodes both ways; read with the implied class name it names character 64024.
    const model::PlaceObject* record = nullptr;
    // The record points into parsed, which therefore has to stay alive while both readings are
    // checked.
    for (const auto& tag : parsed->tags)
        if (const auto* p = tag.get<model::PlaceObject>()) record = p;
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->with_implied_class_name);
    // Read as a class name, the bytes 01 00 are a one-character string with its terminator. The id
    // then comes from 18 fa, which is 0xfa18 or 64024, and 09 60 is left as the matrix.
    EXPECT_EQ(record->with_implied_class_name->character_id, 64024);

    const eng::SwfMovie movie = kavri_test::movie_of(*parsed);
    const auto* place = first_placement(movie);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->action, (eng::PlaceAction{eng::PlaceAction::Kind::Place, 1}));
    // The matrix bytes 18 fa 09 60 hold no scale or rotation and a field width of 12 bits, then
    // 2000 and 1200 twips. At 20 twips to the pixel that is (100, 60).
    EXPECT_EQ(place->matrix, translate(100, 60));

    eng::RenderEngine engine = loaded(Backend::Cpu, swf, 200, 100);
    const eng::RgbaFrame frame = render(engine, 0);
    // The 20 x 20 shape lands on x 100 to 120 and y 60 to 80. The first pixel is inside it, the
    // second is left of it, and the third would be red if the translation were lost.
    EXPECT_EQ(pixel(frame, 110, 70), px(255, 0, 0));
    EXPECT_EQ(pixel(frame, 90, 70), px(255, 255, 255));
    EXPECT_EQ(pixel(frame, 10, 10), px(255, 255, 255));
}

// Each optional field shifts or lengthens the bytes after the character id, so each could upset
// the choice between the readings. The cases cover them singly and combined, and compare the
// document's values with the record that was encoded.
TEST(PlacementReadings, ImagePlacementsWithOtherFieldsKeepTheirCharacter) {
    auto image_placement = [](std::uint8_t version) {
        model::PlaceObject p;
        p.version = version;
        p.depth = 1;
        p.character_id = 1;
        p.has_image = true;  // the test writer writes a class name only when one is given
        p.matrix = translate(100, 60);
        return p;
    };
    struct Case {
        const char* name;
        model::PlaceObject record;
    };
    std::vector<Case> cases;
    cases.push_back({"translation", image_placement(3)});
    {
        Case c{"name", image_placement(3)};
        c.record.name = model::Bytes{'p', 'i', 'c'};
        cases.push_back(c);
    }
    {
        Case c{"colour transform", image_placement(3)};
        // Unequal multipliers and add terms of both signs show up fields that are swapped or lose
        // their sign.
        c.record.color_transform = model::ColorTransform{256, 128, 64, 256, 10, 0, -10, 0};
        cases.push_back(c);
    }
    {
        Case c{"scale", image_placement(3)};
        c.record.matrix = scale_translate(1.5, 100, 60);
        cases.push_back(c);
    }
    {
        Case c{"blend mode", image_placement(3)};
        c.record.blend_mode = 3;
        cases.push_back(c);
    }
    {
        Case c{"name, scale and colour transform", image_placement(3)};
        c.record.name = model::Bytes{'b', 'g'};
        c.record.matrix = scale_translate(0.5, 30, 20);
        c.record.color_transform = model::ColorTransform{256, 256, 256, 128, 0, 0, 0, 0};
        cases.push_back(c);
    }
    cases.push_back({"PlaceObject4", image_placement(4)});
    for (const Case& c : cases) {
        const w::EncodedTag encoded = w::encode(c.record);
        // The tag code comes from the encoder along with the body, so the version 4 case isn't
        // sent under the default code 70.
        const eng::SwfMovie movie = movie_of_bytes(movie_with_placement({1}, encoded.body, encoded.code));
        const auto* place = first_placement(movie);
        ASSERT_NE(place, nullptr) << c.name;
        EXPECT_EQ(place->action, (eng::PlaceAction{eng::PlaceAction::Kind::Place, 1})) << c.name;
        EXPECT_EQ(place->matrix, c.record.matrix) << c.name;
        EXPECT_EQ(place->color_transform, c.record.color_transform) << c.name;
        if (c.record.name) {
            EXPECT_EQ(place->name, std::string(c.record.name->begin(), c.record.name->end())) << c.name;
        } else {
            EXPECT_FALSE(place->name) << c.name;
        }
    }
}

// The class name reading wins only when its character is defined and the other reading's is not.
// With both or neither defined, the reading without a class name is kept.
TEST(PlacementReadings, TheReadingWhoseCharacterIsDefinedIsKept) {
    struct Case {
        const char* name;
        std::set<std::uint16_t> defined;
        std::uint16_t kept;
    } cases[] = {
        {"only the class name reading's character", {1}, 1},
        {"only the other reading's character", {kMisreadCharacter}, kMisreadCharacter},
        {"both", {1, kMisreadCharacter}, kMisreadCharacter},
        {"neither", {}, kMisreadCharacter},
    };
    auto parsed = kavri_test::parse_swf_bytes(movie_with_placement({}, kImpliedClassNamePlacement));
    ASSERT_TRUE(parsed.has_value());
    // With no shapes in the movie, the placement is the second tag.
    const auto* record = parsed->tags.at(1).get<model::PlaceObject>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->character_id, kMisreadCharacter);
    ASSERT_TRUE(record->with_implied_class_name);
    EXPECT_EQ(record->with_implied_class_name->character_id, 1);
    EXPECT_EQ(record->with_implied_class_name->class_name, (model::Bytes{'M', 'y', ' ', 'B', 'i', 't', 'm', 'a', 'p'}));
    for (const Case& c : cases) {
        const eng::SwfMovie movie = movie_of_bytes(movie_with_placement(c.defined, kImpliedClassNamePlacement));
        const auto* place = first_placement(movie);
        ASSERT_NE(place, nullptr) << c.name;
        EXPECT_EQ(place->action.character_id, c.kept) << c.name;
        // The matrix is compared only for the class name reading; in the other one it is made from
        // letters of the name.
        if (c.kept == 1) {
            EXPECT_EQ(place->matrix, translate(100, 60)) << c.name;
        }
    }
    // A character defined only after the placement does not count.
    Movie late(200, 100);
    // The placement is written before shape 1, so neither id is known when it arrives and the
    // result matches the "neither" case.
    late.writer.add(70, kImpliedClassNamePlacement);
    late.add(rect_shape(1, 20, 20, rgba(255, 0, 0))).show();
    const eng::SwfMovie movie = movie_of_bytes(late.fws());
    ASSERT_NE(first_placement(movie), nullptr);
    EXPECT_EQ(first_placement(movie)->action.character_id, kMisreadCharacter);
}

TEST(PlacementReadings, RealImpliedClassNameIsReadOnTheTimelineAndInSprites) {
    const eng::SwfMovie movie = movie_of_bytes(movie_with_placement({1}, kImpliedClassNamePlacement));
    const auto* top = first_placement(movie);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->action, (eng::PlaceAction{eng::PlaceAction::Kind::Place, 1}));
    EXPECT_EQ(top->matrix, translate(100, 60));

    // Inside a sprite the dictionary is the one at the sprite's definition.
    Movie with_sprite(200, 100);
    with_sprite.add(rect_shape(1, 20, 20, rgba(255, 0, 0)));
    // The sprite's two frames hold one placement each, the first with the class name and the
    // second without. Both must resolve to character 1, which is defined before the sprite.
    with_sprite.add(sprite(2, {{w::EncodedTag{70, kImpliedClassNamePlacement}}, {w::EncodedTag{70, kTranslatedImagePlacement}}}));
    with_sprite.add(place(2, 1)).show();
    const Bytes swf = with_sprite.fws();
    const eng::SwfMovie sprite_movie = movie_of_bytes(swf);
    const auto it = sprite_movie.characters.find(2);
    ASSERT_NE(it, sprite_movie.characters.end());
    const auto& frames = std::get<eng::character::Sprite>(it->second).frames;
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
        const auto* inner = frame.front().get<eng::frame_tag::PlaceObject>();
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->action, (eng::PlaceAction{eng::PlaceAction::Kind::Place, 1}));
        EXPECT_EQ(inner->matrix, translate(100, 60));
    }
    eng::RenderEngine engine = loaded(Backend::Cpu, swf, 200, 100);
    // Frame 0 shows the sprite's first frame, so this pixel is red only if the placement with the
    // class name was resolved inside the sprite and drawn at (100, 60).
    EXPECT_EQ(pixel(render(engine, 0), 110, 70), px(255, 0, 0));
}
