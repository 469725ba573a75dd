#include "engine/render/gl_context.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#if KAVRI_HAVE_GPU
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#endif

namespace kavriconverter_lib::engine {

namespace {

// Shared by three cases: EGL disabled through the environment, no display that qualifies, and a
// build without GPU support.
constexpr const char* kNoAdapter = "No suitable GPU adapter found";

// Unset, empty and exactly "0" leave EGL enabled; "00" or "false" disable it, because the whole
// text is compared.
[[maybe_unused]] bool egl_disabled_by_environment() {
    const char* value = std::getenv(std::string(kDisableEglEnv).c_str());
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// For failures after a display was found, which keeps them apart from the no-adapter error.
[[maybe_unused]] AppError device_failure(const std::string& what) {
    return AppError::render(fmt::format("GPU device creation failed: {}", what));
}

}  // namespace

#if KAVRI_HAVE_GPU

namespace {

// EGL displays are process-wide per platform and shared by every context on them. A display stays
// initialised (initialising it again does nothing) and is never terminated: terminating unloads
// the driver, which leaks memory on every load cycle and would pull the display from under other
// renderers.
std::mutex g_display_mutex;

// Compares whole space-separated words, so a name that is only the start of a longer extension
// does not match. A null list counts as empty.
bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t end = rest.find(' ');
        std::string_view word = rest.substr(0, end);
        if (word == name) return true;
        // Must stop at the last word: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// eglGetError resets the code it returns, so it has to be read straight after the failed call.
std::string egl_error_text(EGLint code) {
    switch (code) {
        case EGL_SUCCESS: return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
        case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
        case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
        default: return fmt::format("EGL error 0x{:04X}", static_cast<unsigned>(code));
    }
}

// A context stays current on a thread until released; one left current on a thread that ends
// could never be made current elsewhere, so its objects could not be deleted and its
// destruction would be deferred for ever. Every thread that makes a context current releases
// it when it ends.
struct ReleaseAtThreadExit {
    ~ReleaseAtThreadExit() {
        // Asks for whichever context is current now; the one that armed the guard may have been
        // replaced since.
        if (eglGetCurrentContext() != EGL_NO_CONTEXT)
            eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglReleaseThread();
    }
};

// The object is constructed the first time a thread gets here, which registers its destructor for
// the end of that thread; later calls on the thread change nothing.
void release_at_thread_exit() {
    thread_local ReleaseAtThreadExit release;
    (void)release;
}

bool initialise_display(EGLDisplay display) {
    if (display == EGL_NO_DISPLAY) return false;
    std::lock_guard lock(g_display_mutex);
    EGLint major = 0, minor = 0;
    return eglInitialize(display, &major, &minor) == EGL_TRUE;
}

// An OpenGL ES 3 capable configuration with 8-bit RGBA; pbuffer support is wanted only when the
// context needs a stand-in surface.
bool choose_config(EGLDisplay display, bool need_pbuffer, EGLConfig* config) {
    // The explicit 0 for the surface type matters: left out, EGL would default to requiring window
    // support. The colour sizes are minimums.
    const EGLint attributes[] = {
        EGL_SURFACE_TYPE, need_pbuffer ? EGL_PBUFFER_BIT : 0,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
        EGL_NONE,
    };
    EGLint count = 0;
    // eglChooseConfig can succeed with no match, so the count is checked as well.
    return eglChooseConfig(display, attributes, config, 1, &count) == EGL_TRUE && count > 0;
}

struct DisplayCandidate {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    bool surfaceless = false;
};

// Writes the candidate only when each step has passed, so a failed probe leaves nothing behind for
// the next one. Extensions can be read only from an initialised display, and they decide whether
// the configuration must support pbuffers.
bool try_display(EGLDisplay display, DisplayCandidate* out) {
    if (!initialise_display(display)) return false;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return false;
    bool surfaceless = has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
    EGLConfig config = nullptr;
    if (!choose_config(display, !surfaceless, &config)) return false;
    *out = DisplayCandidate{display, config, surfaceless};
    return true;
}

bool find_display(DisplayCandidate* out) {
    // Without a display this returns the client extensions, which tell what platforms can be asked
    // for. If EGL has none to report, both platform branches are skipped and the default display
    // is tried.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display != nullptr && has_extension(client, "EGL_MESA_platform_surfaceless")) {
        if (try_display(get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr), out))
            return true;
    }
    if (get_platform_display != nullptr && has_extension(client, "EGL_EXT_device_enumeration") &&
        has_extension(client, "EGL_EXT_platform_device")) {
        auto query_devices =
            reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        // EGL writes at most 16 entries and sets count to the number written, so the loop stays
        // inside the array.
        EGLDeviceEXT devices[16];
        EGLint count = 0;
        if (query_devices != nullptr && query_devices(16, devices, &count) == EGL_TRUE) {
            for (EGLint i = 0; i < count; ++i) {
                if (try_display(get_platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr), out))
                    return true;
            }
        }
    }
    return try_display(eglGetDisplay(EGL_DEFAULT_DISPLAY), out);
}

}  // namespace

