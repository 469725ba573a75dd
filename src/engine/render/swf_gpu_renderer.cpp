/*
 * Draws lists of coloured and textured meshes into an off-screen OpenGL ES texture and returns the
 * result as tightly packed RGBA rows. With KAVRI_HAVE_GPU set, create checks the size, opens a
 * context and has init_objects build the GL objects and fixed pipeline state that later draws rely
 * on. render_frame then clears the target and walks the items in order: untextured runs are
 * batched to GL, while textured runs are rasterised on the CPU over the current picture. Pixels
 * cross between the two through read_back and upload. Without the flag, create and render_frame
 * return an error.
 */
#include "engine/render/swf_gpu_renderer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "log.hpp"

#include "engine/render/swf_cpu_renderer.hpp"
#include "numeric.hpp"

#if KAVRI_HAVE_GPU
#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
#endif

namespace kavriconverter_lib::engine {

namespace {
constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::swf_gpu_renderer";
}  // namespace


namespace {

AppError device_failure(const std::string& what) {
    return AppError::render(fmt::format("GPU device creation failed: {}", what));
}

AppError readback_failure(const std::string& what) {
    return AppError::render(fmt::format("GPU read-back failed: {}", what));
}

// Rounds a row up to a multiple of 64 pixels, which is 256 bytes of RGBA: 100 becomes 128, while
// 64 stays 64. The sum is taken in 64 bits so it cannot wrap.
uint32_t padded_row_pixels(uint32_t width) { return static_cast<uint32_t>((uint64_t{width} + 63) & ~uint64_t{63}); }

}  // namespace

#if KAVRI_HAVE_GPU

namespace {

// Positions arrive in pixels and the uniform matrix takes them to clip space. The three locations
// must match the attribute pointers set in init_objects, and the block is a single mat4, hence the
// 64-byte uniform buffer.
constexpr const char* kVertexShader = R"(#version 300 es
layout(std140) uniform Uniforms {
    mat4 transform;
} uniforms;
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 uv;
out vec4 v_color;
void main() {
    gl_Position = uniforms.transform * vec4(position, 0.0, 1.0);
    v_color = color;
}
)";

// Writes the colour with its alpha not multiplied in, because the blend state multiplies by source
// alpha. An item's vertices share one colour, so interpolation leaves the area flat.
constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
in vec4 v_color;
layout(location = 0) out vec4 frag_color;
void main() {
    frag_color = v_color;
}
)";

// GpuVertex: position (2 floats), color (4 floats), uv (2 floats); 32 bytes.
constexpr GLsizei kVertexStride = 32;
// Eight floats of four bytes make up kVertexStride. A change to the vertex layout has to touch
// both constants, the attribute offsets and the data array in draw_untextured.
constexpr size_t kFloatsPerVertex = 8;
// A batch of untextured items is flushed once it holds this many vertices.
constexpr size_t kBatchVertices = size_t{1} << 20;

// Attaches a debug name to a GL object, or does nothing when GL_KHR_debug is not offered. The
// function pointer is looked up once, on the first call, so a context must be current by then.
void set_label(GLenum type, GLuint name, const char* label) {
    static const auto object_label = [] {
        const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        // The extension string is checked first because eglGetProcAddress may return a non-null
        // pointer even for a function the context does not support.
        bool present = extensions != nullptr && std::strstr(extensions, "GL_KHR_debug") != nullptr;
        return present ? reinterpret_cast<PFNGLOBJECTLABELKHRPROC>(eglGetProcAddress("glObjectLabelKHR")) : nullptr;
    }();
    // A length of -1 tells GL that the label is null-terminated.
    if (object_label != nullptr) object_label(type, name, -1, label);
}

std::string gl_error_text(GLenum code) {
    switch (code) {
        case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
        default: return fmt::format("GL error 0x{:04X}", static_cast<unsigned>(code));
    }
}

// The first error recorded since the last call, clearing all of them.
GLenum take_gl_error() {
    GLenum first = GL_NO_ERROR;
    // GL can hold several error flags at once, so one glGetError call may not empty them. The cap
    // of 16 keeps the loop finite if a driver goes on reporting errors.
    for (int i = 0; i < 16; ++i) {
        GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = e;
    }
    return first;
}

