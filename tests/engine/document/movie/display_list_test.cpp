/*
 * Checks how a display list changes as frame tags are applied to it. The tests build tags with
 * place and remove, feed them to apply_tags and read the result back by depth, by size or in
 * order. A depth holds at most one item, and Place, Modify and Replace differ in which of its
 * fields they overwrite. The list keeps its state between apply_tags calls, so several tests set
 * up an item in one call and change it in the next.
 */
#include <gtest/gtest.h>

#include "engine/document/display_list.hpp"

using namespace kavriconverter_lib::engine;

namespace {

// An argument left out stays empty in the tag, which means the tag does not carry that field. The
// tests depend on this difference between absent and set.
FrameTag place(PlaceAction::Kind kind, std::uint16_t id, std::uint16_t depth,
               std::optional<Matrix> matrix = std::nullopt, std::optional<std::string> name = std::nullopt,
               std::optional<std::uint16_t> ratio = std::nullopt, std::optional<std::uint16_t> clip = std::nullopt,
               std::optional<ColorTransform> cx = std::nullopt) {
    frame_tag::PlaceObject p;
    p.action = {kind, id};
    p.depth = depth;
    p.matrix = matrix;
    p.name = name;
    p.ratio = ratio;
    p.clip_depth = clip;
    p.color_transform = cx;
    return FrameTag{p};
}

// The depth comes first here because it decides what is removed, while the record itself takes the
// id first.
FrameTag remove(std::uint16_t depth, std::optional<std::uint16_t> id = std::nullopt) {
    return FrameTag{frame_tag::RemoveObject{id, depth}};
}

Matrix translate(int tx) {
    Matrix m;
    m.tx = tx;
    return m;
}

using K = PlaceAction::Kind;

}  // namespace

TEST(DisplayList, PlaceOnOccupiedDepthReplacesWholeItem) {
    DisplayList list;
    // The second tag brings only a name, so the first one's matrix and ratio must disappear: the
    // matrix returns to identity and the ratio becomes empty.
    std::vector<FrameTag> tags{place(K::Place, 5, 3, translate(40), "a", 2), place(K::Place, 7, 3, std::nullopt, "b")};
    list.apply_tags(tags);
    ASSERT_EQ(list.size(), 1u);
    const PlacedItem* item = list.at(3);
    EXPECT_EQ(item->character_id, 7);
    EXPECT_EQ(item->matrix, Matrix::identity());
    EXPECT_EQ(item->name, "b");
    EXPECT_FALSE(item->ratio.has_value());
}

TEST(DisplayList, ModifyChangesOnlyWhatTheTagCarries) {
    DisplayList list;
    std::vector<FrameTag> setup{place(K::Place, 5, 1, translate(20), "x", std::nullopt, 9)};
    list.apply_tags(setup);
    // The first tag carries only a ratio, and its id of 0 must not replace character 5. The second
    // aims at depth 8, where nothing is placed.
    std::vector<FrameTag> modify{place(K::Modify, 0, 1, std::nullopt, std::nullopt, 4), place(K::Modify, 0, 8, translate(1))};
    list.apply_tags(modify);
    ASSERT_EQ(list.size(), 1u);  // Modify at an empty depth creates nothing
    const PlacedItem* item = list.at(1);
    EXPECT_EQ(item->clip_depth, 9);
    EXPECT_EQ(item->ratio, 4);
    EXPECT_EQ(item->matrix, translate(20));
    EXPECT_EQ(item->character_id, 5);
    EXPECT_EQ(item->name, "x");
}

TEST(DisplayList, ReplaceKeepsNameRatioAndOldColorTransform) {
    ColorTransform cx;
    cx.r_add = 10;
    DisplayList list;
    std::vector<FrameTag> setup{place(K::Place, 5, 2, translate(20), "hero", 4, std::nullopt, cx)};
    list.apply_tags(setup);
    // The tag offers a new name and ratio, and both must be ignored on an occupied depth. It
    // carries no colour transform, so the old one stays, while character and matrix are taken
    // over.
    std::vector<FrameTag> replace{place(K::Replace, 8, 2, translate(99), "other", 7)};
    list.apply_tags(replace);
    const PlacedItem* item = list.at(2);
    EXPECT_EQ(item->character_id, 8);
    EXPECT_EQ(item->matrix, translate(99));
    EXPECT_EQ(item->color_transform, cx);
    EXPECT_EQ(item->name, "hero");
    EXPECT_EQ(item->ratio, 4);

    // At an empty depth a Replace is a Place with the tag's own fields.
    std::vector<FrameTag> fresh{place(K::Replace, 9, 6, std::nullopt, "new", 3)};
    list.apply_tags(fresh);
    EXPECT_EQ(list.at(6)->name, "new");
    EXPECT_EQ(list.at(6)->ratio, 3);
    EXPECT_EQ(list.at(6)->character_id, 9);
}

TEST(DisplayList, RemoveIgnoresCharacterIdAndEmptyDepths) {
    DisplayList list;
    // Depth 4 is empty, so the first removal does nothing. The second names character 77 although
    // depth 1 holds 5, and must still clear it.
    std::vector<FrameTag> tags{place(K::Place, 5, 1), remove(4), remove(1, 77)};
    list.apply_tags(tags);
    EXPECT_TRUE(list.empty());
}

TEST(DisplayList, IteratesInDepthOrder) {
    DisplayList list;
    // The depths arrive as 10, 1, 5 so that insertion order cannot pass for depth order. The
    // ShowFrame tag adds no item.
    std::vector<FrameTag> tags{place(K::Place, 1, 10), place(K::Place, 2, 1), place(K::Place, 3, 5),
                               FrameTag{frame_tag::ShowFrame{}}};
    list.apply_tags(tags);
    std::vector<std::uint16_t> depths;
    for (const auto& [depth, item] : list.items()) depths.push_back(depth);
    EXPECT_EQ(depths, (std::vector<std::uint16_t>{1, 5, 10}));
}
