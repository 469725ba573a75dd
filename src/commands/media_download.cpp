#include "commands/media_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/pipeline/run_control.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "platform/file_lock.hpp"
#include "platform/http_client.hpp"
#include "platform/known_folders.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::commands";
constexpr std::size_t kSignatureLength = 3;

// The media types known to the download and the import extensions, together.
constexpr std::array<std::string_view, 13> kAcceptedExtensions{
    "swf", "exe", "flv", "avi", "mp4", "m4v", "mkv", "mov", "wmv", "webm", "mpg", "mpeg", "3gp"};

// A head shorter than three bytes matches none of these and gives false.
bool is_swf_signature(std::string_view head) {
    return head.starts_with("FWS") || head.starts_with("CWS") || head.starts_with("ZWS");
}

// Takes what follows the last dot, case unchanged: a.b.mp4 gives mp4. A leading dot alone does not
// count, so .mp4 gives none, while a trailing dot gives an empty extension.
std::optional<std::string> raw_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// Decides the kind from content first and extension second: a body that starts with FWS is swf
// even when the URL says mp4. The extension must already be in lower case, since the list is
// compared exactly.
Result<std::string> media_kind(std::string_view head, const std::optional<std::string>& extension) {
    if (is_swf_signature(head)) return std::string("swf");
    if (!extension) {
        return fail(AppError::job(
            "Could not determine media type from URL; use a link ending in a known extension (mp4, swf, …)"));
    }
    if (std::ranges::find(kAcceptedExtensions, *extension) == kAcceptedExtensions.end()) {
        return fail(AppError::job(fmt::format("Unsupported media type from URL (extension .{})", *extension)));
    }
    // The signature was tested above, so a swf extension that gets this far belongs to a body
    // without the header.
    if (*extension == "swf") {
        return fail(AppError::job("Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"));
    }
    return *extension;
}

class PartFile;

// The part files of the downloads under way in this process.
struct PartRegistry {
    std::mutex mutex;
    std::vector<PartFile*> files;
};

PartRegistry& part_registry() {
    static PartRegistry registry;
    return registry;
}

// A download's body on its way to disk: an exclusive, non-executable file in the downloads folder,
// created with the first byte, locked while this download holds it (start-up removes only part
// files nobody holds) and removed again unless it is committed under its final name. Stopping it
// removes it at once.
class PartFile {
public:
    // Registered before any file exists, so a stop that arrives ahead of the first byte is still
    // recorded and open then refuses.
    explicit PartFile(fs::path path) : path_(std::move(path)) {
        std::lock_guard lock(part_registry().mutex);
        part_registry().files.push_back(this);
    }
    // The registry holds this object's address, so it may be neither copied nor moved.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        {
            // Leaving the registry comes first: after this block stop_active_downloads can no
            // longer reach the object, and the fields below may be read without the lock.
            std::lock_guard lock(part_registry().mutex);
            std::erase(part_registry().files, this);
        }
        fd_.reset();
        if (created_ && !committed_) ::unlink(path_.c_str());
    }

    bool is_open() const { return fd_.valid(); }
    bool stopped() const { return stopped_.load(); }

    Status open() {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return fail(AppError::io(ec));
        platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return fail(AppError::io_errno(errno));
        std::lock_guard lock(part_registry().mutex);
        created_ = true;
        if (!platform::try_lock_file(fd.get())) return fail(AppError::io_errno(errno));
        if (stopped_) return fail(engine::cancelled_error());
        fd_ = std::move(fd);
        return {};
    }

    Status write(std::string_view bytes) {
        if (auto written = platform::write_all(fd_.get(), bytes); !written) return fail(AppError::io(written.error()));
        return {};
    }

    // Renames the file to `target`, replacing a file of that name, and closes it; the lock is held
    // until then.
    Status commit(const fs::path& target) {
        std::error_code ec;
        // If a stop has already unlinked the part file, this rename fails, so a stopped download
        // does not appear under its final name.
        fs::rename(path_, target, ec);
        if (ec) return fail(AppError::io(ec));
        committed_ = true;
        // A late write error can show up only at close, so a failure here counts as a failed
        // download and takes the renamed file away again. release gives up ownership first, which
        // keeps the destructor from closing the descriptor a second time.
        if (::close(fd_.release()) != 0) {
            // Saved at once, because the unlink that follows may overwrite errno.
            const int error = errno;
            ::unlink(target.c_str());
            return fail(AppError::io_errno(error));
        }
        return {};
    }

    // Under the registry's lock.
    void stop_locked() {
        stopped_ = true;
        if (created_) ::unlink(path_.c_str());
    }