// On success the caller owns the returned shader and must delete it. On failure the shader is
// deleted here and the error carries the compiler log, cut to fit the 1024-byte buffer.
Result<GLuint> compile_shader(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        glDeleteShader(shader);
        return fail(device_failure(fmt::format("shader compilation failed: {}", log)));
    }
    set_label(GL_SHADER_KHR, shader, "SWF Solid Fill Shader");
    return shader;
}

// The item colour as the 8-bit value the CPU renderer fills with (scaled, clamped, truncated),
// so that both renderers blend the same source colour.
float quantised_channel(float value) {
    // For example, 0.5 gives 127.5, truncates to 127 and returns 127/255, about 0.498. fmax
    // returns its other argument when given a NaN, so a NaN channel becomes 0.
    return static_cast<float>(saturating_cast<uint8_t>(std::fmin(std::fmax(value * 255.0f, 0.0f), 255.0f))) / 255.0f;
}

}  // namespace

// Makes no GL calls: the object is not ready to draw until init_objects has succeeded, which
// create sees to.
GpuRenderer::GpuRenderer(std::unique_ptr<GlContext> gl, uint32_t width, uint32_t height)
    : gl_(std::move(gl)), width_(width), height_(height), padded_width_(padded_row_pixels(width)) {}

// Runs the checks that need no GL first, then opens the context, compares the size with the
// driver's limits and builds the objects. A size refused by the first checks costs no context.
Result<std::unique_ptr<GpuRenderer>> GpuRenderer::create(uint32_t width, uint32_t height) {
    auto size_refused = [&](uint32_t limit) {
        return device_failure(fmt::format("render target size {}x{} is outside 1..{}", width, height, limit));
    };
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
        return fail(size_refused(kMaxDimension));
    // Computed in 64 bits with the padded width, so it equals the size init_objects later gives
    // the read-back buffer. At 100x50 that is 128 * 4 * 50 = 25600 bytes.
    uint64_t readback_bytes = uint64_t{padded_row_pixels(width)} * 4 * height;
    if (readback_bytes > kMaxReadbackBytes)
        return fail(device_failure(
            fmt::format("read-back buffer of {} bytes exceeds {} bytes", readback_bytes, kMaxReadbackBytes)));

    auto gl = GlContext::create();
    if (!gl) return fail(gl.error());

    // The limits start at zero, so a query that writes nothing leads to a refusal rather than to
    // use of an unset value. The queries need the new context to be current.
    GLint texture_limit = 0, renderbuffer_limit = 0, viewport_limit[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture_limit);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer_limit);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport_limit);
    // The target is a texture used as a framebuffer attachment and covered by one viewport, so the
    // smallest limit decides. Width and height are kept apart because the viewport limit may
    // differ per axis.
    int64_t width_limit = std::min<int64_t>({kMaxDimension, texture_limit, renderbuffer_limit, viewport_limit[0]});
    int64_t height_limit = std::min<int64_t>({kMaxDimension, texture_limit, renderbuffer_limit, viewport_limit[1]});
    if (width > width_limit || height > height_limit)
        return fail(size_refused(static_cast<uint32_t>(std::max<int64_t>(0, std::min(width_limit, height_limit)))));

    // From here the renderer owns the context. If init_objects fails part-way, the unique_ptr runs
    // the destructor, which deletes what was already made.
    std::unique_ptr<GpuRenderer> renderer(new GpuRenderer(std::move(*gl), width, height));
    if (auto status = renderer->init_objects(); !status) return fail(status.error());
    return renderer;
}

