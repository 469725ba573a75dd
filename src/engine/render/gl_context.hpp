// An off-screen OpenGL ES 3.0 context through EGL, without a window: the surfaceless platform
// first, then an enumerated EGL device, then the default display. The context is made current on
// the creating thread. A thread that made a context current releases it when it ends, so that
// another thread can then use the context and destroy it with its objects; while the thread
// that has it current is alive, no other thread can.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kavriconverter_lib::engine {

// Set to any value but "0" to make EGL look absent (context creation then fails as on a machine
// without a usable driver).
inline constexpr std::string_view kDisableEglEnv = "KAVRI_DISABLE_EGL";

class GlContext {
public:
    // Fails with a Render error: "No suitable GPU adapter found" when no EGL display with an
    // OpenGL ES 3 configuration exists, "GPU device creation failed: {}" when the context cannot
    // be created or made current.
    static Result<std::unique_ptr<GlContext>> create();

    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // Makes the context current on the calling thread when it is not already.
    Status make_current();
    // GL_RENDERER of the context, for example "llvmpipe (LLVM 15.0.6, 256 bits)".
    const std::string& device_name() const { return device_name_; }

private:
    GlContext() = default;

    void* display_ = nullptr;  // EGLDisplay
    void* context_ = nullptr;  // EGLContext
    void* surface_ = nullptr;  // EGLSurface, a 1x1 pbuffer when surfaceless contexts are missing
    std::string device_name_;
};

}  // namespace kavriconverter_lib::engine