private:
    fs::path path_;
    platform::UniqueFd fd_;
    bool created_ = false;  // guarded by the registry's lock until the destructor
    // Touched only by commit and the destructor, not by a stop, so it needs no lock.
    bool committed_ = false;
    // Atomic because the running download polls it through stopped without the registry's lock,
    // while a stop sets it from another thread.
    std::atomic<bool> stopped_{false};
};

// Takes the body's chunks: keeps the first bytes for the signature and streams them all into the
// part file.
struct BodyWriter {
    PartFile& file;
    std::uint64_t size = 0;
    std::string head{};
    // Keeps the original error, since the HTTP client is given only its text; fetch_body returns
    // this one in preference to the client's.
    std::optional<AppError> write_error{};

    // An empty result means that the chunk was taken, a text that it could not be stored. The file
    // is opened by the first chunk, so a request that brings no body creates none.
    std::optional<std::string> accept(std::string_view chunk) {
        Status written = file.is_open() ? Status{} : file.open();
        if (written) written = file.write(chunk);
        if (!written) {
            write_error = written.error();
            return written.error().to_string();
        }
        // The signature may be split over chunks: F followed by WS and more gives head sizes 1 and
        // then 3, because the second call takes only the 2 bytes still wanted.
        if (head.size() < kSignatureLength) head.append(chunk.substr(0, kSignatureLength - head.size()));
        size += chunk.size();
        return std::nullopt;
    }
};

Result<platform::HttpClient> download_client(const DownloadOptions& options) {
    auto client = platform::HttpClient::create(
        {.timeout = options.timeout, .user_agent = std::string(kDownloadUserAgent), .ca_file = options.ca_file});
    if (!client) return fail(AppError::job(fmt::format("HTTP client error: {}", client.error())));
    return std::move(*client);
}

// Runs the GET, streaming the body through `writer` within the size limit; the error texts of
// the request stages.
Status fetch_body(platform::HttpClient& client, const std::string& url, BodyWriter& writer, std::uint64_t max_bytes) {
    const platform::GetOptions get_options{.max_body_bytes = max_bytes,
                                           .stop_requested = [&writer] { return writer.file.stopped(); }};
    auto status = client.get(url, [&](std::string_view chunk) { return writer.accept(chunk); }, get_options);
    if (writer.file.stopped()) return fail(engine::cancelled_error());
    if (!status) {
        if (writer.write_error) return fail(*writer.write_error);
        const platform::HttpError& error = status.error();
        if (error.stage == platform::HttpStage::Request)
            return fail(AppError::job(fmt::format("Download failed: {}", error.message)));
        return fail(AppError::job(fmt::format("Failed to read download body: {}", error.message)));
    }
    if (!platform::is_success(*status)) {
        return fail(AppError::job(fmt::format("Download failed with HTTP {}", platform::status_text(*status))));
    }
    return {};
}

// The longest file name that the folder's file system takes, asked of the nearest folder that
// exists.
std::size_t max_file_name_length(const fs::path& folder) {
    for (fs::path dir = folder;; dir = dir.parent_path()) {
        // pathconf gives -1 for a folder that does not exist yet, as before the first download,
        // and the loop then asks its parent. The root is its own parent, which ends the climb with
        // NAME_MAX.
        const long length = ::pathconf(dir.c_str(), _PC_NAME_MAX);
        if (length > 0) return static_cast<std::size_t>(length);
        if (dir == dir.parent_path()) return NAME_MAX;
    }
}

// The URL name when, behind the prefix, it fits the file system; else none.
std::optional<std::string> fitting_url_name(const std::string& url, std::string_view prefix, const fs::path& folder) {
    std::optional<std::string> name = url_name(url);
    // The sanitized length counts, since that is what reaches the disk. The prefix has 9
    // characters, so with a limit of 255 a name of 246 fits and one of 247 does not.
    if (!name || prefix.size() + sanitize_file_name(*name).size() > max_file_name_length(folder)) return std::nullopt;
    return name;
}

}  // namespace