// Builds the target, read-back buffer, program and vertex layout, then sets the pipeline state. It
// may return early with some objects created, leaving them for the destructor.
Status GpuRenderer::init_objects() {
    // Drops errors left from earlier calls, so that the check at the end reports only those raised
    // here.
    take_gl_error();

    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    // glTexStorage2D fixes the size and format for the life of the texture, so upload replaces its
    // pixels with glTexSubImage2D instead of allocating again.
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    set_label(GL_TEXTURE, target_, "SWF Render Target");

    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return fail(device_failure("render target framebuffer is incomplete"));

    glGenBuffers(1, &readback_buffer_);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readback_buffer_);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(uint64_t{padded_width_} * 4 * height_), nullptr,
                 GL_STREAM_READ);
    // While a pack buffer is bound, glReadPixels treats its pointer as an offset into that buffer,
    // so the binding is kept only for as long as it is needed.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    set_label(GL_BUFFER_KHR, readback_buffer_, "SWF Readback Buffer");

    auto vertex_shader = compile_shader(GL_VERTEX_SHADER, kVertexShader);
    if (!vertex_shader) return fail(vertex_shader.error());
    auto fragment_shader = compile_shader(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!fragment_shader) {
        glDeleteShader(*vertex_shader);
        return fail(fragment_shader.error());
    }
    program_ = glCreateProgram();
    glAttachShader(program_, *vertex_shader);
    glAttachShader(program_, *fragment_shader);
    glLinkProgram(program_);
    // The shaders are not kept once the program exists.
    glDeleteShader(*vertex_shader);
    glDeleteShader(*fragment_shader);
    GLint linked = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        char log[1024] = {};
        glGetProgramInfoLog(program_, sizeof log, nullptr, log);
        return fail(device_failure(fmt::format("shader program link failed: {}", log)));
    }
    set_label(GL_PROGRAM_KHR, program_, "SWF Solid Fill Pipeline");

    GLuint block = glGetUniformBlockIndex(program_, "Uniforms");
    if (block == GL_INVALID_INDEX) return fail(device_failure("uniform block missing"));
    glUniformBlockBinding(program_, block, 0);
    glGenBuffers(1, &uniform_buffer_);
    glBindBuffer(GL_UNIFORM_BUFFER, uniform_buffer_);
    // 64 bytes hold the 16 floats of the matrix; draw_untextured fills them in before each draw.
    glBufferData(GL_UNIFORM_BUFFER, 64, nullptr, GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, uniform_buffer_);
    set_label(GL_BUFFER_KHR, uniform_buffer_, "SWF Transform Uniform");

    glGenVertexArrays(1, &vertex_array_);
    glBindVertexArray(vertex_array_);
    glGenBuffers(1, &vertex_buffer_);
    glGenBuffers(1, &index_buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    // The index buffer binding is stored in the vertex array object, which stays bound. That is
    // why draw_untextured can refill the index buffer without binding it again.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    set_label(GL_BUFFER_KHR, vertex_buffer_, "SWF Vertex Buffer");
    set_label(GL_BUFFER_KHR, index_buffer_, "SWF Index Buffer");
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(0));
    glEnableVertexAttribArray(1);
    // Byte offsets follow the vertex layout: position takes bytes 0 to 7, colour 8 to 23 and uv 24
    // to 31.
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(24));

    // Pipeline state, set once: the context is used by this renderer only. Straight-alpha
    // blending: colour = src * src_alpha + dst * (1 - src_alpha), alpha = src + dst * (1 - src_alpha).
    glUseProgram(program_);
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    // With culling off, triangles of either winding are drawn, so meshes need no consistent vertex
    // order.
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DITHER);
    glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    glDisable(GL_SAMPLE_COVERAGE);
    glFrontFace(GL_CCW);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // Alpha has its own factors so that an opaque target stays opaque: a source alpha of 0.5 over
    // 1 gives 0.5 + 1 * 0.5 = 1. Using the colour factors would give 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    // GL errors stay recorded until read, so this one check covers the unchecked calls above.
    if (GLenum e = take_gl_error(); e != GL_NO_ERROR) return fail(device_failure(gl_error_text(e)));
    return {};
}

GpuRenderer::~GpuRenderer() {
    // Destroying the context releases every object; delete them first when it is ours to use.
    if (!gl_) return;
    // The delete calls act on the current context, so it has to be made current on this thread
    // first. The context member itself is destroyed after this body ends.
    if (auto current = gl_->make_current(); !current) {
        log::warn(kLogTarget, "[GpuRenderer] Destroyed on a thread that cannot use its GL context ({}); its GL "
                              "objects are released only with the context",
                  current.error().to_string());
        return;
    }
    // The delete calls ignore names that are zero, so objects init_objects never reached do no
    // harm here.
    GLuint buffers[] = {readback_buffer_, uniform_buffer_, vertex_buffer_, index_buffer_};
    glDeleteBuffers(4, buffers);
    glDeleteVertexArrays(1, &vertex_array_);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &target_);
    if (program_ != 0) glDeleteProgram(program_);
}

