#include "app/preview_scheme.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <turbojpeg.h>

#include "app/script_api.hpp"

namespace app = kavriconverter_lib::app;
namespace service = kavriconverter_lib::service;
using kavriconverter_lib::commands::PreviewStep;

namespace {

// Copies the header out with memcpy, so the byte buffer needs no alignment. The body must hold at
// least kPreviewHeaderBytes, and the values are read in the machine's own byte order.
std::vector<std::uint32_t> header_of(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint32_t> header(app::kPreviewHeaderValues);
    std::memcpy(header.data(), body.data(), app::kPreviewHeaderBytes);
    return header;
}

// A small frame with distinct values: two pixels make 8 bytes, the samples include both ends of
// the 16-bit range, and their odd number shows that samples are counted singly and not in pairs
// for the two channels.
service::PreviewFrame two_by_one_with_sound() {
    service::PreviewFrame frame;
    frame.width = 2;
    frame.height = 1;
    frame.frame = 7;
    frame.rgba = {255, 0, 0, 255, 0, 0, 255, 128};
    frame.audio_pcm = {-32768, 32767, 1};
    frame.audio_sample_rate = 48000;
    frame.audio_channels = 2;
    return frame;
}

}  // namespace

TEST(PreviewScheme, PathsNameTheStepAndThePicture) {
    using Encoding = app::PictureEncoding;
    struct Case {
        const char* path;
        std::optional<app::PreviewFrameRequest> request;
    };
    // "frame" gives the current step and "advance" the next one, and ".jpeg" may follow once. A
    // second ".jpeg", a trailing slash or an empty name is refused instead of being read as the
    // nearest valid path.
    const Case cases[] = {
        {"/preview/frame", app::PreviewFrameRequest{PreviewStep::Current, Encoding::Rgba}},
        {"/preview/advance", app::PreviewFrameRequest{PreviewStep::Next, Encoding::Rgba}},
        {"/preview/frame.jpeg", app::PreviewFrameRequest{PreviewStep::Current, Encoding::Jpeg}},
        {"/preview/advance.jpeg", app::PreviewFrameRequest{PreviewStep::Next, Encoding::Jpeg}},
        {"/preview/seek", std::nullopt},
        {"/preview/", std::nullopt},
        {"/preview/.jpeg", std::nullopt},
        {"/preview/advance.jpeg.jpeg", std::nullopt},
        {"/preview/advance/", std::nullopt},
        {"/index.html", std::nullopt},
        {"/previewframe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::preview_request_for_path(c.path), c.request) << c.path;
}

TEST(PreviewScheme, OnlyOurPageScriptMayReadFrames) {
    // The facts that pass. The lambda below copies them and changes one at a time, so a refusal
    // can be put down to that single fact.
    const app::PreviewRequestFacts page{true, "kavri://localhost/index.html", "GET", "key-1"};
    EXPECT_TRUE(app::preview_request_allowed(page, "key-1"));

    auto changed = [&](auto change) {
        app::PreviewRequestFacts facts = page;
        change(facts);
        return app::preview_request_allowed(facts, "key-1");
    };
    EXPECT_FALSE(changed([](auto& f) { f.from_our_view = false; }));
    EXPECT_FALSE(changed([](auto& f) { f.view_uri = "http://127.0.0.1:8000/index.html"; }));
    EXPECT_FALSE(changed([](auto& f) { f.view_uri = "kavri://localhost.evil/index.html"; }));
    EXPECT_FALSE(changed([](auto& f) { f.view_uri = ""; }));
    EXPECT_FALSE(changed([](auto& f) { f.method = "POST"; }));
    // Method names are compared with their letter case, so "get" is not GET.
    EXPECT_FALSE(changed([](auto& f) { f.method = "get"; }));
    EXPECT_FALSE(changed([](auto& f) { f.page_key = std::nullopt; }));
    EXPECT_FALSE(changed([](auto& f) { f.page_key = "key-2"; }));
    // The whole key must match; a longer text that begins with the right key is refused.
    EXPECT_FALSE(changed([](auto& f) { f.page_key = "key-1x"; }));
    EXPECT_FALSE(changed([](auto& f) { f.page_key = ""; }));
    // No key of our own: nothing matches it.
    app::PreviewRequestFacts keyless = page;
    keyless.page_key = "";
    // Both sides are empty and would compare equal, so the function has to refuse an empty key
    // before or besides comparing.
    EXPECT_FALSE(app::preview_request_allowed(keyless, ""));
}

TEST(PreviewScheme, RgbaBodyHoldsHeaderSoundThenPixels) {
    auto body = app::preview_frame_body(two_by_one_with_sound(), app::PictureEncoding::Rgba);
    // Header order: width, height, frame number, sample rate, channels, number of samples, and the
    // JPEG length, which is 0 for raw pixels.
    EXPECT_EQ(header_of(body), (std::vector<std::uint32_t>{2, 1, 7, 48000, 2, 3, 0}));
    // Three samples of two bytes and two pixels of four bytes follow the header without padding: 6
    // + 8 bytes.
    ASSERT_EQ(body.size(), app::kPreviewHeaderBytes + 3 * 2 + 8);
    std::int16_t pcm[3];
    std::memcpy(pcm, body.data() + app::kPreviewHeaderBytes, sizeof pcm);
    EXPECT_EQ(std::vector<std::int16_t>(pcm, pcm + 3), (std::vector<std::int16_t>{-32768, 32767, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(body.end() - 8, body.end()),
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
}

TEST(PreviewScheme, PictureAlwaysTakesItsSize) {
    // Pixels the frame lacks are zero; extra bytes are not sent, so the layout holds.
    service::PreviewFrame short_frame = two_by_one_with_sound();
    // Three bytes where 2 x 1 x 4 = 8 are needed, so five zeros are added.
    short_frame.rgba = {1, 2, 3};
    auto body = app::preview_frame_body(short_frame, app::PictureEncoding::Rgba);
    EXPECT_EQ(std::vector<std::uint8_t>(body.end() - 8, body.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));

    service::PreviewFrame long_frame = two_by_one_with_sound();
    // Eight real bytes plus twelve extra ones; the body still ends after the eight that the width
    // and height call for.
    long_frame.rgba.resize(20, 9);
    EXPECT_EQ(app::preview_frame_body(long_frame, app::PictureEncoding::Rgba).size(), app::kPreviewHeaderBytes + 6 + 8);

    // A frame of size 0 x 0 has no picture to encode, so even the JPEG request gives a header of
    // zeros, its length field included.
    service::PreviewFrame empty;
    EXPECT_EQ(header_of(app::preview_frame_body(empty, app::PictureEncoding::Jpeg)),
              (std::vector<std::uint32_t>(app::kPreviewHeaderValues, 0)));
}

TEST(PreviewScheme, JpegBodyDecodesToThePicture) {
    service::PreviewFrame frame;
    frame.width = 64;
    frame.height = 32;
    frame.frame = 3;
    frame.rgba.resize(64 * 32 * 4);
    // One even colour loses little in JPEG compression, which is what allows the narrow tolerance
    // of 3 at the end.
    for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
        frame.rgba[i] = 200;
        frame.rgba[i + 1] = 40;
        frame.rgba[i + 2] = 90;
        frame.rgba[i + 3] = 255;
    }
    auto body = app::preview_frame_body(frame, app::PictureEncoding::Jpeg);
    auto header = header_of(body);
    // The last value, the JPEG length, depends on the encoder, so it is left out here and checked
    // for itself below.
    EXPECT_EQ(std::vector<std::uint32_t>(header.begin(), header.end() - 1),
              (std::vector<std::uint32_t>{64, 32, 3, 0, 0, 0}));
    ASSERT_GT(header.back(), 0u);
    // This frame has no sound, so the JPEG begins right after the header and fills the rest of the
    // body.
    ASSERT_EQ(body.size(), app::kPreviewHeaderBytes + header.back());
    EXPECT_LT(body.size(), frame.rgba.size());

    tjhandle decoder = tjInitDecompress();
    std::vector<std::uint8_t> decoded(64 * 32 * 4);
    // The 0 after the width is the pitch, which TurboJPEG takes as tightly packed rows: 64 x 4
    // bytes here.
    ASSERT_EQ(tjDecompress2(decoder, body.data() + app::kPreviewHeaderBytes, header.back(), decoded.data(), 64, 0, 32,
                            TJPF_RGBA, 0),
              0);
    tjDestroy(decoder);
    // The fourth byte is not compared, since JPEG does not store alpha.
    for (std::size_t i = 0; i < decoded.size(); i += 4) {
        ASSERT_NEAR(decoded[i], 200, 3) << i;
        ASSERT_NEAR(decoded[i + 1], 40, 3) << i;
        ASSERT_NEAR(decoded[i + 2], 90, 3) << i;
    }
}

TEST(PreviewScheme, JpegPictureIsLaidOverTheScreenColour) {
    // Left half: white but fully transparent; right half: red at half alpha. The exact picture
    // shows these over the black screen, as black and dark red.
    service::PreviewFrame frame;
    frame.width = 32;
    frame.height = 16;
    frame.rgba.resize(32 * 16 * 4);
    for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
        const bool left = (i / 4) % 32 < 16;
        const std::uint8_t pixel[4] = {255, std::uint8_t(left ? 255 : 0), std::uint8_t(left ? 255 : 0),
                                       std::uint8_t(left ? 0 : 128)};
        std::memcpy(&frame.rgba[i], pixel, 4);
    }
    const std::vector<std::uint8_t> exact = frame.rgba;
    auto body = app::preview_frame_body(frame, app::PictureEncoding::Jpeg);
    EXPECT_EQ(frame.rgba, exact);  // the frame itself is left as it was
    const std::uint32_t jpeg_bytes = header_of(body).back();
    ASSERT_GT(jpeg_bytes, 0u);

    tjhandle decoder = tjInitDecompress();
    std::vector<std::uint8_t> decoded(32 * 16 * 4);
    ASSERT_EQ(tjDecompress2(decoder, body.data() + app::kPreviewHeaderBytes, jpeg_bytes, decoded.data(), 32, 0, 16,
                            TJPF_RGBA, 0),
              0);
    tjDestroy(decoder);
    // Pixels away from the edge between the halves, where JPEG blurs.
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x : {1u, 6u, 25u, 30u}) {
            const std::uint8_t* p = &decoded[(y * 32 + x) * 4];
            const int red = x < 16 ? 0 : 128;
            EXPECT_NEAR(p[0], red, 6) << x << "," << y;
            EXPECT_NEAR(p[1], 0, 6) << x << "," << y;
            EXPECT_NEAR(p[2], 0, 6) << x << "," << y;
        }
    }
}

TEST(PreviewScheme, PageScriptAsksOurAddressWithTheKeyHeader) {
    std::string script = app::script_api_source("page-key-1");
    // The script must end up with the key, the address and the header name in this order; a
    // changed address or header name on one side alone would leave the page without frames.
    EXPECT_NE(script.find(R"(("page-key-1", "kavri://localhost/preview/", "X-Kavri-Page-Key"))"), std::string::npos);
}
