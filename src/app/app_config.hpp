// The application's fixed configuration: identity, the main window, the page's address and
// security policy, and the grant of built-in script commands. Nothing is read at run time.
#pragma once

#include <array>
#include <string_view>

namespace kavriconverter_lib::app {

inline constexpr std::string_view kProductName = "Kavri Video Converter";
inline constexpr std::string_view kExecutableName = "kavriconverter";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "com.brennok.kavriconverter";
inline constexpr std::string_view kPackageAuthors = "Brennok";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view page;  // key of the embedded front-end file
    int width, height;
    int min_width, min_height;
    bool visible;
};

inline constexpr WindowConfig kMainWindow{"main", kProductName, "/index.html", 1200, 780, 1000, 650, false};

// The page scheme: the front end is served as kavri://localhost/<key>.
inline constexpr std::string_view kPageScheme = "kavri";
inline constexpr std::string_view kPageOrigin = "kavri://localhost/";
inline constexpr std::string_view kStartPage = "kavri://localhost/index.html";

// Served with every front-end file. Script comes only from the page's own files (the page's
// handler attributes are inline); nothing remote is loaded, framed or connected to.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// The built-in commands that the page may call; every other built-in is refused.
inline constexpr std::array<std::string_view, 20> kPermittedBuiltins = {
    "app.name",          "app.version",         "app.identifier",
    "event.listen",      "event.unlisten",
    "dialog.open",       "dialog.save",         "dialog.message",
    "window.title",      "window.is_visible",   "window.is_focused", "window.is_maximized",
    "window.is_minimized", "window.is_resizable", "window.inner_size", "window.outer_size",
    "window.scale_factor", "window.toggle_maximize", "window.close",
    "shell.open",
};

bool is_builtin_permitted(std::string_view command);

}  // namespace kavriconverter_lib::app
