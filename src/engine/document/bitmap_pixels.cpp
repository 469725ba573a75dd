#include "engine/document/bitmap_pixels.hpp"

#include <algorithm>
#include <utility>

#include "engine/document/character_bitmaps.hpp"
#include "engine/document/swf_movie.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = kDisplayListLogTarget;

}  // namespace

bool PixelBudget::take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (held_ > 0 && bytes > limit_ - std::min(limit_, held_)) return false;
    held_ += bytes;
    return true;
}

void PixelBudget::give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
}

std::uint64_t PixelBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool PixelBudget::first_refusal() {
    std::lock_guard lock(mutex_);
    return !std::exchange(refused_, true);
}

std::shared_ptr<const BitmapPixels> BitmapPixels::decoded(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height) {
    std::shared_ptr<BitmapPixels> p(new BitmapPixels(width, height));
    p->pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
    return p;
}

std::shared_ptr<const BitmapPixels> BitmapPixels::encoded(SharedBytes image_data, SharedBytes alpha_data,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::shared_ptr<PixelBudget> budget) {
    std::shared_ptr<BitmapPixels> p(new BitmapPixels(width, height));
    p->image_data_ = std::move(image_data);
    p->alpha_data_ = std::move(alpha_data);
    p->budget_ = std::move(budget);
    return p;
}

std::shared_ptr<const BitmapPixels> BitmapPixels::lossless(LosslessSource source, std::uint16_t width,
                                                           std::uint16_t height, std::shared_ptr<PixelBudget> budget) {
    std::shared_ptr<BitmapPixels> p(new BitmapPixels(width, height));
    p->lossless_ = std::move(source);
    p->budget_ = std::move(budget);
    return p;
}

std::vector<std::uint8_t> BitmapPixels::decode() const {
    std::vector<std::uint8_t> rgba;
    if (lossless_) {
        const LosslessSource& s = *lossless_;
        auto decoded = decode_lossless_bitmap(s.version, s.format, s.color_table_size, static_cast<std::uint16_t>(width_),
                                              static_cast<std::uint16_t>(height_), *s.data);
        if (decoded) rgba = std::move(*decoded);
    } else {
        std::optional<DecodedBitmap> decoded = decode_image_rgba(*image_data_, *alpha_data_);
        if (decoded && decoded->width == width_ && decoded->height == height_) rgba = std::move(decoded->rgba);
    }
    rgba.resize(rgba_bytes(width_, height_), 0);
    return rgba;
}

SharedBytes BitmapPixels::rgba() const {
    if (pixels_) return pixels_;
    std::lock_guard lock(mutex_);
    if (SharedBytes cached = cache_.lock()) return cached;
    const std::uint64_t bytes = rgba_bytes(width_, height_);
    if (budget_ && !budget_->take(bytes)) {
        if (budget_->first_refusal())
            log::warn(kLogTarget, "[Bitmap] Decoded bitmaps would exceed the movie's budget of {} bytes; a {}x{} bitmap is not drawn",
                      budget_->limit(), width_, height_);
        return nullptr;
    }
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    try {
        shared = std::shared_ptr<const std::vector<std::uint8_t>>(
            new std::vector<std::uint8_t>(decode()), [budget = budget_, bytes](const std::vector<std::uint8_t>* v) {
                delete v;
                if (budget) budget->give_back(bytes);
            });
    } catch (...) {  // out of memory: the bitmap is not drawn
        if (budget_) budget_->give_back(bytes);
        return nullptr;
    }
    cache_ = shared;
    return shared;
}

}  // namespace kavriconverter_lib::engine
