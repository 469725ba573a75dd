// Malformed and hostile JSON reaching the strict readers: refused with a text, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "json.hpp"
#include "settings.hpp"

namespace json = kavriconverter_lib::json;
using namespace kavriconverter_lib;

TEST(JsonHostile, NestingIsBounded) {
    for (char open : {'[', '{'}) {
        // These texts never close their brackets, so the depth limit has to stop the reader long
        // before it could report an unexpected end of input.
        std::string deep = open == '[' ? std::string(100000, '[') : std::string();
        if (open == '{') {
            for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
        }
        auto tree = json::parse_text(deep);
        ASSERT_FALSE(tree.has_value());
        EXPECT_NE(tree.error().find("recursion limit exceeded"), std::string::npos) << tree.error();
    }
    // One hundred levels are still accepted, so a lower limit would break this check.
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse_text(ok).has_value());

    nlohmann::json nested = nlohmann::json::array();
    // Wrapping the first empty array 200 times gives 201 levels. The value is built in memory and
    // never passes through parse_text(), so from_nlohmann() needs a depth check of its own.
    for (int i = 0; i < 200; ++i) nested = nlohmann::json::array({nested});
    EXPECT_FALSE(json::from_nlohmann(nested).has_value());
    auto args = nlohmann::json::object({{"settings", nested}});
    auto r = convert_settings_from_arg(args, "update_job_settings", "settings");
    EXPECT_EQ(r.error(), "invalid args `settings` for command `update_job_settings`: recursion limit exceeded");
}

TEST(JsonHostile, MutatedSettingsTextsAreRefusedOrRead) {
    const std::string seeds[] = {
        R"({"output_dir": "/o", "default_format": "gif", "default_quality": 55, "max_concurrent_jobs": 2,
            "ffmpeg_path": null, "recent_files": ["/a.swf", "/b.mp4"], "last_import_dir": "/imports"})",
        R"(["/o", {"webm": null}, 3, 1, null, ["/x"], null])",
        R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "crop": [1, 2, 3, 4],
            "watermark": {"image_path": "w", "position": "center", "opacity": 1e38, "scale": -0.0},
            "text_watermark": ["t", "top_left", 0.5, 12, "#000", "#fff"], "fps": 1e308})",
    };
    // Mixes JSON punctuation, digits and letters of the literals with bytes that can break UTF-8.
    // The "sizeof noise - 1" below leaves out the terminating zero.
    const char noise[] = "{}[]\",:0123456789-+.eEtrufalsn \\u\xff\xc3\x80\n";
    // The fixed seed and the plain modulo repeat the same 9000 texts on each run, so a failure can
    // be reproduced.
    std::mt19937 rng(12345);
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            int edits = 1 + static_cast<int>(rng() % 4);
            // Erasing can leave the text empty. The loop then stops, because the modulo by its
            // size would divide by zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                std::size_t at = rng() % text.size();
                // Overwrites one byte, removes up to three, or inserts one.
                switch (rng() % 3) {
                    case 0: text[at] = noise[rng() % (sizeof noise - 1)]; break;
                    case 1: text.erase(at, 1 + rng() % 3); break;
                    default: text.insert(at, 1, noise[rng() % (sizeof noise - 1)]); break;
                }
            }
            // Both readers get each text, whichever settings type its seed was meant for. Refusal
            // is a normal outcome here.
            auto settings = AppSettings::from_json_str(text);
            if (settings) {
                // Whatever was read can be written again.
                (void)settings->to_json_pretty();
            }
            auto tree = json::parse_text(text);
            if (tree) {
                auto convert = read_convert_settings(*tree);
                if (convert) (void)convert_settings_to_json(*convert);
            } else {
                // A syntax error must tell its position.
                EXPECT_NE(tree.error().find(" at line "), std::string::npos) << tree.error();
            }
        }
    }
}
