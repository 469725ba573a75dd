/*
 * Creates the client for update requests and runs one size-limited GET with it, turning each
 * failure into a text. The caller keeps the client and passes it to fetch.
 */
#include "app_update/update_http.hpp"

#include <fmt/format.h>

namespace kavriconverter_lib::app_update {

std::expected<platform::HttpClient, std::string> update_client(std::chrono::seconds timeout, const UpdateConfig& config) {
    auto client = platform::HttpClient::create({.timeout = timeout, .https_only = true, .ca_file = config.ca_file});
    if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    return std::move(*client);
}

std::expected<std::string, std::string> fetch(platform::HttpClient& client, const std::string& url,
                                              std::uint64_t max_bytes, const FetchTexts& texts) {
    auto response = client.get_bytes(url, max_bytes);
    if (!response) {
        const platform::HttpError& error = response.error();
        // Any stage other than Request counts as a failure while reading the body.
        bool request = error.stage == platform::HttpStage::Request;
        // fmt::runtime is needed because the text is chosen at run time; a malformed one throws
        // fmt::format_error instead of failing the build.
        return std::unexpected(fmt::format(fmt::runtime(request ? texts.request_failed : texts.body_failed), error.message));
    }
    // A response that arrived whole still fails on its status, and its body is dropped.
    if (!platform::is_success(response->status))
        return std::unexpected(fmt::format(fmt::runtime(texts.bad_status), platform::status_text(response->status)));
    return std::move(response->body);
}

}  // namespace kavriconverter_lib::app_update
