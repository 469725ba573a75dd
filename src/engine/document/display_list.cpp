#include "engine/document/display_list.hpp"

#include <utility>

namespace kavriconverter_lib::engine {

const PlacedItem* DisplayList::at(std::uint16_t depth) const {
    // Null means the depth is empty. The pointer leads into the list itself, so use it before the
    // next insert or apply_tags, which may overwrite or erase that entry.
    auto it = items_.find(depth);
    return it == items_.end() ? nullptr : &it->second;
}

// Replaces whatever stood at the depth, so a depth holds at most one item. Reading item.depth next
// to std::move(item) is fine: std::move is a cast, and moving the struct leaves its integer
// members unchanged.
void DisplayList::insert(PlacedItem item) { items_.insert_or_assign(item.depth, std::move(item)); }

// Applies one batch of tags on top of the present state. For example, Place(7) at depth 5, then a
// Modify with matrix M, then Replace(9) without a matrix leave character 9 at depth 5, still
// placed by M.
void DisplayList::apply_tags(std::span<const FrameTag> tags) {
    for (const auto& tag : tags) {
        if (const auto* remove = tag.get<frame_tag::RemoveObject>()) {
            // The depth alone selects the item. Removing from an empty depth does nothing.
            items_.erase(remove->depth);
            continue;
        }
        const auto* place = tag.get<frame_tag::PlaceObject>();
        if (!place) continue;
        auto existing = items_.find(place->depth);
        if (place->action.kind == PlaceAction::Kind::Modify) {
            // A Modify has no character to show, so on an empty depth it is ignored instead of
            // creating an item.
            if (existing == items_.end()) continue;
            PlacedItem& item = existing->second;
            // Fields absent from the tag keep their present value. Character, name and depth are
            // not changed by a Modify.
            if (place->matrix) item.matrix = *place->matrix;
            if (place->color_transform) item.color_transform = *place->color_transform;
            if (place->ratio) item.ratio = place->ratio;
            if (place->clip_depth) item.clip_depth = place->clip_depth;
            continue;
        }
        // Replacing swaps the character in the existing item. Matrix and colour transform change
        // only if the tag gives them; name, ratio and clip depth stay as they were.
        if (place->action.kind == PlaceAction::Kind::Replace && existing != items_.end()) {
            PlacedItem& item = existing->second;
            item.character_id = place->action.character_id;
            if (place->matrix) item.matrix = *place->matrix;
            if (place->color_transform) item.color_transform = *place->color_transform;
            continue;
        }
        // Reached by Place, and by Replace when the depth is empty. The item is built from this
        // tag alone, with identity for an absent matrix or colour transform, so nothing carries
        // over from an item that stood there before.
        insert(PlacedItem{place->name, place->matrix.value_or(Matrix::identity()),
                          place->color_transform.value_or(ColorTransform::identity()), place->clip_depth, place->ratio,
                          place->action.character_id, place->depth});
    }
}

}  // namespace kavriconverter_lib::engine
