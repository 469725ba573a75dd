/*
 * Looks up and stores decoded bitmaps, keeping total_bytes_ equal to the summed pixel sizes of the
 * entries; get and insert both stamp the frame number that eviction compares.
 */
#include "engine/render/bitmap_cache.hpp"

namespace kavriconverter_lib::engine {

size_t BitmapKeyHash::operator()(const BitmapKey& key) const noexcept {
    uint64_t h = key.content_hash;
    auto mix = [&h](uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    mix(key.width);
    mix(key.height);
    mix(key.character_id);
    return static_cast<size_t>(h);
}

std::optional<CachedBitmap> BitmapCache::get(const BitmapKey& key, uint32_t frame) {
    if (entries_.empty()) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    it->second.last_used_frame = frame;
    return it->second;
}

void BitmapCache::insert(const BitmapKey& key, SharedRgba rgba, uint32_t frame) {
    // An empty vector stands in for null, because the size reads below dereference the pointer.
    if (!rgba) rgba = std::make_shared<const std::vector<uint8_t>>();
    const uint64_t length = rgba->size();
    const uint64_t budget = budget_bytes();
    uint64_t needed = total_bytes_ + length;
    // Each round drops the entry with the smallest last_used_frame: with 256 MB allowed, 250 held
    // and 10 coming, entries go until at most 246 MB remain.
    while (budget < needed && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.last_used_frame < oldest->second.last_used_frame) oldest = it;
        }
        total_bytes_ -= oldest->second.rgba->size();
        entries_.erase(oldest);
        needed = total_bytes_ + length;
    }
    total_bytes_ = needed;
    auto& entry = entries_[key];
    if (entry.rgba) total_bytes_ -= entry.rgba->size();  // only when the key was already present
    entry.rgba = std::move(rgba);
    entry.last_used_frame = frame;
}

}  // namespace kavriconverter_lib::engine
