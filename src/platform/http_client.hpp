// A blocking HTTP client over libcurl for GET requests.
//
// Only http and https are spoken, for redirects too; at most 10 redirects are followed. The time-out
// covers the whole exchange, redirects and body included. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy) and TLS trusts the system's CA store.
//
// Failures are split by stage: a request failure happens before the final response's headers are in
// (bad URL, name resolution, connection, TLS, redirects, time-out); a body failure after them.
//
//   auto client = platform::HttpClient::create({.timeout = 30s});
//   auto response = client->get_bytes(url, 1 << 20);
//   if (!response) { response.error().stage == HttpStage::Request ... }
//   else if (!is_success(response->status)) { status_text(response->status) ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavriconverter_lib::platform {

struct HttpClientConfig {
    // Limit of the whole exchange.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Sent as the User-Agent header when not empty; no such header otherwise.
    std::string user_agent{};
    // Refuses plain http, for the first request and for redirects.
    bool https_only = false;
    // Trusts this CA bundle in place of the system store (tests with their own CA).
    std::optional<std::filesystem::path> ca_file{};
};

inline constexpr int kMaxRedirects = 10;

enum class HttpStage { Request, Body };

struct HttpError {
    HttpStage stage;
    std::string message;
};

// Takes the body of a 2xx response piece by piece; an error text stops the transfer.
using BodySink = std::function<std::optional<std::string>(std::string_view chunk)>;

struct GetOptions {
    // A 2xx body longer than this is a body failure (body_limit_text); a Content-Length above it
    // is refused as soon as the headers are in, before any of the body is read.
    std::optional<std::uint64_t> max_body_bytes{};
    // Asked while the transfer runs (at least about once a second, also while nothing arrives);
    // true stops it with stopped_text().
    std::function<bool()> stop_requested{};
};

struct HttpBody {
    int status = 0;
    std::string body;  // empty unless the status is 2xx
};

class HttpClient {
public:
    // Fails with the library's text when no client can be made.
    static std::expected<HttpClient, std::string> create(HttpClientConfig config);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends a GET and returns the final response's status. The body of a 2xx response goes to
    // `sink`; the body of any other status is not read.
    std::expected<int, HttpError> get(const std::string& url, const BodySink& sink, const GetOptions& options = {});

    // As `get`, keeping the body in memory; a body longer than `max_bytes` is a body failure.
    std::expected<HttpBody, HttpError> get_bytes(const std::string& url, std::uint64_t max_bytes);

private:
    struct Handle;
    HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle);

    HttpClientConfig config_;
    std::unique_ptr<Handle> handle_;
};

bool is_success(int status);

// The status with its standard reason phrase ("404 Not Found"), or "599 <unknown status code>".
std::string status_text(int status);

// The body failure of a body longer than the limit.
std::string body_limit_text(std::uint64_t max_bytes);

// The failure of a transfer that stop_requested ended.
std::string_view stopped_text();

}  // namespace kavriconverter_lib::platform
