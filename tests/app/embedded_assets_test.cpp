/*
 * Checks the data built into the program: the page's files, their content types, the window icon,
 * and the large-stack thread helper. An asset is looked up by its path with a leading slash, then
 * decompressed, and damaged input gives an error value at that second step. The icon tests feed
 * hand-made byte arrays to the reader in place of the real icon.
 */
#include "app/embedded_assets.hpp"

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "support/test_env.hpp"

namespace app = kavriconverter_lib::app;

TEST(EmbeddedAssets, EveryFileDecompressesToItsSource) {
    const char* keys[] = {"/i18n.js", "/index.html", "/app.js", "/styles.css", "/icon.ico"};
    // Comparing the count makes the list above complete: an asset added to the program fails here
    // until its key is listed too.
    ASSERT_EQ(app::embedded_assets().size(), std::size(keys));
    for (const char* key : keys) {
        const app::EmbeddedAsset* asset = app::find_asset(key);
        ASSERT_NE(asset, nullptr) << key;
        auto bytes = app::decompress_asset(*asset);
        ASSERT_TRUE(bytes.has_value()) << key;
        // The key begins with a slash, so appending it to the folder name gives the path of the
        // source file.
        EXPECT_EQ(*bytes, kavri_test::read_file_bytes(std::string(KAVRI_UI_DIR) + key)) << key;
    }
    EXPECT_EQ(app::find_asset("/missing.js"), nullptr);
    // The leading slash is part of the key; the bare file name finds nothing.
    EXPECT_EQ(app::find_asset("index.html"), nullptr);
}

TEST(EmbeddedAssets, DamagedDataIsAnError) {
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    app::EmbeddedAsset damaged{"/x.js", junk};
    EXPECT_FALSE(app::decompress_asset(damaged).has_value());
    // Empty data is an error as well, not an empty file, so a caller never serves a blank page by
    // mistake.
    app::EmbeddedAsset empty{"/x.js", {}};
    EXPECT_FALSE(app::decompress_asset(empty).has_value());
}

TEST(EmbeddedAssets, ContentTypes) {
    EXPECT_EQ(app::content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(app::content_type_for("/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(app::content_type_for("/styles.css"), "text/css; charset=utf-8");
    EXPECT_EQ(app::content_type_for("/icon.ico"), "image/x-icon");
    // A path without a known extension falls back to the general binary type.
    EXPECT_EQ(app::content_type_for("/blob"), "application/octet-stream");
}

TEST(AppContext, WindowIconIsThe16PixelImage) {
    auto context = app::generated_app_context();
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    EXPECT_EQ(context->window_icon.width, 16u);
    EXPECT_EQ(context->window_icon.height, 16u);
    // Four bytes for each pixel: 16 x 16 x 4 = 1024.
    EXPECT_EQ(context->window_icon.rgba.size(), 1024u);
}

TEST(AppContext, MalformedIconsAreErrors) {
    const std::vector<std::uint8_t> not_ico = {'P', 'K', 3, 4, 0, 0};
    // One directory entry for a 16-pixel image whose data lies beyond the end.
    std::vector<std::uint8_t> truncated = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 1, 0, 0, 22, 0, 0, 0};
    // Only a 32-pixel entry.
    std::vector<std::uint8_t> no_16 = truncated;
    // In an ICO file bytes 6 and 7 are the width and height of the first directory entry, so this
    // turns the 16-pixel entry into a 32-pixel one.
    no_16[6] = no_16[7] = 32;
    for (const auto& bytes : {not_ico, truncated, no_16}) EXPECT_FALSE(app::icon_image_16(bytes).has_value());
}

TEST(AppContext, RunsTheBodyOnAThreadWithTheGivenStack) {
    std::size_t depth_bytes = 0;
    // The result is read right after the call, so the helper has to wait for the body to finish
    // before it returns.
    auto result = app::run_on_thread_with_stack(app::kContextThreadStack, [&] {
        // Uses 6 MiB of stack, more than a default thread might have.
        volatile char big[6 * 1024 * 1024];
        // Writing to both ends makes the program really touch the whole span, and volatile keeps
        // the compiler from dropping the array.
        big[0] = 1;
        big[sizeof big - 1] = 1;
        depth_bytes = sizeof big;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(depth_bytes, 6u * 1024 * 1024);
}