Result<std::unique_ptr<GlContext>> GlContext::create() {
    if (egl_disabled_by_environment()) return fail(AppError::render(kNoAdapter));
    DisplayCandidate candidate;
    if (!find_display(&candidate)) return fail(AppError::render(kNoAdapter));

    std::unique_ptr<GlContext> gl(new GlContext());
    gl->display_ = candidate.display;

    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
    EGLContext context = eglCreateContext(candidate.display, candidate.config, EGL_NO_CONTEXT, context_attributes);
    // The error is read while the return value is built, before the destructor of gl makes further
    // EGL calls.
    if (context == EGL_NO_CONTEXT) return fail(device_failure(egl_error_text(eglGetError())));
    gl->context_ = context;

    EGLSurface surface = EGL_NO_SURFACE;
    if (!candidate.surfaceless) {
        const EGLint pbuffer_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(candidate.display, candidate.config, pbuffer_attributes);
        if (surface == EGL_NO_SURFACE) return fail(device_failure(egl_error_text(eglGetError())));
        gl->surface_ = surface;
    }
    if (eglMakeCurrent(candidate.display, surface, surface, context) != EGL_TRUE)
        return fail(device_failure(egl_error_text(eglGetError())));
    release_at_thread_exit();

    // Starts at 0, so a query that writes nothing also ends in the version error.
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    if (major < 3) return fail(device_failure("OpenGL ES 3.0 is not supported"));
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    gl->device_name_ = renderer != nullptr ? renderer : "";
    return gl;
}

// Copes with a partly built object, whose missing handles are still null. The context is unbound
// first if this thread has it current, as EGL puts off destroying a current context. The display
// stays initialised for other users.
GlContext::~GlContext() {
    if (display_ == nullptr) return;
    if (context_ != nullptr) {
        if (eglGetCurrentContext() == context_)
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
    }
    if (surface_ != nullptr) eglDestroySurface(display_, surface_);
}

Status GlContext::make_current() {
    if (eglGetCurrentContext() == context_) return {};
    // The bound API is per-thread state, and this thread may not be the one that ran create, so it
    // is bound again before the switch.
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE ||
        eglMakeCurrent(display_, surface_, surface_, context_) != EGL_TRUE) {
        return fail(AppError::render(
            fmt::format("GPU context could not be made current: {}", egl_error_text(eglGetError()))));
    }
    release_at_thread_exit();
    return {};
}

#else  // !KAVRI_HAVE_GPU

// This create only fails; the destructor and make_current are defined so that code using the class
// still links.
Result<std::unique_ptr<GlContext>> GlContext::create() {
    return fail(AppError::render(kNoAdapter));
}

GlContext::~GlContext() = default;

Status GlContext::make_current() { return fail(AppError::render(kNoAdapter)); }

#endif

}  // namespace kavriconverter_lib::engine