// Takes the text after the last slash up to a question mark: videos/clip.mp4?t=5 gives clip.mp4. A
// URL ending in a slash has no name.
std::optional<std::string> url_name(std::string_view url) {
    std::size_t slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    name = name.substr(0, name.find('?'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> url_extension(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto extension = raw_extension(*name);
    if (!extension) return std::nullopt;
    return text::to_lower_ascii(*extension);
}

std::optional<std::string> choose_download_file_name(const std::optional<std::string>& name, std::string_view kind) {
    if (!name) return std::nullopt;
    auto extension = raw_extension(*name);
    // Compared with case, unlike url_extension: Clip.MP4 is of kind mp4 but does not keep its name
    // and is saved under the default one.
    if (!extension || *extension != kind) return std::nullopt;
    return name;
}

std::string sanitize_file_name(std::string_view text) {
    std::string clean;
    // Works on code points, not bytes, so each character gives exactly one output byte: "my clip
    // é.mp4" becomes my_clip__.mp4. Slashes turn into underscores as well, which keeps the result
    // a single path component.
    for (std::uint32_t code_point : text::utf8_code_points(text::utf8_lossy(text))) {
        bool kept = (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
                    (code_point >= '0' && code_point <= '9') || code_point == '-' || code_point == '.';
        clean.push_back(kept ? static_cast<char>(code_point) : '_');
    }
    return clean;
}

fs::path download_folder() {
    // Without a data folder the downloads go below the temporary one.
    fs::path base = platform::data_dir().value_or(platform::temp_dir());
    return base / "kavriconverter" / "downloads";
}

Result<fs::path> download_media(const std::string& url, const DownloadOptions& options) {
    auto client = download_client(options);
    if (!client) return fail(client.error());

    const std::string uuid = new_uuid_v4();
    const std::string prefix = uuid.substr(0, 8) + "_";
    const fs::path folder = download_folder();
    const std::optional<std::string> kept_name = fitting_url_name(url, prefix, folder);
    // Lives until the function returns, so each early return below also removes what was written
    // so far.
    PartFile part(folder / (uuid + ".part"));
    BodyWriter writer{.file = part};
    if (auto fetched = fetch_body(*client, url, writer, options.max_bytes); !fetched) return fail(fetched.error());
    // Too short to hold a signature. An empty body ends here as well, so commit is not reached
    // with a file that was never opened.
    if (writer.size < kSignatureLength) return fail(AppError::job("Downloaded file is too small"));

    // Uses the URL's name afresh instead of kept_name: a name too long to keep still tells the
    // extension.
    auto kind = media_kind(writer.head, url_extension(url_name(url)));
    if (!kind) return fail(kind.error());

    const std::optional<std::string> chosen = kept_name ? choose_download_file_name(kept_name, *kind) : std::nullopt;
    // With the prefix 1a2b3c4d_, clip.mp4 is saved as 1a2b3c4d_clip.mp4, while SWF content fetched
    // as game.php becomes 1a2b3c4d_download.swf.
    fs::path target = folder / (prefix + sanitize_file_name(chosen.value_or(fmt::format("download.{}", *kind))));
    if (auto committed = part.commit(target); !committed) return fail(committed.error());
    log::info(kLogTarget, "[URL Import] Saved {} bytes -> {}", writer.size, text::path_display(target));
    return target;
}

// Marks the downloads as stopped and unlinks their files without waiting for them; each one ends
// by itself when its client next asks for the stop flag or its next step fails.
void stop_active_downloads() {
    std::lock_guard lock(part_registry().mutex);
    for (PartFile* file : part_registry().files) file->stop_locked();
}

void remove_stale_part_files() {
    std::error_code ec;
    fs::directory_iterator entry(download_folder(), ec);
    for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
        const fs::path& path = entry->path();
        if (!path.filename().native().ends_with(".part")) continue;
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        // A held part file is locked by its download; one that can be locked is left over.
        if (!fd || !platform::lock_if_unheld_regular_file(fd.get())) continue;
        log::info(kLogTarget, "[URL Import] Removing stale partial download {}", text::path_display(path));
        ::unlink(path.c_str());
    }
}

}  // namespace kavriconverter_lib::commands
