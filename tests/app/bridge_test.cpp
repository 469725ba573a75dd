/*
 * Exercises the border between the web page and the native program by calling the functions
 * directly, without opening a window. A page message first has to carry the page key, then the
 * text behind it is parsed into a request, builtins are matched against a grant list, and the
 * outcome travels back as one string with a status digit. The dialog tests turn filter settings
 * into glob patterns, and the automation tests read dialog answers, dropped files and update
 * settings from files and environment variables. Order matters in the automation tests, because
 * taking an answer or a drop uses it up.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/automation.hpp"
#include "app/shell.hpp"
#include "core/env_guard.hpp"
#include "support/test_env.hpp"

#include <fnmatch.h>

#include <fstream>

namespace app = kavriconverter_lib::app;
using nlohmann::json;

TEST(Bridge, AnswersOnlyItsOwnPage) {
    struct Case {
        const char* uri;
        bool own;
    };
    const Case cases[] = {
        {"kavri://localhost/index.html", true},
        {"kavri://localhost/", true},
        {"kavri://localhost.evil/index.html", false},
        {"kavri://other/index.html", false},
        {"kavri://localhost", false},
        {"http://127.0.0.1:8000/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::is_own_page(c.uri), c.own) << c.uri;
}

TEST(Bridge, ParsesPageMessages) {
    // The arguments travel as JSON text inside a JSON string, so parsing removes one level of
    // escaping: {\"jobId\":\"a\"} arrives as {"jobId":"a"}, still unparsed.
    auto invoke = app::parse_bridge_request(R"({"kind":"invoke","name":"get_jobs","args":"{\"jobId\":\"a\"}"})");
    ASSERT_TRUE(invoke.has_value());
    EXPECT_EQ(invoke->kind, app::BridgeRequest::Kind::Invoke);
    EXPECT_EQ(invoke->name, "get_jobs");
    EXPECT_EQ(invoke->args_json, R"({"jobId":"a"})");
    // A request without "args" is accepted and gets an empty object, so a handler can parse
    // args_json without a special case for its absence.
    auto builtin = app::parse_bridge_request(R"({"kind":"builtin","name":"dialog.open"})");
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(builtin->kind, app::BridgeRequest::Kind::Builtin);
    EXPECT_EQ(builtin->args_json, "{}");
    // In order: no text, an array in place of an object, no name, an unknown kind, a name that is
    // a number, and args given as an object instead of JSON text.
    for (const char* bad : {"", "[]", "{\"kind\":\"invoke\"}", R"({"kind":"spawn","name":"x"})",
                            R"({"kind":"invoke","name":5})", R"({"kind":"invoke","name":"x","args":{}})"})
        EXPECT_FALSE(app::parse_bridge_request(bad).has_value()) << bad;
}

TEST(Bridge, TakesOnlyMessagesThatCarryThePageKey) {
    const std::string key = "6f1c2a9e-0d4b-4c8e-9a57-3b2e1f0a7c64";
    const std::string body = R"({"kind":"invoke","name":"get_jobs"})";
    // The key is a plain prefix without a separator: its 36 characters are cut off and the rest is
    // the message.
    EXPECT_EQ(app::message_from_page_script(key + body, key), body);
    // A message that is just the key is accepted with empty text, which differs from the absent
    // result that the refused cases give.
    EXPECT_EQ(app::message_from_page_script(key, key), "");
    struct Case {
        std::string message;
        std::string key;
    };
    const Case refused[] = {
        {body, key},                                  // no key: posted by a script that was not given it
        {key.substr(0, 10) + body, key},              // a part of the key
        {"x" + key + body, key},                      // the key, but not at the start
        {"6F1C2A9E-0D4B-4C8E-9A57-3B2E1F0A7C64" + body, key},  // letters are not folded
        {body, ""},                                   // an empty key never matches
    };
    for (const auto& c : refused) EXPECT_FALSE(app::message_from_page_script(c.message, c.key).has_value()) << c.message;
}

TEST(Bridge, RepliesCarryJsonTextOrThePlainError) {
    // The first character tells success (1) from failure (0). What follows is passed on as it is:
    // the error keeps its quotes and its newline and is not turned into JSON.
    EXPECT_EQ(app::reply_text(std::string("[1,2]")), "1[1,2]");
    EXPECT_EQ(app::reply_text(std::unexpected(std::string("Job error: \"x\"\n"))), "0Job error: \"x\"\n");
    // An error without text still sends its status digit, so the page can tell it from a success.
    EXPECT_EQ(app::reply_text(std::unexpected(std::string())), "0");
}

TEST(Bridge, UnwiredHandlerAnswersNotFound) {
    app::CommandResult answer;
    // The answer comes through a callback that writes to a local variable, so the handler has to
    // call it before returning for the checks below to see the error.
    app::unknown_command_handler()("get_job", "{}", [&](app::CommandResult r) { answer = std::move(r); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Command get_job not found");
}

TEST(Permissions, GrantCoversTheNeededBuiltinsOnly) {
    for (const char* granted : {"event.listen", "event.unlisten", "dialog.open", "dialog.save", "dialog.message",
                                "window.title", "window.is_visible", "window.toggle_maximize", "window.close",
                                "shell.open", "app.version"})
        EXPECT_TRUE(app::is_builtin_permitted(granted)) << granted;
    // Grants go by exact name. Reading the title is granted above while setting it is refused
    // here, and "Dialog.open" fails because of its capital letter.
    for (const char* refused : {"window.set_title", "window.set_size", "window.show", "window.hide",
                                "window.set_focus", "window.start_dragging", "dialog.ask", "dialog.confirm",
                                "shell.execute", "shell.spawn", "shell.kill", "shell.write_stdin", "", "Dialog.open"})
        EXPECT_FALSE(app::is_builtin_permitted(refused)) << refused;
}

TEST(FileDialogs, FiltersMatchEveryLetterCase) {
    // Letters become a two-letter bracket and digits stay as they are, so "mp4" matches clip.MP4
    // as well as clip.mp4.
    EXPECT_EQ(app::case_insensitive_pattern("mp4"), "*.[mM][pP]4");
    // A leading full stop in the setting is dropped, since the pattern adds its own; otherwise the
    // result would begin with "*..".
    EXPECT_EQ(app::case_insensitive_pattern(".WebM"), "*.[wW][eE][bB][mM]");
    EXPECT_EQ(app::case_insensitive_pattern("3gp"), "*.3[gG][pP]");
    // A star inside an extension is meant literally, so it is put in brackets and loses its
    // wildcard meaning.
    EXPECT_EQ(app::case_insensitive_pattern("a*b"), "*.[aA][*][bB]");
}

TEST(FileDialogs, FilterPatternsCoverExtensionsAndFileNames) {
    auto patterns = app::file_filter_patterns(
        nlohmann::json::parse(R"({"name": "FFmpeg", "extensions": ["mp4", 3], "names": ["ffmpeg*", "a?[b]"]})"));
    // Extensions come first, then names, and the number 3 is skipped. Names get no "*." in front
    // and keep * and ? as wildcards, but their square brackets are literal: "[" becomes "[[]" and
    // "]" becomes "[]]".
    ASSERT_EQ(patterns, (std::vector<std::string>{"*.[mM][pP]4", "[fF][fF][mM][pP][eE][gG]*", "[aA]?[[][bB][]]"}));
    for (const char* name : {"ffmpeg", "FFmpeg", "ffmpeg-6.1"}) EXPECT_EQ(fnmatch(patterns[1].c_str(), name, 0), 0) << name;
    // The name pattern is anchored at the start, so a prefix such as "my-" or a leading full stop
    // prevents the match.
    for (const char* name : {"ffprobe", "my-ffmpeg", ".ffmpeg"}) EXPECT_NE(fnmatch(patterns[1].c_str(), name, 0), 0) << name;
    // Traced through the pattern: A fits [aA], x fits the question mark, and the two brackets
    // around b fit their quoted forms.
    EXPECT_EQ(fnmatch(patterns[2].c_str(), "Ax[b]", 0), 0);
    EXPECT_TRUE(app::file_filter_patterns(nlohmann::json::parse(R"({"name": "none"})")).empty());
}

TEST(Automation, DialogAnswersComeInQueueOrder) {
    kavri_test::TempDir dir;
    // The blank second line is skipped instead of counting as an answer: the second call gets the
    // written null and the third gets "/c.mp4". The fourth call meets text that is not JSON, the
    // fifth finds the queue empty, and both give null, as does a file that does not exist.
    std::ofstream(dir / "answers") << "[\"/a.mp4\",\"/b.mp4\"]\n\nnull\n\"/c.mp4\"\nnot json\n";
    EXPECT_EQ(app::take_dialog_answer(dir / "answers"), R"(["/a.mp4","/b.mp4"])");
    EXPECT_EQ(app::take_dialog_answer(dir / "answers"), "null");
    EXPECT_EQ(app::take_dialog_answer(dir / "answers"), R"("/c.mp4")");
    EXPECT_EQ(app::take_dialog_answer(dir / "answers"), "null");
    EXPECT_EQ(app::take_dialog_answer(dir / "answers"), "null");
    EXPECT_EQ(app::take_dialog_answer(dir / "missing"), "null");
}

TEST(Automation, DropFileIsTakenOnce) {
    kavri_test::TempDir dir;
    EXPECT_FALSE(app::take_drop(dir / "drop.json").has_value());
    std::ofstream(dir / "drop.json") << R"(["/x/clip one.mp4", 7, "/y/CLIP.MP4"])";
    auto paths = app::take_drop(dir / "drop.json");
    ASSERT_TRUE(paths.has_value());
    // Entries that are not strings, here the 7, are left out; the others keep their order and
    // letter case.
    EXPECT_EQ(*paths, (std::vector<std::string>{"/x/clip one.mp4", "/y/CLIP.MP4"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "drop.json"));
    // Unreadable content gives an empty list, not the absent result of a file that is not there,
    // so a caller can tell a bad drop from no drop.
    std::ofstream(dir / "drop.json") << "{";
    EXPECT_EQ(app::take_drop(dir / "drop.json"), std::vector<std::string>{});
}

TEST(Automation, UpdateSiteIsReplacedButNeverTheKey) {
    namespace up = kavriconverter_lib::app_update;
    const up::UpdateConfig built_in{.site = "https://updates.example.invalid", .public_key_hex = std::string(64, 'a')};
    EnvGuard env;
    // Both variables are cleared first, so values from the surrounding environment cannot reach
    // the check that the built-in settings come back unchanged.
    env.unset(app::kUpdateSiteVariable);
    env.unset(app::kUpdateCaVariable);
    auto unchanged = app::automation_update_config(built_in);
    EXPECT_EQ(unchanged.site, built_in.site);
    EXPECT_FALSE(unchanged.ca_file.has_value());

    // Both trailing slashes are removed from the site; otherwise products_url() would put extra
    // slashes before "products/".
    env.set(app::kUpdateSiteVariable, "https://127.0.0.1:4443//");
    env.set(app::kUpdateCaVariable, "/tmp/test-ca.pem");
    auto replaced = app::automation_update_config(built_in);
    EXPECT_EQ(replaced.site, "https://127.0.0.1:4443");
    EXPECT_EQ(replaced.products_url(), "https://127.0.0.1:4443/products/");
    EXPECT_EQ(replaced.ca_file, std::filesystem::path("/tmp/test-ca.pem"));
    // The public key stays the built-in one even with a replaced site, so packages from a test
    // site still need a signature by the matching secret key.
    EXPECT_EQ(replaced.public_key_hex, built_in.public_key_hex);
}