// Red is the lowest byte of the word, then green, blue and alpha: 0xFF0000FF is opaque red.
// glClear replaces the pixels without blending, so a background alpha below 255 is stored as
// given. The caller must have made the context current.
void GpuRenderer::clear_target(ColorWord background) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glClearColor(static_cast<float>((background & 0xFF) / 255.0), static_cast<float>(((background >> 8) & 0xFF) / 255.0),
                 static_cast<float>(((background >> 16) & 0xFF) / 255.0),
                 static_cast<float>(((background >> 24) & 0xFF) / 255.0));
    glClear(GL_COLOR_BUFFER_BIT);
}

// With no error to return, a context that cannot be made current leaves the target unchanged.
void GpuRenderer::clear(ColorWord background) {
    if (!gl_->make_current()) return;
    clear_target(background);
}

void GpuRenderer::draw_meshes(const std::vector<DrawItem>& items) {
    // Does not clear first, so items land on whatever the target holds. Textured items are drawn
    // here too, as flat areas of their item colour, since draw_untextured does not look at the
    // texture. A failure is dropped.
    if (!gl_->make_current()) return;
    (void)draw_untextured(items.data(), items.data() + items.size());
}

// Draws the items as solid areas of their colours in list order, batched into as few draws as
// the batch size allows (GL blends primitives in submission order, so the picture is the same).
// Triangles with an index outside their mesh and a trailing partial triangle are dropped.
Status GpuRenderer::draw_untextured(const DrawItem* begin, const DrawItem* end) {
    // Pixel (0, 0) at the top left of the image; GL's window origin is the bottom left and the
    // read-back starts at window row 0, so pixel row y lands on window row y (no flips needed).
    const float w = static_cast<float>(width_);
    const float h = static_cast<float>(height_);
    // Stored column by column, as GL expects, so the last four values are the translation. It maps
    // x to 2x/w - 1: with a width of 200, x = 0 gives -1, x = 50 gives -0.5 and x = 200 gives 1.
    const float projection[16] = {2.0f / w, 0, 0, 0, 0, 2.0f / h, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};

    // Sends the pending batch as one draw and empties both scratch vectors. Clearing keeps their
    // capacity, so later batches can reuse the memory.
    auto flush = [&]() -> Status {
        // Vertices can be pending without indices when every triangle of their meshes was dropped;
        // they are thrown away so that the next mesh starts at vertex 0.
        if (index_scratch_.empty()) {
            vertex_scratch_.clear();
            return {};
        }
        glBindBuffer(GL_UNIFORM_BUFFER, uniform_buffer_);
        glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof projection, projection);
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
        // glBufferData gives the buffer a new store, so an earlier draw still in progress keeps
        // the data it was given.
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_scratch_.size() * sizeof(float)),
                     vertex_scratch_.data(), GL_STREAM_DRAW);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(index_scratch_.size() * sizeof(uint32_t)),
                     index_scratch_.data(), GL_STREAM_DRAW);
        // glDrawElements takes a signed 32-bit count, so it is capped at 2147483646, the largest
        // multiple of three that fits.
        size_t count = std::min<size_t>(index_scratch_.size() / 3 * 3, INT_MAX / 3 * 3);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(count), GL_UNSIGNED_INT, nullptr);
        vertex_scratch_.clear();
        index_scratch_.clear();
        return {};
    };

    try {
        for (const DrawItem* item = begin; item != end; ++item) {
            const Mesh& mesh = item->mesh;
            const size_t vertex_count = mesh.vertices.size();
            if (vertex_count == 0 || mesh.indices.size() < 3) continue;
            size_t base = vertex_scratch_.size() / kFloatsPerVertex;
            // Flushes before a mesh that would take the batch past the limit: 1000000 pending plus
            // 100000 new exceeds 1048576. A mesh is not split, so one larger than the limit is
            // accepted when the batch is empty.
            if (base != 0 && (base + vertex_count > kBatchVertices || base + vertex_count > UINT32_MAX)) {
                if (auto s = flush(); !s) return s;
                base = 0;
            }
            // Indices are 32-bit, so a mesh with more vertices than that cannot be addressed and
            // is skipped.
            if (vertex_count > UINT32_MAX) continue;
            const float r = quantised_channel(item->color[0]), g = quantised_channel(item->color[1]),
                        b = quantised_channel(item->color[2]), a = quantised_channel(item->color[3]);
            for (const MeshVertex& v : mesh.vertices) {
                const float data[kFloatsPerVertex] = {v.position[0], v.position[1], r, g, b, a, v.uv[0], v.uv[1]};
                vertex_scratch_.insert(vertex_scratch_.end(), data, data + kFloatsPerVertex);
            }
            const size_t whole = mesh.indices.size() / 3 * 3;
            for (size_t i = 0; i < whole; i += 3) {
                uint32_t i0 = mesh.indices[i], i1 = mesh.indices[i + 1], i2 = mesh.indices[i + 2];
                // Checked against this mesh alone, before the offset is added. With a base of 4
                // and 4 vertices, index 3 becomes 7, but index 4 would become 8 and pick up the
                // next mesh's first vertex.
                if (i0 >= vertex_count || i1 >= vertex_count || i2 >= vertex_count) continue;
                const auto offset = static_cast<uint32_t>(base);
                index_scratch_.push_back(offset + i0);
                index_scratch_.push_back(offset + i1);
                index_scratch_.push_back(offset + i2);
            }
        }
        return flush();
    } catch (const std::bad_alloc&) {
        // Leaves no half-built batch for the next call to draw. Batches flushed before the failure
        // stay in the target.
        vertex_scratch_.clear();
        index_scratch_.clear();
        return fail(AppError::render("GPU draw failed: out of memory for the vertex batch"));
    }
}

