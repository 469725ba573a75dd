// The display list: the characters placed on one timeline, by depth, played from the document
// model's frame tags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "engine/document/swf_movie.hpp"

namespace kavriconverter_lib::engine {

struct PlacedItem {
    std::optional<std::string> name;
    Matrix matrix;
    ColorTransform color_transform;
    std::optional<std::uint16_t> clip_depth;
    std::optional<std::uint16_t> ratio;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
    bool operator==(const PlacedItem&) const = default;
};

// Depth-ordered placed characters of one timeline; iteration order is drawing order.
class DisplayList {
public:
    using Map = std::map<std::uint16_t, PlacedItem>;

    // Plays one frame's tags (or one sprite frame group) onto the list.
    void apply_tags(std::span<const FrameTag> tags);
    // Puts the item at its depth, discarding any item there.
    void insert(PlacedItem item);

    const Map& items() const { return items_; }
    Map& items() { return items_; }
    const PlacedItem* at(std::uint16_t depth) const;
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }
    bool operator==(const DisplayList&) const = default;

private:
    Map items_;
};

}  // namespace kavriconverter_lib::engine
