// The command table and the dispatcher: names, argument errors, reply shapes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands_fixture.hpp"

namespace kavri_test {
namespace {

using DispatcherTest = CommandsFixture;

// The expected table, in order. It is compared as a sequence, so a command that is added, removed
// or moved must change here as well.
const std::vector<std::string_view> kTable = {
    "get_jobs", "get_job_detail", "update_job_settings", "remove_job", "clear_finished_jobs", "clear_all_jobs",
    "start_job", "start_jobs", "start_all_jobs", "pause_job", "resume_job", "cancel_job", "cancel_all_jobs",
    "add_files", "add_folder", "add_media_from_url", "get_settings", "save_settings", "get_swf_import_dir",
    "get_output_formats", "open_output_folder", "get_swf_info", "analyze_swf", "analyze_swf_bytes", "load_preview",
    "get_preview_frame", "advance_preview_frame", "seek_preview", "get_preview_info", "unload_preview",
    "add_batch_job", "get_batch_jobs", "get_batch_status", "start_batch", "cancel_batch", "clear_batch_completed",
    "check_app_update_cmd", "install_app_update",
};

TEST(CommandTable, HoldsTheThirtyEightCommandsInTableOrder) {
    EXPECT_EQ(cmd::command_names(), kTable);
    for (std::string_view name : kTable) EXPECT_TRUE(cmd::is_command(name)) << name;
    // Near misses: another name, other letter case, a trailing space, an empty name and one with
    // an embedded NUL. The last needs its explicit length of 10 (8 letters, the NUL and the x),
    // since a view made from the bare literal would stop at the NUL and become the valid
    // "get_jobs".
    for (std::string_view name : {std::string_view("get_job"), std::string_view("GET_JOBS"), std::string_view("get_jobs "),
                                  std::string_view(), std::string_view("get_jobs\0x", 10)}) {
        EXPECT_FALSE(cmd::is_command(name)) << name;
    }
}

// An unknown name shows up differently on the two paths: invoke_handler returns false and leaves
// the callback uncalled, so its caller can still answer, while invoke turns the same case into a
// "not found" text.
TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndAnsweredNotFound) {
    bool called = false;
    EXPECT_FALSE(cmd::invoke_handler(*state_, "GET_JOBS", "{}", [&](cmd::Reply) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(error("get_job"), "Command get_job not found");
    EXPECT_EQ(error("GET_JOBS"), "Command GET_JOBS not found");
}

// One refused call: args is the raw JSON text as a caller would send it, and error is the complete
// text expected back, not a prefix.
struct ArgCase {
    std::string command;
    std::string args;
    std::string error;
};

TEST_F(DispatcherTest, ArgumentErrorsUseTheShellTexts) {
    // A key that is absent, a value of the wrong type and a number out of range each have their
    // own wording. Null counts as a wrong type, not as an absent key, whereas an argument text of
    // [] has no keys and so reports a missing one. The range rows sit just past the limits: 256
    // for u8, 4294967296 (2 to the power of 32) for u32, and -1 for both. A gap inside settings
    // names the inner field, as in "missing field `quality`", while the argument named stays
    // `settings`.
    const std::vector<ArgCase> cases = {
        {"get_job_detail", "{}",
         "invalid args `jobId` for command `get_job_detail`: command get_job_detail missing required key jobId"},
        {"get_job_detail", R"({"jobId":5})",
         "invalid args `jobId` for command `get_job_detail`: invalid type: integer `5`, expected a string"},
        {"remove_job", R"({"jobId":null})",
         "invalid args `jobId` for command `remove_job`: invalid type: null, expected a string"},
        {"start_job", R"({"job_id":"x"})",
         "invalid args `jobId` for command `start_job`: command start_job missing required key jobId"},
        {"pause_job", "[]", "invalid args `jobId` for command `pause_job`: command pause_job missing required key jobId"},
        {"resume_job", R"({"jobId":["a"]})",
         "invalid args `jobId` for command `resume_job`: invalid type: sequence, expected a string"},
        {"cancel_job", R"({"jobId":true})",
         "invalid args `jobId` for command `cancel_job`: invalid type: boolean `true`, expected a string"},
        {"update_job_settings", R"({"jobId":"a"})",
         "invalid args `settings` for command `update_job_settings`: command update_job_settings missing required key "
         "settings"},
        {"update_job_settings", R"({"jobId":"a","settings":{"output_format":"mp4"}})",
         "invalid args `settings` for command `update_job_settings`: missing field `quality`"},
        {"update_job_settings", R"({"jobId":"a","settings":{"output_format":"mp4","quality":-1,"alpha_channel":false}})",
         "invalid args `settings` for command `update_job_settings`: invalid value: integer `-1`, expected u8"},
        {"start_jobs", R"({"jobIds":"a"})",
         "invalid args `jobIds` for command `start_jobs`: invalid type: string \"a\", expected a sequence"},
        {"start_jobs", R"({"jobIds":["a",1]})",
         "invalid args `jobIds` for command `start_jobs`: invalid type: integer `1`, expected a string"},
        {"add_files", "{}", "invalid args `paths` for command `add_files`: command add_files missing required key paths"},
        {"add_files", R"({"paths":[2]})",
         "invalid args `paths` for command `add_files`: invalid type: integer `2`, expected path string"},
        {"add_folder", R"({"path":{}})",
         "invalid args `path` for command `add_folder`: invalid type: map, expected path string"},
        {"add_media_from_url", "{}",
         "invalid args `url` for command `add_media_from_url`: command add_media_from_url missing required key url"},
        {"save_settings", R"({"settings":3})",
         "invalid args `settings` for command `save_settings`: invalid type: integer `3`, expected struct AppSettings"},
        {"get_swf_info", "{}",
         "invalid args `path` for command `get_swf_info`: command get_swf_info missing required key path"},
        {"analyze_swf", R"({"path":1})",
         "invalid args `path` for command `analyze_swf`: invalid type: integer `1`, expected a string"},
        {"analyze_swf_bytes", R"({"data":[70,256]})",
         "invalid args `data` for command `analyze_swf_bytes`: invalid value: integer `256`, expected u8"},
        {"analyze_swf_bytes", R"({"data":[-1]})",
         "invalid args `data` for command `analyze_swf_bytes`: invalid value: integer `-1`, expected u8"},
        {"load_preview", "{}",
         "invalid args `path` for command `load_preview`: command load_preview missing required key path"},
        {"seek_preview", "{}",
         "invalid args `frame` for command `seek_preview`: command seek_preview missing required key frame"},
        {"seek_preview", R"({"frame":-1})",
         "invalid args `frame` for command `seek_preview`: invalid value: integer `-1`, expected u32"},
        {"seek_preview", R"({"frame":1.5})",
         "invalid args `frame` for command `seek_preview`: invalid type: floating point `1.5`, expected u32"},
        {"seek_preview", R"({"frame":4294967296})",
         "invalid args `frame` for command `seek_preview`: invalid value: integer `4294967296`, expected u32"},
        {"seek_preview", R"({"frame":"3"})",
         "invalid args `frame` for command `seek_preview`: invalid type: string \"3\", expected u32"},
        {"add_batch_job", R"({"path":"/a.swf"})",
         "invalid args `settings` for command `add_batch_job`: command add_batch_job missing required key settings"},
        {"install_app_update", "{}",
         "invalid args `downloadUrl` for command `install_app_update`: command install_app_update missing required key "
         "downloadUrl"},
    };
    // error() records a failure of its own when a call is answered, so a row whose arguments are
    // wrongly accepted is reported with the reply it got. Command and arguments are added because
    // all rows share this one line.
    for (const ArgCase& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args;
    // A text that is not JSON fails the first argument read with the parser's message.
    EXPECT_TRUE(error("get_job_detail", "{jobId").starts_with("invalid args `jobId` for command `get_job_detail`: "));
    // Other keys are ignored; the last of a repeated key counts.
    EXPECT_EQ(error("get_job_detail", R"({"jobId":"a","jobId":"b","x":1})"), "Job error: Job b not found");
}

// The replies are ignored here; what counts is that the refused calls leave no trace.
TEST_F(DispatcherTest, ArgumentErrorsStopTheBodyBeforeItRuns) {
    error("start_job", "{}");
    error("start_jobs", R"({"jobIds":5})");
    // The fixture's preview thread counts the unloads it answers, so a start that had gone on to
    // unload the preview would show here.
    EXPECT_EQ(unloads(), 0u);
    // These settings are incomplete. The fixture does not create the settings file, so finding it
    // afterwards would mean that a refused save had still written.
    error("save_settings", R"({"settings":{"output_dir":"/x"}})");
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(DispatcherTest, RepliesHaveTheirShapes) {
    EXPECT_EQ(ok("get_jobs"), "[]");
    EXPECT_EQ(ok("get_jobs", ""), "[]");  // no argument text at all
    // Commands with nothing to report answer the JSON text null, not an empty string, so a caller
    // can parse every one of these replies. The job list is empty here, which shows that having
    // nothing to clear, start or cancel is no error.
    for (const char* name : {"clear_finished_jobs", "clear_all_jobs", "start_all_jobs", "cancel_all_jobs"}) {
        EXPECT_EQ(ok(name), "null") << name;
    }
    // The folder comes from the user-dirs.dirs file that the fixture writes, where $HOME stands
    // for the private home; the real Videos folder of the user plays no part.
    EXPECT_EQ(ok("get_swf_import_dir"), "\"" + (temp_ / "Videos").string() + "\"");
    // The fixture sets only output_dir, so the other values pin the defaults. Unset optional paths
    // appear as null instead of being left out.
    EXPECT_EQ(ok("get_settings"), "{\"output_dir\":\"" + (temp_ / "out").string() +
                                      "\",\"default_format\":\"mp4\",\"default_quality\":80,\"max_concurrent_jobs\":4,"
                                      "\"ffmpeg_path\":null,\"recent_files\":[],\"last_import_dir\":null}");
    EXPECT_EQ(ok("add_files", R"({"paths":[]})"), "[]");
}

TEST_F(DispatcherTest, OutputFormatsComeByteForByte) {
    // The raw strings need the delimiter j because names such as "MP4 (H.264)" contain a closing
    // parenthesis followed by a quote, which would end a plain raw string early. Formats must be
    // told apart by id, not by ext: avi and avi_alpha share the extension avi.
    const std::string expected =
        R"j([{"ext":"mp4","id":"mp4","name":"MP4 (H.264)"},{"ext":"avi","id":"avi","name":"AVI (MPEG-4)"},)j"
        R"j({"ext":"avi","id":"avi_alpha","name":"AVI with Alpha (RGBA)"},{"ext":"mov","id":"mov","name":"MOV (ProRes)"},)j"
        R"j({"ext":"flv","id":"flv","name":"FLV"},{"ext":"wmv","id":"wmv","name":"WMV"},)j"
        R"j({"ext":"mkv","id":"mkv","name":"MKV (VP9)"},{"ext":"webm","id":"webm","name":"WebM (VP9)"},)j"
        R"j({"ext":"gif","id":"gif","name":"Animated GIF"},{"ext":"png","id":"png_seq","name":"PNG Sequence"},)j"
        R"j({"ext":"bmp","id":"bmp_seq","name":"BMP Sequence"},{"ext":"jpg","id":"jpg_seq","name":"JPG Sequence"},)j"
        R"j({"ext":"tiff","id":"tiff_seq","name":"TIFF Sequence"},{"ext":"mpg","id":"mpeg","name":"MPEG (DVD)"},)j"
        R"j({"ext":"3gp","id":"3gp","name":"3GP (Mobile)"},{"ext":"mp3","id":"mp3","name":"MP3 (Audio)"},)j"
        R"j({"ext":"wav","id":"wav","name":"WAV (Audio)"}])j";
    EXPECT_EQ(ok("get_output_formats"), expected);
    // A command without parameters ignores whatever keys it is given.
    EXPECT_EQ(ok("get_output_formats", R"({"anything":1})"), expected);
}

TEST_F(DispatcherTest, UrlAndUpdateRowsReachTheirBodies) {
    // Two blanks count as an empty URL, so the text is judged without its surrounding spaces, and
    // that check comes before the one for the scheme.
    EXPECT_EQ(error("add_media_from_url", R"({"url":"  "})"), "Job error: URL is empty");
    EXPECT_EQ(error("add_media_from_url", R"({"url":"ftp://127.0.0.1/a.mp4"})"),
              "Job error: URL must start with http:// or https://");
    // A plain text, without an error-kind prefix, and no network access for a foreign address.
    std::string refused = error("install_app_update", R"({"downloadUrl":"http://127.0.0.1:9/x.exe"})");
    // The exact wording is left open and only its properties are checked: there is a text, it has
    // no kind prefix such as "Job error: ", and it does not claim that the command is not
    // available.
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("error: "), std::string::npos) << refused;
    EXPECT_EQ(refused.find("not available"), std::string::npos) << refused;
}

TEST_F(DispatcherTest, CallsRunConcurrentlyAndEachIsAnsweredOnce) {
    constexpr int kCalls = 40;
    // One promise per call. The callbacks write into this vector by index, so it must not be
    // resized while calls are running. Setting a promise twice throws, which is how a second
    // answer to the same call would come to light.
    std::vector<std::promise<cmd::Reply>> replies(kCalls);
    std::vector<std::future<cmd::Reply>> answers;
    for (auto& reply : replies) answers.push_back(reply.get_future());
    for (int i = 0; i < kCalls; ++i) {
        // Odd numbers ask for the jobs and even ones for the settings, 20 calls each, so two
        // different commands overlap on one state. The callback copies i, because the loop has
        // moved on by the time a reply may arrive.
        cmd::dispatch(*state_, i % 2 ? "get_jobs" : "get_settings", "{}",
                      [&replies, i](cmd::Reply reply) { replies[i].set_value(std::move(reply)); });
    }
    // get() blocks until its call is answered, so a lost reply shows up as a test that hangs here
    // and not as a failed comparison.
    for (auto& answer : answers) EXPECT_TRUE(answer.get().has_value());
}

}  // namespace
}  // namespace kavri_test
