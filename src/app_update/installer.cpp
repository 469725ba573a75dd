/*
 * Turns an update address into a running installer, and stops at the first step that fails. The
 * address is first split by libcurl's URL parser and compared with the configured site, which also
 * yields the signature's address and the local file name. Installer and signature are then fetched
 * into memory, and only bytes that pass the Ed25519 check reach the disk and are started. Errors
 * travel up as texts in std::expected.
 */
#include "app_update/installer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/child_process.hpp"
#include "app_update/update_http.hpp"
#include "platform/known_folders.hpp"
#include "text.hpp"

namespace kavriconverter_lib::app_update {

namespace fs = std::filesystem;

namespace {

// The closing slash matters to the prefix test: "/products-old/a.exe" does not match.
constexpr std::string_view kProductsPath = "/products/";
// Kept in lower case because has_encoded_separator lowers the path before searching, so "%2E" is
// found as well.
constexpr std::string_view kEncodedForbidden[] = {"%2e", "%2f", "%5c"};
// Only bounds the download; signature_valid then insists on exactly crypto_sign_BYTES, which is
// 64.
constexpr std::uint64_t kMaxSignatureBytes = 4096;

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The parts of an absolute URL as libcurl's URL parser reads them; the path as written.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    bool has_credentials = false;
    UrlHandle handle{nullptr, curl_url_cleanup};
};

// libcurl allocates the text it returns, so it is copied and released with curl_free. A part the
// URL lacks comes back as nullopt, which parse_url uses to detect credentials.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

std::optional<UrlParts> parse_url(const std::string& text) {
    // c_str() would end at an embedded null byte, and libcurl would then judge a shorter address
    // than the one the string holds.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    UrlParts parts;
    parts.handle.reset(curl_url());
    // Without CURLU_PATH_AS_IS libcurl would resolve "." and ".." itself, and has_dot_segment
    // would never see them.
    if (!parts.handle || curl_url_set(parts.handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    CURLU* url = parts.handle.get();
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = url_part(url, CURLUPART_PATH);
    if (!scheme || !host || !port || !path) return std::nullopt;
    parts.scheme = text::to_lower_ascii(*scheme);
    parts.host = text::to_lower_ascii(*host);
    parts.port = *port;
    parts.path = *path;
    parts.has_credentials = url_part(url, CURLUPART_USER) || url_part(url, CURLUPART_PASSWORD) ||
                            url_part(url, CURLUPART_OPTIONS);
    return parts;
}

bool has_dot_segment(std::string_view path) {
    // Takes one segment per turn: "/products/../a.exe" yields "", "products" and then "..", which
    // ends the search. Whole segments are compared, so a name such as "a..b" passes here.
    while (!path.empty()) {
        std::size_t end = path.find('/');
        std::string_view segment = path.substr(0, end);
        if (segment == "." || segment == "..") return true;
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return false;
}

bool has_encoded_separator(std::string_view path) {
    std::string lower = text::to_lower_ascii(path);
    for (std::string_view encoded : kEncodedForbidden) {
        if (lower.find(encoded) != std::string::npos) return true;
    }
    return false;
}

// The signature beside the installer: the same address with ".sig" after its path.
std::optional<std::string> signature_url(const UrlParts& parts) {
    CURLU* url = parts.handle.get();
    std::string path = parts.path + ".sig";
    if (curl_url_set(url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    return url_part(url, CURLUPART_URL);
}

std::optional<std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>> decode_public_key(std::string_view hex) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
    std::size_t length = 0;
    // The size test comes first so that an empty or short key is refused at once. With no ignored
    // characters and no end pointer, sodium_hex2bin fails on anything that is not a hex digit.
    if (hex.size() != key.size() * 2 ||
        sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

// A private folder (0700) in the temporary folder with the installer in it (0600, then 0700).
std::expected<fs::path, std::string> save_installer(std::string_view bytes, const std::string& file_name) {
    auto saving_failed = [](int error) {
        return std::unexpected(fmt::format("Failed to save update package: {}", os_error_text(error)));
    };
    // mkdtemp needs the six X at the end and overwrites them in this string, so the buffer must be
    // writable and holds the real folder name afterwards.
    std::string folder_template = (platform::temp_dir() / "kavriconverter_update_XXXXXX").string();
    if (!::mkdtemp(folder_template.data())) return saving_failed(errno);
    fs::path folder(folder_template);
    fs::path target = folder / file_name;
    // O_EXCL makes the open fail if the name already exists, so the bytes go only into a file
    // created here.
    platform::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = 0;
    if (!fd) {
        error = errno;
    } else if (auto written = platform::write_all(fd.get(), bytes); !written) {
        // The file must be closed before it is started, since Linux refuses to execute a file that
        // is open for writing. release() hands the descriptor to close, so its error can be
        // checked and it is not closed twice. If fchmod fails, close is skipped and the reset
        // below does it.
        error = written.error().value();
    } else if (::fchmod(fd.get(), 0700) != 0 || ::close(fd.release()) != 0) {
        error = errno;
    }
    if (error == 0) return target;
    fd.reset();
    // The cause is already held in error, so a failing removal neither throws nor replaces it.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return saving_failed(error);
}

std::expected<void, std::string> start_installer(const fs::path& installer) {
    auto child = platform::ChildProcess::spawn(installer, installer_arguments(),
                                               {.stdin_mode = platform::Stdio::Inherit,
                                                .stdout_mode = platform::Stdio::Inherit,
                                                .stderr_mode = platform::Stdio::Inherit,
                                                .new_session = true});
    if (!child) return std::unexpected(fmt::format("Failed to start installer: {}", os_error_text(child.error())));
    // Success means only that the process was started; its exit status is not looked at here.
    child->detach();
    return {};
}

}  // namespace

const std::vector<std::string>& installer_arguments() {
    static const std::vector<std::string> arguments{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                    "/CLOSEAPPLICATIONS"};
    return arguments;
}

std::string outside_site_refusal(const std::string& url) {
    return fmt::format("Refused to install an update from outside the update site: {}", url);
}

std::string installer_file_name(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    // "/products/a.exe" gives "a.exe"; "/products/" gives an empty name and so the fallback.
    std::string_view name = path.substr(path.rfind('/') + 1);
    bool plain = !name.empty() && name.find_first_of("\\:") == std::string_view::npos &&
                 name.find("..") == std::string_view::npos;
    return std::string(plain ? name : kFallbackInstallerName);
}

std::expected<InstallerSource, std::string> check_installer_url(const std::string& url, const UpdateConfig& config) {
    auto site = parse_url(config.site);
    auto parts = parse_url(url);
    // The configured site passes through the same parser and must be https too, so an unreadable
    // or plain http setting refuses every address. Hosts are compared whole, in lower case; a
    // subdomain of the site does not match.
    if (!site || !parts || parts->scheme != "https" || site->scheme != "https" || parts->host != site->host ||
        parts->port != site->port || parts->has_credentials || !parts->path.starts_with(kProductsPath) ||
        has_dot_segment(parts->path) || has_encoded_separator(parts->path))
        return std::unexpected(outside_site_refusal(url));
    auto signature = signature_url(*parts);
    if (!signature) return std::unexpected(outside_site_refusal(url));
    return InstallerSource{url, *signature, installer_file_name(parts->path)};
}

bool signature_valid(std::string_view bytes, std::string_view signature, std::string_view public_key_hex) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The signature is taken as raw bytes, not as hex or other text.
    if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES) return false;
    auto key = decode_public_key(public_key_hex);
    if (!key) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       key->data()) == 0;
}

std::expected<void, std::string> download_and_install_update(const std::string& url, const UpdateConfig& config) {
    auto source = check_installer_url(url, config);
    if (!source) return std::unexpected(source.error());
    // Tested before any request, so a missing or malformed key does not cost a download of up to
    // 512 MiB.
    if (!decode_public_key(config.public_key_hex))
        return std::unexpected("Update packages cannot be verified: no valid signing key is configured");

    auto client = update_client(std::chrono::seconds(600), config);
    if (!client) return std::unexpected(client.error());
    auto installer = fetch(*client, source->url, kMaxInstallerBytes,
                           {.request_failed = "Failed to download update: {}",
                            .body_failed = "Failed to read update package: {}",
                            .bad_status = "Download failed with HTTP {}"});
    if (!installer) return std::unexpected(installer.error());
    auto signature = fetch(*client, source->signature_url, kMaxSignatureBytes,
                           {.request_failed = "Failed to download update signature: {}",
                            .body_failed = "Failed to download update signature: {}",
                            .bad_status = "Update package is not signed (signature download failed with HTTP {})"});
    if (!signature) return std::unexpected(signature.error());
    // This must stay ahead of save_installer: a return up to this point has written no installer
    // to disk.
    if (!signature_valid(*installer, *signature, config.public_key_hex))
        return std::unexpected("Update package signature is invalid");

    auto saved = save_installer(*installer, source->file_name);
    if (!saved) return std::unexpected(saved.error());
    return start_installer(*saved);
}

}  // namespace kavriconverter_lib::app_update
