/*
 * Feeds scripted input to the program through files and environment variables. Dialog answers form
 * a queue that shrinks by one line per call, while a drop file is consumed whole. Malformed JSON
 * raises no exception: it becomes a null answer or an empty drop.
 */
#include "app/automation.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kavriconverter_lib::app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string take_dialog_answer(const fs::path& queue_file) {
    auto text = read_text(queue_file);
    if (!text) return "null";
    std::istringstream lines(*text);
    std::string line, rest, answer;
    bool taken = false;
    while (std::getline(lines, line)) {
        // Blank lines ahead of the answer are discarded with it; lines after it are kept. A queue
        // of a blank line, "/a" and null answers "/a" and leaves null.
        if (!taken && line.find_first_not_of(" \t\r") != std::string::npos) {
            answer = line;
            taken = true;
        } else if (taken) {
            rest += line + "\n";
        }
    }
    std::ofstream(queue_file, std::ios::binary | std::ios::trunc) << rest;
    // A queue with no answer leaves this text empty, which fails to parse and so also gives null.
    nlohmann::json value = nlohmann::json::parse(answer, nullptr, false);
    return value.is_discarded() ? "null" : value.dump();
}

std::optional<std::vector<std::string>> take_drop(const fs::path& drop_file) {
    auto text = read_text(drop_file);
    if (!text) return std::nullopt;
    std::error_code ec;
    // Deleted before parsing, so a malformed file is not picked up again on the next call.
    fs::remove(drop_file, ec);
    std::vector<std::string> paths;
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    // An empty list means a file was consumed; nullopt means there was none.
    if (!value.is_array()) return paths;
    for (const auto& item : value)
        if (item.is_string()) paths.push_back(item.get<std::string>());
    return paths;
}

std::optional<fs::path> automation_file(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

app_update::UpdateConfig automation_update_config(app_update::UpdateConfig config) {
    if (const char* site = std::getenv(kUpdateSiteVariable); site && *site)
        config.site = app_update::site_without_trailing_slash(site);
    if (auto ca = automation_file(kUpdateCaVariable)) config.ca_file = *ca;
    return config;
}

}  // namespace kavriconverter_lib::app
