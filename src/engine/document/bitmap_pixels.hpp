// Decoded pixels of bitmap characters, shared instead of copied and decoded on demand under the
// movie's pixel budget.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavriconverter_lib::engine {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bytes of decoded bitmap pixels one movie may hold at once (the bitmap cache's default
// budget). A single bitmap larger than that is decoded only while no other is held, so a movie
// never holds more than this or one bitmap of at most kMaxImageAllocation bytes.
inline constexpr std::uint64_t kMoviePixelBudget = std::uint64_t{256} << 20;

// Accounts the decoded pixel bytes a movie holds. Shared by the movie's bitmaps; thread-safe.
class PixelBudget {
public:
    explicit PixelBudget(std::uint64_t limit) : limit_(limit) {}

    // Reserves `bytes`; false (nothing reserved) when they do not fit.
    bool take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);
    std::uint64_t held() const;
    std::uint64_t limit() const { return limit_; }
    // True the first time only: the refusal is logged once per movie.
    bool first_refusal();

private:
    mutable std::mutex mutex_;
    std::uint64_t limit_;
    std::uint64_t held_ = 0;
    bool refused_ = false;
};

// The stored form of a DefineBitsLossless/2 bitmap.
struct LosslessSource {
    SharedBytes data;  // zlib-compressed colour table and pixels
    std::uint8_t version = 1;
    std::uint8_t format = 0;
    std::uint8_t color_table_size = 0;
};

// RGBA pixels of a bitmap character, shared by every holder instead of copied. Bitmaps keep
// their encoded data and decode on demand; the decoded buffer is shared while anyone holds it
// and counts against the movie's PixelBudget meanwhile. So a movie that redefines a bitmap
// every frame holds its encoded frames, not one decoded image per frame, and a small file that
// declares huge bitmaps holds at most the budget.
class BitmapPixels {
public:
    // Pixels that are already decoded (outside any budget).
    static std::shared_ptr<const BitmapPixels> decoded(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height);
    // Encoded image and alpha plane (JPEG family) whose decode is known to give width x height
    // pixels.
    static std::shared_ptr<const BitmapPixels> encoded(SharedBytes image_data, SharedBytes alpha_data,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::shared_ptr<PixelBudget> budget = nullptr);
    static std::shared_ptr<const BitmapPixels> lossless(LosslessSource source, std::uint16_t width,
                                                        std::uint16_t height,
                                                        std::shared_ptr<PixelBudget> budget = nullptr);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // width * height * 4 bytes, rows top-down (empty only for a 0-sized bitmap; zero where the
    // data does not decode). Null when the movie's budget cannot hold the decoded pixels now.
    SharedBytes rgba() const;

private:
    BitmapPixels(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    std::vector<std::uint8_t> decode() const;

    std::uint32_t width_;
    std::uint32_t height_;
    SharedBytes pixels_;  // set for decoded bitmaps
    SharedBytes image_data_;
    SharedBytes alpha_data_;
    std::optional<LosslessSource> lossless_;
    std::shared_ptr<PixelBudget> budget_;
    mutable std::mutex mutex_;
    mutable std::weak_ptr<const std::vector<std::uint8_t>> cache_;
};

using SharedPixels = std::shared_ptr<const BitmapPixels>;

// Bytes of width x height RGBA pixels.
inline std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

}  // namespace kavriconverter_lib::engine