// Copies the target into `out` (width * height * 4 bytes, rows top to bottom) through the
// read-back buffer, whose rows are padded to padded_width pixels.
Status GpuRenderer::read_back(std::vector<uint8_t>& out) {
    // Output rows are tight while buffer rows are padded: at a width of 100 they take 400 and 512
    // bytes.
    const size_t row_bytes = size_t{width_} * 4;
    const size_t pitch = size_t{padded_width_} * 4;
    const size_t buffer_bytes = pitch * height_;
    try {
        out.assign(row_bytes * height_, 0);
    } catch (const std::bad_alloc&) {
        return fail(AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width_, height_)));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readback_buffer_);
    // Makes GL write rows at the padded pitch that the copy below steps by. It is put back to 0,
    // meaning rows as wide as the read, straight afterwards.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(padded_width_));
    // With the pack buffer bound, the null pointer means offset 0 in that buffer.
    glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // Mapping for reading waits until the GPU has finished writing the pixels.
    const auto* mapped = static_cast<const uint8_t*>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(buffer_bytes), GL_MAP_READ_BIT));
    // The flag is taken and reset together, so it fails one read-back and the next runs normally.
    // The buffer is still mapped and unmapped on that path.
    const bool forced_failure = fail_next_readback_;
    fail_next_readback_ = false;
    bool copied = false;
    if (mapped != nullptr && !forced_failure) {
        for (size_t y = 0; y < height_; ++y) std::memcpy(out.data() + y * row_bytes, mapped + y * pitch, row_bytes);
        copied = true;
    }
    // Unmapping returns false if the contents were lost while mapped, in which case the copied
    // bytes cannot be used. A buffer that was never mapped must not be unmapped, so a null pointer
    // skips the call.
    const bool unmapped = mapped == nullptr || glUnmapBuffer(GL_PIXEL_PACK_BUFFER) == GL_TRUE;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Also picks up errors from earlier clears, draws and uploads, which do not check for
    // themselves, so a failed draw is reported here as a read-back failure.
    const GLenum error = take_gl_error();
    if (!copied || !unmapped || error != GL_NO_ERROR) {
        // On failure the caller gets zeroed pixels, not a partly copied picture.
        std::fill(out.begin(), out.end(), uint8_t{0});
        std::string why = error != GL_NO_ERROR ? gl_error_text(error)
                          : !copied            ? std::string("the read-back buffer could not be mapped")
                                               : std::string("the read-back buffer contents were lost");
        return fail(readback_failure(why));
    }
    return {};
}

