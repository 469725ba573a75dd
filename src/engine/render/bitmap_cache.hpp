// Decoded bitmaps keyed by content, with least-recently-used eviction once a byte budget would
// be exceeded. The entries share the pixels the document model hands out (no copies). One per
// render engine; single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/render/mesh.hpp"

namespace kavriconverter_lib::engine {

struct BitmapKey {
    uint64_t content_hash = 0;  // hash of the RGBA bytes, computed by the caller
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t character_id = 0;

    bool operator==(const BitmapKey&) const = default;
};

struct BitmapKeyHash {
    size_t operator()(const BitmapKey& key) const noexcept;
};

struct CachedBitmap {
    SharedRgba rgba;  // never null in an entry
    uint32_t last_used_frame = 0;
};

class BitmapCache {
public:
    static constexpr uint64_t kDefaultBudgetMb = 256;

    BitmapCache() = default;
    explicit BitmapCache(uint64_t budget_mb) : budget_mb_(budget_mb) {}

    // The entry (its pixels shared), marked as used at this frame; nothing when absent.
    std::optional<CachedBitmap> get(const BitmapKey& key, uint32_t frame);
    // Stores a key that get has just missed, first evicting the least recently used entries
    // while the budget would be exceeded. An entry larger than the budget is stored anyway.
    void insert(const BitmapKey& key, SharedRgba rgba, uint32_t frame);

    uint64_t budget_mb() const { return budget_mb_; }
    uint64_t budget_bytes() const { return budget_mb_ << 20; }
    uint64_t total_bytes() const { return total_bytes_; }
    size_t size() const { return entries_.size(); }
    bool contains(const BitmapKey& key) const { return entries_.contains(key); }

private:
    std::unordered_map<BitmapKey, CachedBitmap, BitmapKeyHash> entries_;
    uint64_t budget_mb_ = kDefaultBudgetMb;
    uint64_t total_bytes_ = 0;
};

}  // namespace kavriconverter_lib::engine
