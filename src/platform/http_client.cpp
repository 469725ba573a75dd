/*
 * Runs blocking GETs on one reusable libcurl handle and turns the outcome into a status or a
 * failure with its stage. `get` puts a Transfer on its stack and passes it to the callbacks, which
 * libcurl calls on the same thread while `curl_easy_perform` runs. `on_header` decides which
 * response of a redirect chain counts, and `on_body` passes only that one's chunks to the sink. A
 * callback stops the transfer by returning 0, so the reason is left in the Transfer, and `get`
 * reads that before libcurl's own result code.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>

#include "text.hpp"

namespace kavriconverter_lib::platform {

namespace {

struct ReasonPhrase {
    int status;
    std::string_view phrase;
};

constexpr std::array kReasonPhrases{
    ReasonPhrase{100, "Continue"},
    ReasonPhrase{101, "Switching Protocols"},
    ReasonPhrase{102, "Processing"},
    ReasonPhrase{200, "OK"},
    ReasonPhrase{201, "Created"},
    ReasonPhrase{202, "Accepted"},
    ReasonPhrase{203, "Non-Authoritative Information"},
    ReasonPhrase{204, "No Content"},
    ReasonPhrase{205, "Reset Content"},
    ReasonPhrase{206, "Partial Content"},
    ReasonPhrase{207, "Multi-Status"},
    ReasonPhrase{208, "Already Reported"},
    ReasonPhrase{226, "IM Used"},
    ReasonPhrase{300, "Multiple Choices"},
    ReasonPhrase{301, "Moved Permanently"},
    ReasonPhrase{302, "Found"},
    ReasonPhrase{303, "See Other"},
    ReasonPhrase{304, "Not Modified"},
    ReasonPhrase{305, "Use Proxy"},
    ReasonPhrase{307, "Temporary Redirect"},
    ReasonPhrase{308, "Permanent Redirect"},
    ReasonPhrase{400, "Bad Request"},
    ReasonPhrase{401, "Unauthorized"},
    ReasonPhrase{402, "Payment Required"},
    ReasonPhrase{403, "Forbidden"},
    ReasonPhrase{404, "Not Found"},
    ReasonPhrase{405, "Method Not Allowed"},
    ReasonPhrase{406, "Not Acceptable"},
    ReasonPhrase{407, "Proxy Authentication Required"},
    ReasonPhrase{408, "Request Timeout"},
    ReasonPhrase{409, "Conflict"},
    ReasonPhrase{410, "Gone"},
    ReasonPhrase{411, "Length Required"},
    ReasonPhrase{412, "Precondition Failed"},
    ReasonPhrase{413, "Payload Too Large"},
    ReasonPhrase{414, "URI Too Long"},
    ReasonPhrase{415, "Unsupported Media Type"},
    ReasonPhrase{416, "Range Not Satisfiable"},
    ReasonPhrase{417, "Expectation Failed"},
    ReasonPhrase{418, "I'm a teapot"},
    ReasonPhrase{421, "Misdirected Request"},
    ReasonPhrase{422, "Unprocessable Entity"},
    ReasonPhrase{423, "Locked"},
    ReasonPhrase{424, "Failed Dependency"},
    ReasonPhrase{426, "Upgrade Required"},
    ReasonPhrase{428, "Precondition Required"},
    ReasonPhrase{429, "Too Many Requests"},
    ReasonPhrase{431, "Request Header Fields Too Large"},
    ReasonPhrase{451, "Unavailable For Legal Reasons"},
    ReasonPhrase{500, "Internal Server Error"},
    ReasonPhrase{501, "Not Implemented"},
    ReasonPhrase{502, "Bad Gateway"},
    ReasonPhrase{503, "Service Unavailable"},
    ReasonPhrase{504, "Gateway Timeout"},
    ReasonPhrase{505, "HTTP Version Not Supported"},
    ReasonPhrase{506, "Variant Also Negotiates"},
    ReasonPhrase{507, "Insufficient Storage"},
    ReasonPhrase{508, "Loop Detected"},
    ReasonPhrase{510, "Not Extended"},
    ReasonPhrase{511, "Network Authentication Required"},
};

// The local static runs the global set-up once, even when several threads create clients together.
// A failure is remembered too, so later calls report it without trying again.
bool global_init_ok() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// What one transfer learns while libcurl runs it.
struct Transfer {
    CURL* curl = nullptr;
    // Borrowed, like `options`, from the arguments of `get`; both outlive the transfer because
    // `get` blocks until it ends.
    const BodySink* sink = nullptr;
    const GetOptions* options = nullptr;
    // Bytes already accepted for the sink. Stays at or below the limit, which the subtraction in
    // `deliver` relies on.
    std::uint64_t body_bytes = 0;
    bool location_seen = false;  // in the headers of the current response
    bool final_headers = false;  // the judged response's headers are complete
    bool status_refused = false; // a non-2xx final status stopped the transfer
    int status = 0;
    // Text of a body failure: from the sink itself, or from the limit, whether by declared length
    // or by counted bytes.
    std::optional<std::string> sink_error{};
};

int current_status(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

// The limit's failure when the declared length of the final response exceeds it.
std::optional<std::string> declared_length_error(const Transfer& transfer) {
    const std::optional<std::uint64_t>& limit = transfer.options->max_body_bytes;
    curl_off_t declared = -1;
    // libcurl reports -1 when the response declares no length, as with chunked encoding. That
    // passes here, and `deliver` then enforces the limit by counting.
    if (!limit || curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
        return std::nullopt;
    if (declared < 0 || static_cast<std::uint64_t>(declared) <= *limit) return std::nullopt;
    return body_limit_text(*limit);
}

// The response whose headers just ended is final unless it is interim (1xx) or a redirect that
// libcurl goes on to follow.
void finish_headers(Transfer& transfer) {
    // For a 302 with a Location header nothing is recorded and the next response is awaited. A 304
    // without one is final and refused, and a 200 is final and goes on to the length check.
    int code = current_status(transfer.curl);
    bool interim = code >= 100 && code < 200;
    bool followed = code >= 300 && code < 400 && transfer.location_seen;
    if (interim || followed) return;
    transfer.final_headers = true;
    transfer.status = code;
    transfer.status_refused = !is_success(code);
    if (!transfer.status_refused) transfer.sink_error = declared_length_error(transfer);
}

// Passes a chunk to the sink within the body limit; an error text stops the transfer.
std::optional<std::string> deliver(Transfer& transfer, std::string_view chunk) {
    const std::optional<std::uint64_t>& limit = transfer.options->max_body_bytes;
    // Compares with the room left, since adding first could overflow. With a limit of 10 and 8
    // bytes taken, a chunk of 2 passes and a chunk of 3 is refused whole, so the sink never
    // receives a byte past the limit.
    if (limit && chunk.size() > *limit - transfer.body_bytes) return body_limit_text(*limit);
    transfer.body_bytes += chunk.size();
    return (*transfer.sink)(chunk);
}

// libcurl calls this with one complete header line at a time, for each response in the chain. Any
// return value other than the byte count makes it end the transfer with an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A status line opens a new response. Without the reset, a 302 with Location followed by a
        // 304 without one would make the 304 look like a redirect still to be followed.
        transfer.location_seen = false;
    } else if (text::to_lower_ascii(line.substr(0, 9)) == "location:") {
        transfer.location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
        finish_headers(transfer);
        // The body of a refused status, or of one longer than allowed, is not read.
        if (transfer.status_refused || transfer.sink_error) return 0;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // Judges the status here if the end of the headers has not settled it, so the checks below
    // come before the sink sees the chunk.
    if (!transfer.final_headers) finish_headers(transfer);
    if (transfer.status_refused || transfer.sink_error) return 0;
    if (auto error = deliver(transfer, std::string_view(data, size * count))) {
        transfer.sink_error = std::move(error);
        return 0;
    }
    return size * count;
}

// A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which `get` reports as a
// stop. Installed only when `stop_requested` holds a function, so the call needs no check.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<const Transfer*>(user);
    return transfer.options->stop_requested() ? 1 : 0;
}

// `buffer` must be zero-filled before the transfer: an empty one means libcurl gave no detail, and
// the general text of the code stands alone.
std::string curl_error_text(CURLcode code, const char* buffer) {
    if (buffer[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), buffer);
    return curl_easy_strerror(code);
}

}  // namespace

// Owns the session. Defined here so that the header does not need curl.h; the pointer is null if
// `create` fails to get a session, hence the check before clean-up.
struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle)
    : config_(std::move(config)), handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here because `unique_ptr` can delete a Handle only
// where the type is complete. A moved-from client has no Handle, so `get` must not be called on
// it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(HttpClientConfig config) {
    if (!global_init_ok()) return std::unexpected("the HTTP library could not be initialised");
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl) return std::unexpected("the HTTP library could not create a session");
    return HttpClient(std::move(config), std::move(handle));
}

// The session is shared by all calls on this client, so two threads must not run `get` on it at
// once.
std::expected<int, HttpError> HttpClient::get(const std::string& url, const BodySink& sink,
                                              const GetOptions& options) {
    // libcurl reads the URL as a C string: an embedded NUL would request a shorter address.
    if (url.find('\0') != std::string::npos)
        return std::unexpected(HttpError{HttpStage::Request, "the URL contains a NUL character"});
    CURL* curl = handle_->curl;
    // Clears the options of the previous call, including its pointers to that call's stack, but
    // keeps live connections and the DNS cache for reuse.
    curl_easy_reset(curl);
    Transfer transfer{.curl = curl, .sink = &sink, .options = &options};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const char* protocols = config_.https_only ? "https" : "http,https";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // libcurl takes 0 as no time limit at all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without this, a proxy's "200" answer to CONNECT would reach `on_header` and be taken for the
    // final response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (!config_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
    if (config_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file->c_str());
    if (options.stop_requested) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        // Progress calls are off by default; the function set above would not run without this.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = curl_easy_perform(curl);
    // The buffer is a local while the session lives on, so the pointer must not stay behind in it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // Checked before `code`: a refusal makes the callback return 0, which libcurl reports as a
    // write error, yet for the caller a 404 is a normal result.
    if (transfer.status_refused) return transfer.status;
    if (transfer.sink_error) return std::unexpected(HttpError{HttpStage::Body, *transfer.sink_error});
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        HttpStage stage = transfer.final_headers ? HttpStage::Body : HttpStage::Request;
        return std::unexpected(HttpError{stage, std::string(stopped_text())});
    }
    if (code != CURLE_OK) {
        // The same failure can fall in either stage: a time-out while connecting is a Request
        // failure, one halfway through a 200 body is a Body failure.
        HttpStage stage = transfer.final_headers ? HttpStage::Body : HttpStage::Request;
        return std::unexpected(HttpError{stage, curl_error_text(code, error_buffer)});
    }
    // When no header block was judged final, the last code libcurl recorded is returned.
    return transfer.final_headers ? transfer.status : current_status(curl);
}

// The sink appends to a local and never fails, so a body failure comes from the limit or the
// transfer. The partial body is then dropped with the local.
std::expected<HttpBody, HttpError> HttpClient::get_bytes(const std::string& url, std::uint64_t max_bytes) {
    HttpBody response;
    auto status = get(
        url,
        [&](std::string_view chunk) -> std::optional<std::string> {
            response.body.append(chunk);
            return std::nullopt;
        },
        {.max_body_bytes = max_bytes});
    if (!status) return std::unexpected(std::move(status.error()));
    response.status = *status;
    return response;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string status_text(int status) {
    // A linear scan, so the table needs no particular order; the phrase sent by the server plays
    // no part.
    for (const ReasonPhrase& entry : kReasonPhrases) {
        if (entry.status == status) return fmt::format("{} {}", status, entry.phrase);
    }
    return fmt::format("{} <unknown status code>", status);
}

std::string body_limit_text(std::uint64_t max_bytes) {
    return fmt::format("the response body exceeds the limit of {} bytes", max_bytes);
}

std::string_view stopped_text() { return "the transfer was stopped"; }

}  // namespace kavriconverter_lib::platform
