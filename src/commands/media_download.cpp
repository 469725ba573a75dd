#include "commands/media_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "log.hpp"
#include "platform/child_process.hpp"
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

bool is_swf_signature(std::string_view head) {
    return head.starts_with("FWS") || head.starts_with("CWS") || head.starts_with("ZWS");
}

std::optional<std::string> raw_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

Result<std::string> media_kind(std::string_view head, const std::optional<std::string>& extension) {
    if (is_swf_signature(head)) return std::string("swf");
    if (!extension) {
        return fail(AppError::job(
            "Could not determine media type from URL; use a link ending in a known extension (mp4, swf, …)"));
    }
    if (std::ranges::find(kAcceptedExtensions, *extension) == kAcceptedExtensions.end()) {
        return fail(AppError::job(fmt::format("Unsupported media type from URL (extension .{})", *extension)));
    }
    if (*extension == "swf") {
        return fail(AppError::job("Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"));
    }
    return *extension;
}

// A download's body on its way to disk: an exclusive, non-executable file in the downloads folder,
// opened with the first byte and removed again unless it is committed under its final name.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        fd_.reset();
        if (opened_ && !committed_) ::unlink(path_.c_str());
    }

    bool is_open() const { return fd_.valid(); }

    Status open() {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return fail(AppError::io(ec));
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return fail(AppError::io_errno(errno));
        fd_.reset(fd);
        opened_ = true;
        return {};
    }

    Status write(std::string_view bytes) {
        if (auto written = platform::write_all(fd_.get(), bytes); !written) return fail(AppError::io(written.error()));
        return {};
    }

    // Closes the opened file and renames it to `target`, replacing a file of that name.
    Status commit(const fs::path& target) {
        if (::close(fd_.release()) != 0) return fail(AppError::io_errno(errno));
        std::error_code ec;
        fs::rename(path_, target, ec);
        if (ec) return fail(AppError::io(ec));
        committed_ = true;
        return {};
    }

private:
    fs::path path_;
    platform::UniqueFd fd_;
    bool opened_ = false;
    bool committed_ = false;
};

// Takes the body's chunks: keeps the first bytes for the signature, enforces the size limit and
// streams the rest into the part file.
struct BodyWriter {
    PartFile& file;
    std::uint64_t max_bytes;
    std::uint64_t size = 0;
    std::string head{};
    std::optional<AppError> io_error{};

    std::optional<std::string> accept(std::string_view chunk) {
        if (chunk.size() > max_bytes - size) return platform::body_limit_text(max_bytes);
        Status written = file.is_open() ? Status{} : file.open();
        if (written) written = file.write(chunk);
        if (!written) {
            io_error = written.error();
            return written.error().to_string();
        }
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

// Runs the GET, streaming the body through `writer`; the error texts of the request stages.
Status fetch_body(platform::HttpClient& client, const std::string& url, BodyWriter& writer) {
    auto status = client.get(url, [&](std::string_view chunk) { return writer.accept(chunk); });
    if (!status) {
        if (writer.io_error) return fail(*writer.io_error);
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

}  // namespace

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
    if (!extension || *extension != kind) return std::nullopt;
    return name;
}

std::string sanitize_file_name(std::string_view text) {
    std::string clean;
    for (std::uint32_t code_point : text::utf8_code_points(text::utf8_lossy(text))) {
        bool kept = (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
                    (code_point >= '0' && code_point <= '9') || code_point == '-' || code_point == '.';
        clean.push_back(kept ? static_cast<char>(code_point) : '_');
    }
    return clean;
}

fs::path download_folder() {
    fs::path base = platform::data_dir().value_or(platform::temp_dir());
    return base / "kavriconverter" / "downloads";
}

Result<fs::path> download_media(const std::string& url, const DownloadOptions& options) {
    auto client = download_client(options);
    if (!client) return fail(client.error());

    const std::string uuid = new_uuid_v4();
    const fs::path folder = download_folder();
    PartFile part(folder / (uuid + ".part"));
    BodyWriter writer{.file = part, .max_bytes = options.max_bytes};
    if (auto fetched = fetch_body(*client, url, writer); !fetched) return fail(fetched.error());
    if (writer.size < kSignatureLength) return fail(AppError::job("Downloaded file is too small"));

    const std::optional<std::string> name = url_name(url);
    auto kind = media_kind(writer.head, url_extension(name));
    if (!kind) return fail(kind.error());

    std::string base_name = choose_download_file_name(name, *kind).value_or(fmt::format("download.{}", *kind));
    fs::path target = folder / fmt::format("{}_{}", uuid.substr(0, 8), sanitize_file_name(base_name));
    if (auto committed = part.commit(target); !committed) return fail(committed.error());
    log::info(kLogTarget, "[URL Import] Saved {} bytes -> {}", writer.size, text::path_display(target));
    return target;
}

}  // namespace kavriconverter_lib::commands
