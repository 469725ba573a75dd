// The HTTPS requests of the update check and the installer download, with their error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app_update/update_config.hpp"
#include "platform/http_client.hpp"

namespace kavriconverter_lib::app_update {

// The texts of a fetch's failures, each with one "{}": the client's error text, or for
// `bad_status` the status with its reason phrase.
struct FetchTexts {
    std::string_view request_failed;
    std::string_view body_failed;
    std::string_view bad_status;
};

// An https-only client with a time limit for each whole request ("Failed to create HTTP client: {}").
std::expected<platform::HttpClient, std::string> update_client(std::chrono::seconds timeout, const UpdateConfig& config);

// The body of a 2xx response of at most `max_bytes`, or the matching failure text.
std::expected<std::string, std::string> fetch(platform::HttpClient& client, const std::string& url,
                                              std::uint64_t max_bytes, const FetchTexts& texts);

}  // namespace kavriconverter_lib::app_update