// Overwrites the whole target without blending. The layer must hold width * height * 4 bytes, top
// row first, as read_back and make_filled_frame supply.
void GpuRenderer::upload(const std::vector<uint8_t>& layer) {
    // With an unpack buffer bound, the data pointer would be taken as an offset into it.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                    GL_UNSIGNED_BYTE, layer.data());
}

Result<RgbaFrame> GpuRenderer::render_frame(ColorWord background, const std::vector<DrawItem>& items) {
    if (auto s = gl_->make_current(); !s) return fail(s.error());
    // Clears old errors so that a failure reported below belongs to this frame.
    take_gl_error();
    clear_target(background);

    // Items are drawn in list order: untextured runs on the GPU, textured runs rasterised on the
    // CPU onto the target's current contents and uploaded back.
    bool target_is_background = true;
    std::vector<uint8_t> layer;
    // For items U U T T U, with T textured, the loop draws two, reads back, rasterises two,
    // uploads and draws one, and the frame is read back at the end. An empty list skips the loop
    // and returns the plain background.
    const DrawItem* cursor = items.data();
    const DrawItem* const end = items.data() + items.size();
    while (cursor != end) {
        const bool textured = cursor->mesh.texture.has_value();
        // The item at the cursor always matches itself, so a run has at least one item and the
        // outer loop moves forward.
        const DrawItem* run_end = cursor;
        while (run_end != end && run_end->mesh.texture.has_value() == textured) ++run_end;
        if (!textured) {
            if (auto s = draw_untextured(cursor, run_end); !s) return fail(s.error());
            target_is_background = false;
        } else {
            // True only when the first run is textured. Nothing has been drawn yet, so filling a
            // frame in memory replaces a read-back from the GPU.
            if (target_is_background) {
                auto filled = make_filled_frame(width_, height_, background);
                if (!filled) return fail(filled.error());
                layer = std::move(filled->data);
            } else if (auto s = read_back(layer); !s) {
                return fail(s.error());
            }
            for (const DrawItem* item = cursor; item != run_end; ++item) {
                // Drawn straight into the layer in list order, so textured items cover or blend
                // with what came before them.
                auto drawn = rasterize_textured_mesh(layer, item->mesh, *item->mesh.texture, width_, height_);
                if (!drawn) return fail(drawn.error());
            }
            if (run_end == end) {
                // The layer is the finished frame: no upload and second read-back.
                if (GLenum e = take_gl_error(); e != GL_NO_ERROR) return fail(readback_failure(gl_error_text(e)));
                RgbaFrame frame;
                frame.data = std::move(layer);
                frame.width = width_;
                frame.height = height_;
                return frame;
            }
            // Later untextured items must blend over the textured ones, so the picture goes back
            // to the target first.
            upload(layer);
            target_is_background = false;
        }
        cursor = run_end;
    }

    RgbaFrame frame;
    if (auto s = read_back(frame.data); !s) return fail(s.error());
    frame.width = width_;
    frame.height = height_;
    return frame;
}

#else  // !KAVRI_HAVE_GPU

GpuRenderer::GpuRenderer(std::unique_ptr<GlContext> gl, uint32_t width, uint32_t height)
    : gl_(std::move(gl)), width_(width), height_(height), padded_width_(padded_row_pixels(width)) {}

// Always fails, so callers get an error instead of a renderer. The two void casts mention helpers
// that this build otherwise leaves unused, which avoids compiler warnings.
Result<std::unique_ptr<GpuRenderer>> GpuRenderer::create(uint32_t, uint32_t) {
    (void)device_failure;
    (void)readback_failure;
    return fail(AppError::render("No suitable GPU adapter found"));
}

GpuRenderer::~GpuRenderer() = default;
void GpuRenderer::clear(ColorWord) {}
void GpuRenderer::draw_meshes(const std::vector<DrawItem>&) {}
Result<RgbaFrame> GpuRenderer::render_frame(ColorWord, const std::vector<DrawItem>&) {
    return fail(AppError::render("No suitable GPU adapter found"));
}

#endif

// Shared by both builds: the scaling runs on the CPU, makes no GL calls and leaves the target as
// it was. The result has the renderer's own size.
Result<RgbaFrame> GpuRenderer::compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                                    uint32_t source_height, ColorWord background) {
    return scale_nearest_frame(rgba, source_width, source_height, background, width_, height_);
}

}  // namespace kavriconverter_lib::engine
