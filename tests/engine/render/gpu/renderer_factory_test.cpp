/*
 * Checks which concrete renderer create_renderer returns and which log lines it writes, for
 * different environment variables and frame sizes. Most tests first put the environment in place
 * with ScopedEnv, then call create_logged, which hands back the renderer together with the records
 * of its creation. The type is checked by dynamic_cast and the log text word for word where the
 * outcome does not depend on the machine. Tests that need a GPU renderer are compiled only when
 * KAVRI_HAVE_GPU is set.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/render/renderer_factory.hpp"
#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_gpu_renderer.hpp"
#include "engine/render/gpu/gpu_scene.hpp"
#include "log.hpp"

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

namespace {

constexpr const char* kTarget = "kavriconverter_lib::engine::swf_render_engine";

// Holds an environment variable at a value for one scope. The environment belongs to the whole
// process, so without the restore a forced choice would leak into later tests.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // An empty old_ means the variable did not exist, which differs from existing with an
        // empty value; it is then removed, not set.
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct Created {
    std::unique_ptr<Renderer> renderer;
    std::vector<log::Record> records;
};

Created create_logged(uint32_t width, uint32_t height) {
    auto capture = std::make_shared<log::CaptureSink>();
    // The capture has to be in place before create_renderer runs, or its lines would be missed.
    log::ScopedSink guard(capture);
    Created out;
    out.renderer = create_renderer(width, height);
    // Taken right after creation, so lines logged later, for example while drawing a frame, are
    // not in the result.
    out.records = capture->records();
    return out;
}

}  // namespace

TEST(RendererFactory, SoftwareRasterisersAreRecognised) {
    EXPECT_TRUE(is_software_rasteriser("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_TRUE(is_software_rasteriser("softpipe"));
    EXPECT_FALSE(is_software_rasteriser("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
    EXPECT_FALSE(is_software_rasteriser(""));
}

TEST(RendererFactory, TheCpuRendererCanBeForced) {
    ScopedEnv env(kRendererEnv.data(), "cpu");
    auto created = create_logged(64, 48);
    ASSERT_NE(dynamic_cast<CpuRenderer*>(created.renderer.get()), nullptr);
    // ASSERT, since records[0] is read next and indexing an empty vector is undefined.
    ASSERT_EQ(created.records.size(), 1u);
    EXPECT_EQ(created.records[0].level, log::Level::Info);
    EXPECT_EQ(created.records[0].message, "[RenderEngine] Using CPU renderer 64x48 (KAVRI_RENDERER=cpu)");
}

TEST(RendererFactory, AnUnknownChoiceIsNamedBeforeTheAutomaticOne) {
    // Upper case on purpose: the value is matched case-sensitively, so GPU counts as unknown.
    ScopedEnv env(kRendererEnv.data(), "GPU");
    auto created = create_logged(64, 48);
    // Which renderer the automatic choice gives depends on the machine, so only its existence is
    // checked.
    ASSERT_NE(created.renderer, nullptr);
    ASSERT_EQ(created.records.size(), 2u);
    EXPECT_EQ(created.records[0].level, log::Level::Warn);
    EXPECT_EQ(created.records[0].target, kTarget);
    EXPECT_EQ(created.records[0].message,
              "[RenderEngine] KAVRI_RENDERER=GPU is neither gpu nor cpu; choosing the renderer automatically");
    // Then the automatic choice's own line.
    EXPECT_EQ(created.records[1].message.rfind("[RenderEngine] ", 0), 0u) << created.records[1].message;
    EXPECT_EQ(created.records[1].message.find("KAVRI_RENDERER"), std::string::npos) << created.records[1].message;
}

#if KAVRI_HAVE_GPU
// Without a forced choice a software GL device is passed over for the CPU renderer; real
// hardware is used.
TEST(RendererFactory, ASoftwareGlDeviceGoesToTheCpuRenderer) {
    ScopedEnv env(kRendererEnv.data(), "");
    // The expected result depends on the device, so a renderer is created directly first to learn
    // its name. Without a device the test is skipped.
    auto probe = GpuRenderer::create(64, 48);
    if (!probe) GTEST_SKIP() << "no GL device: " << probe.error().to_string();
    const std::string device = (*probe)->device_name();
    // Frees the probe before the factory creates its own renderer; the name was copied into a
    // string above and stays valid.
    probe->reset();
    auto created = create_logged(64, 48);
    ASSERT_EQ(created.records.size(), 1u);
    EXPECT_EQ(created.records[0].level, log::Level::Info);
    if (is_software_rasteriser(device)) {
        ASSERT_NE(dynamic_cast<CpuRenderer*>(created.renderer.get()), nullptr);
        EXPECT_EQ(created.records[0].message,
                  fmt::format("[RenderEngine] GL device \"{}\" is a software rasteriser, slower than the CPU "
                              "renderer; using CPU renderer 64x48",
                              device));
    } else {
        ASSERT_NE(dynamic_cast<GpuRenderer*>(created.renderer.get()), nullptr);
    }
}

// A forced gpu is kept whatever the device is, software rasterisers included, so there is no
// branch on the device name and no skip.
TEST(RendererFactory, ChoosesTheGpuRendererWhenForced) {
    ScopedEnv env(kDisableEglEnv.data(), "0");  // "0" does not disable EGL
    ScopedEnv forced(kRendererEnv.data(), "gpu");
    auto created = create_logged(64, 48);
    ASSERT_NE(dynamic_cast<GpuRenderer*>(created.renderer.get()), nullptr);
    EXPECT_EQ(created.renderer->size(), (std::pair<uint32_t, uint32_t>{64, 48}));
    ASSERT_EQ(created.records.size(), 1u);
    EXPECT_EQ(created.records[0].level, log::Level::Info);
    EXPECT_EQ(created.records[0].target, kTarget);
    EXPECT_EQ(created.records[0].message, "[RenderEngine] Using GPU renderer (OpenGL ES) 64x48");
}
#endif

// Stands outside the KAVRI_HAVE_GPU block, so builds with and without the GPU renderer must give
// the same warning.
TEST(RendererFactory, FallsBackToTheCpuRendererWithoutEgl) {
    ScopedEnv env(kDisableEglEnv.data(), "1");
    auto created = create_logged(64, 48);
    ASSERT_NE(dynamic_cast<CpuRenderer*>(created.renderer.get()), nullptr);
    EXPECT_EQ(created.renderer->size(), (std::pair<uint32_t, uint32_t>{64, 48}));
    ASSERT_EQ(created.records.size(), 1u);
    EXPECT_EQ(created.records[0].level, log::Level::Warn);
    EXPECT_EQ(created.records[0].target, kTarget);
    EXPECT_EQ(created.records[0].message,
              "[RenderEngine] GPU renderer failed (Render error: No suitable GPU adapter found), falling back to CPU");
    // Draws one small item to show that the fallback renderer works and keeps the requested width.
    auto frame = created.renderer->render_frame(0xFF0000FFu, {kavri_test::rect(0, 0, 8, 8, {0, 1, 0, 1})});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64u);
}

#if KAVRI_HAVE_GPU
TEST(RendererFactory, SizesTheGpuCannotTakeGoToTheCpuRenderer) {
    // 0x0 lies below the lower limit on both sides. In 9000x10 only the width exceeds 8192, so one
    // bad side is enough to refuse the size.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 0}, {9000, 10}}) {
        auto created = create_logged(w, h);
        ASSERT_NE(dynamic_cast<CpuRenderer*>(created.renderer.get()), nullptr) << w << "x" << h;
        ASSERT_EQ(created.records.size(), 1u);
        EXPECT_EQ(created.records[0].message,
                  fmt::format("[RenderEngine] GPU renderer failed (Render error: GPU device creation failed: render "
                              "target size {}x{} is outside 1..8192), falling back to CPU",
                              w, h));
    }
}
#endif
