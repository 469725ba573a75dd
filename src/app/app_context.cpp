/*
 * Builds the start-up context from the embedded file table and offers a way to run work on a
 * thread with a chosen stack size. The icon passes from table lookup through decompression and the
 * ICO directory scan to the PNG decoder, and the first failing step ends the build with an error.
 * The page itself is only looked up, not decompressed.
 */
#include "app/app_context.hpp"

#include <pthread.h>

#include <cstring>

#include "app/app_config.hpp"
#include "app/embedded_assets.hpp"

namespace kavriconverter_lib::app {

namespace {

std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The top byte is widened to unsigned first, because shifting a promoted int by 24 could reach
    // the sign bit.
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

void* thread_entry(void* arg) {
    auto* body = static_cast<const std::function<void()>*>(arg);
    (*body)();
    return nullptr;
}

}  // namespace

Result<engine::RgbaImage> icon_image_16(std::span<const std::uint8_t> ico) {
    constexpr std::size_t kHeader = 6, kEntry = 16;
    if (ico.size() < kHeader || ico[0] || ico[1] || ico[2] != 1 || ico[3])
        return fail(AppError::config("The icon is not an ICO file"));
    std::size_t count = ico[4] | (ico[5] << 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = kHeader + i * kEntry;
        // The directory may claim more entries than the file holds, so the scan stops before
        // reading past the end.
        if (entry + kEntry > ico.size()) break;
        if (ico[entry] != 16 || ico[entry + 1] != 16) continue;
        std::uint64_t size = read_le32(ico, entry + 8), offset = read_le32(ico, entry + 12);
        // Subtracting avoids a sum: in a 1,000-byte file, offset 900 with size 200 fails because
        // 200 > 100.
        if (offset > ico.size() || size > ico.size() - offset)
            return fail(AppError::config("The icon's 16-pixel image lies outside the file"));
        auto image = engine::decode_image_as(engine::ImageFormat::Png, ico.subspan(offset, size));
        if (!image) return fail(AppError::config("The icon's 16-pixel image: " + image.error()));
        if (image->width != 16 || image->height != 16)
            return fail(AppError::config("The icon's 16-pixel image is not 16 x 16"));
        return std::move(*image);
    }
    return fail(AppError::config("The icon has no 16-pixel image"));
}

Result<AppContext> generated_app_context() {
    if (!find_asset(kMainWindow.page)) return fail(AppError::config("The front end has no index.html"));
    const EmbeddedAsset* icon = find_asset("/icon.ico");
    if (!icon) return fail(AppError::config("The front end has no icon.ico"));
    auto bytes = decompress_asset(*icon);
    if (!bytes) return fail(bytes.error());
    auto image = icon_image_16(*bytes);
    if (!image) return fail(image.error());
    return AppContext{std::move(*image)};
}

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return fail(AppError::io_errno(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // The thread gets a pointer to the caller's `body`, not a copy; it stays valid because the
    // join below waits for the thread to end.
    if (!rc) rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc) return fail(AppError::io_errno(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kavriconverter_lib::app
