// kavri-dev download [--ca FILE] URL: downloads media from a URL into the downloads folder, as the
// URL import does, and prints the saved file's path. --ca trusts that CA bundle (test servers).
#include <fmt/format.h>

#include "commands.hpp"
#include "commands/media_download.hpp"
#include "log.hpp"
#include "text.hpp"

namespace {

namespace commands = kavriconverter_lib::commands;
namespace klog = kavriconverter_lib::log;

constexpr const char* kUsage = "download [--ca FILE] URL";

int run_download(const std::vector<std::string>& args) {
    commands::DownloadOptions options;
    std::optional<std::string> url;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ca" && i + 1 < args.size()) options.ca_file = std::filesystem::path(args[++i]);
        else if (!url && !args[i].starts_with("--")) url = args[i];
        else return kavri_dev::usage_error(kUsage);
    }
    if (!url) return kavri_dev::usage_error(kUsage);

    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(klog::Level::Info));
    auto saved = commands::download_media(*url, options);
    if (!saved) {
        fmt::print(stderr, "download failed: {}\n", saved.error().to_string());
        return 1;
    }
    fmt::print("{}\n", kavriconverter_lib::text::path_display(*saved));
    return 0;
}

kavri_dev::Registration reg("download", "download media from a URL into the downloads folder", run_download);

}  // namespace
