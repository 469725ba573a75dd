// URL texts come from the user: names and extensions of hostile ones never escape the file-name
// rules and never crash.
#include <gtest/gtest.h>

#include <random>

#include "commands/media_download.hpp"

namespace {

namespace commands = kavriconverter_lib::commands;

TEST(DownloadNamesHostile, SanitisedNamesHoldOnlyTheSafeCharacters) {
    // The fixed seed gives the same 500 inputs on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (int round = 0; round < 500; ++round) {
        std::string url(random() % 200, '\0');
        for (char& c : url) c = static_cast<char>(random() & 0xFF);
        // Every third text is a plausible URL with a random tail, so names get extracted; the
        // others are raw bytes that may yield no name.
        if (round % 3 == 0) url = "http://h/" + url;
        auto name = commands::url_name(url);
        auto extension = commands::url_extension(name);
        // Without a name the whole text is sanitised, slashes included.
        std::string clean = commands::sanitize_file_name(name.value_or(url));
        for (char c : clean) {
            bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
            ASSERT_TRUE(safe) << "unexpected byte " << static_cast<int>(static_cast<unsigned char>(c));
        }
        if (name) {
            EXPECT_EQ(name->find('/'), std::string::npos);
        }
        (void)commands::choose_download_file_name(name, extension.value_or("mp4"));
    }
    // Invalid UTF-8 gives one underscore for each of the three bytes here.
    EXPECT_EQ(commands::sanitize_file_name("\xff\xfe\xc3"), "___");
}

}  // namespace
