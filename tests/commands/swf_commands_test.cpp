// The SWF information and analysis commands through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands_fixture.hpp"
#include "support/swf_writer.hpp"

namespace kavri_test {
namespace {

// Building the argument as JSON escapes quotes and backslashes in the path.
std::string path_args(const fs::path& path) { return nlohmann::json{{"path", path.string()}}.dump(); }

// A byte vector becomes an array of numbers: the bytes 70, 87 give {"data":[70,87]}.
std::string data_args(const std::vector<std::uint8_t>& bytes) { return nlohmann::json{{"data", bytes}}.dump(); }

// The keys of every object in the text, at every level, in the order they were written.
void expect_sorted_keys(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        // This needs ordered_json, which keeps the order of the text. The plain json type sorts
        // its keys, and the check below would then pass for any input.
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            expect_sorted_keys(member);
        }
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << value.dump();
    } else if (value.is_array()) {
        for (const auto& item : value) expect_sorted_keys(item);
    }
}

class SwfCommandsTest : public CommandsFixture {
protected:
    // Two descriptions differ only in their id; the analysis has its fields in order, sorted keys
    // below, and is the same from the path and from the bytes.
    void expect_described_and_analysed_alike(const fs::path& swf, std::uint8_t version) {
        const auto first = nlohmann::ordered_json::parse(ok("get_swf_info", path_args(swf)));
        auto second = nlohmann::ordered_json::parse(ok("get_swf_info", path_args(swf)));
        EXPECT_NE(first["id"], second["id"]);
        // The id is new for each call. Once it is copied over, the whole descriptions can be
        // compared in one step.
        second["id"] = first["id"];
        EXPECT_EQ(first, second);
        EXPECT_EQ(first["file_name"], swf.filename().string());
        EXPECT_EQ(first["version"], version);

        const std::string analysis = ok("analyze_swf", path_args(swf));
        const auto tree = nlohmann::ordered_json::parse(analysis);
        std::vector<std::string> top;
        for (const auto& [key, member] : tree.items()) top.push_back(key);
        // The exact list catches a missing or added field, which the sorting check alone would let
        // through.
        EXPECT_EQ(top, (std::vector<std::string>{"content_type", "is_convertible", "recommended_mode", "score", "stats",
                                                 "summary", "supported", "unsupported", "warnings"}));
        expect_sorted_keys(tree);
        // The raw replies are compared, not parsed trees, so key order and number format must
        // agree too.
        EXPECT_EQ(ok("analyze_swf_bytes", data_args(read_file_bytes(swf))), analysis);
    }
};

TEST_F(SwfCommandsTest, WriterMovieIsDescribedAndAnalysedAlikeFromPathAndBytes) {
    swf::MovieWriter movie;
    // Differs from the writer's default version, so the value must come from this file's header.
    movie.version = 8;
    // Kept equal to the number of show_frame() calls, so that header and content agree.
    movie.frame_count = 2;
    movie.show_frame().show_frame().end();
    const auto bytes = movie.fws();
    // The space in the name checks that the path passes through the command unchanged.
    write_text(temp_ / "two frames.swf", std::string(bytes.begin(), bytes.end()));
    expect_described_and_analysed_alike(temp_ / "two frames.swf", 8);
}

TEST_F(SwfCommandsTest, CorpusFileIsDescribedAndAnalysedAlikeFromPathAndBytes) {
    const fs::path swf = swf_corpus_dir() / "test/image/BitmapData-draw-5.swf";
    // A corpus that is not installed skips the test instead of failing it.
    if (!fs::exists(swf)) GTEST_SKIP() << "not in the SWF corpus: " << swf;
    expect_described_and_analysed_alike(swf, 5);
}

TEST_F(SwfCommandsTest, FailuresCarryTheirKinds) {
    // At most seven bytes, one short of the eight that open an SWF: three of signature, one of
    // version and four of length.
    write_text(temp_ / "short.swf", "FWS\x06\x10\0\0");
    EXPECT_EQ(error("get_swf_info", path_args(temp_ / "short.swf")), "SWF parse error: File too small to be a valid SWF");
    // A missing file is a parse error here, but a system error for analyze_swf below, which tests
    // for existence before it reads.
    EXPECT_TRUE(error("get_swf_info", path_args(temp_ / "none.swf")).starts_with("SWF parse error: Failed to read file: "));

    EXPECT_EQ(error("analyze_swf", R"({"path":"no/such.swf"})"), "System error: File not found: no/such.swf");
    // A folder passes the existence test and fails in the analysis.
    EXPECT_TRUE(error("analyze_swf", path_args(temp_.path())).starts_with("SWF parse error: Failed to read file: "));
    // An empty array is a valid argument, so the failure comes from reading the SWF and carries
    // that kind.
    EXPECT_TRUE(error("analyze_swf_bytes", R"({"data":[]})").starts_with("SWF parse error: SWF decompression failed: "));
}

TEST_F(SwfCommandsTest, DataMustBeAnArrayOfBytes) {
    // Every failure about the argument starts this way, even when the key is missing altogether.
    const std::string prefix = "invalid args `data` for command `analyze_swf_bytes`: ";
    // The bounds of a byte are tried on both sides, with 256 and -1. In [1.5,300] both items are
    // bad and the first one is reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"data":[70,256]})", "invalid value: integer `256`, expected u8"},
        {R"({"data":[-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"data":[1.5,300]})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"data":[[1]]})", "invalid type: sequence, expected u8"},
        {R"({"data":"FWS"})", "invalid type: string \"FWS\", expected a sequence"},
        {R"({"other":[1]})", "command analyze_swf_bytes missing required key data"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(error("analyze_swf_bytes", args), prefix + text) << args;
    // Of a key given twice the last one counts, also for a bad first one.
    EXPECT_TRUE(error("analyze_swf_bytes", R"({"data":[999],"data":[]})").starts_with("SWF parse error: "));
    // The text breaks off inside the second array. Such broken JSON is reported as a bad argument,
    // although the first array was complete.
    EXPECT_TRUE(error("analyze_swf_bytes", R"({"data":[1] ,"data":[1,)").starts_with(prefix));
}

}  // namespace
}  // namespace kavri_test
