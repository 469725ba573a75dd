/*
 * Checks the update feature from its smallest piece outwards: version and installer-name parsing,
 * then manifest reading, then the comparison with the running version, and last whole checks
 * against loopback servers. The pieces feed one another: a manifest body becomes an entry with a
 * version and an installer name, and that entry plus the configured site becomes the info with its
 * download URL. The fixture tests publish products/version.json before they call the check, except
 * where the 404 reply is wanted. Failures come back as plain texts, compared in full or by prefix.
 */
#include <gtest/gtest.h>

#include "app_update/update_check.hpp"
#include "app_update/update_commands.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace up = kavriconverter_lib::app_update;
using kavri_test::LoopbackServer;

TEST(UpdateVersions, ParseVersionFollowsTheDottedNumberRules) {
    struct Case {
        std::string text;
        std::optional<up::Version> version;
    };
    const Case cases[] = {
        {"1.2.3", up::Version{1, 2, 3}},
        {"1.2", up::Version{1, 2, 0}},
        {"1.2.3.4", up::Version{1, 2, 3}},
        {"+1.02", up::Version{1, 2, 0}},
        {"4294967295.0", up::Version{4294967295u, 0, 0}},
        {"0001.0.0", up::Version{1, 0, 0}},
        {"1", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2. 3", std::nullopt},
        {"v1.2", std::nullopt},
        {"-1.2", std::nullopt},
        {"++1.2", std::nullopt},
        {"1.+", std::nullopt},
        {"4294967296.0", std::nullopt},
        {"1.2.", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(up::parse_version(c.text), c.version) << c.text;
}

// Prefix and extension match in either case, but the version text is returned untouched: "+3.01"
// keeps its plus and its zero.
TEST(UpdateVersions, InstallerVersionComesFromTheNameAsWritten) {
    EXPECT_EQ(up::parse_installer_version("KavriVideoConverter_Setup_1.4.2.EXE"), "1.4.2");
    EXPECT_EQ(up::parse_installer_version("kavriconverter_setup_2.0.exe"), "2.0");
    EXPECT_EQ(up::parse_installer_version("KAVRICONVERTER_SETUP_+3.01.exe"), "+3.01");
    // The text between prefix and extension must itself read as a version, so a word or nothing at
    // all gives no result.
    EXPECT_EQ(up::parse_installer_version("KavriVideoConverter_Setup_beta.exe"), std::nullopt);
    EXPECT_EQ(up::parse_installer_version("KavriVideoConverter_Setup_.exe"), std::nullopt);
    EXPECT_EQ(up::parse_installer_version("KavriVideoConverter_Setup_1.2.msi"), std::nullopt);
    EXPECT_EQ(up::parse_installer_version("Other_Setup_1.2.exe"), std::nullopt);
}

TEST(UpdateManifest, ReadsObjectsArraysAndLineLists) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
        std::optional<std::string> installer;
    };
    // The highest version wins by number, not by text or position: 1.10.0 beats 1.9.0, although a
    // text comparison would say the opposite. "1.2" and "1.2.0" are equal, and there the second
    // name is taken. In an object, a value that is no usable string is passed over for the next
    // known key, and a bare version such as "1.3" has its installer name built from it.
    const Case cases[] = {
        {R"({"KavriVideoConverter": 5, "Kavri Video Converter": "1.3"})", "1.3", "KavriVideoConverter_Setup_1.3.exe"},
        {R"({"KavriVideoConverter": "KavriVideoConverter_Setup_1.2.0.exe"})", "1.2.0",
         "KavriVideoConverter_Setup_1.2.0.exe"},
        {R"({"kavriconverter": "junk", "Brennok KavriConverter": "2.1"})", "2.1", "KavriVideoConverter_Setup_2.1.exe"},
        {R"({"KavriConverter": "1.0", "KavriConverter": "1.5"})", "1.5", "KavriVideoConverter_Setup_1.5.exe"},
        {R"(["KavriVideoConverter_Setup_1.9.0.exe", "KavriVideoConverter_Setup_1.10.0.exe", 7])", "1.10.0",
         "KavriVideoConverter_Setup_1.10.0.exe"},
        {R"(["kavriconverter_setup_1.2.exe", "KavriVideoConverter_Setup_1.2.0.exe"])", "1.2.0",
         "KavriVideoConverter_Setup_1.2.0.exe"},
        {R"(["KavriVideoConverter_Setup_2.0.exe", "KavriVideoConverter_Setup_1.5.exe"])", "2.0",
         "KavriVideoConverter_Setup_2.0.exe"},
        {"  KavriVideoConverter_Setup_1.1.exe  \r\n\r\n kavriconverter_setup_1.4.exe\r\nreadme\r\n", "1.4",
         "kavriconverter_setup_1.4.exe"},
        // Not valid JSON: the lines are scanned.
        {"[KavriVideoConverter_Setup_1.7.exe", std::nullopt, std::nullopt},
        {"{\"x\": 1}\nKavriVideoConverter_Setup_1.6.exe", "1.6", "KavriVideoConverter_Setup_1.6.exe"},
        {R"({"Other": "1.3"})", std::nullopt, std::nullopt},
        {"\"1.2\"", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \n\t ", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto entry = up::read_manifest(c.body);
        // Presence is compared first because the lines below dereference both the entry and the
        // expected values; a row without an entry ends at the continue.
        ASSERT_EQ(entry.has_value(), c.version.has_value()) << c.body;
        if (!entry) continue;
        EXPECT_EQ(entry->version, *c.version) << c.body;
        EXPECT_EQ(entry->installer_name, *c.installer) << c.body;
    }
}

TEST(UpdateManifest, DeepNestingIsNoEntryAndNoCrash) {
    // Each bracket opens one more level, so a reader that recurses per level would run out of
    // stack here.
    std::string deep(200000, '[');
    EXPECT_EQ(up::read_manifest(deep), std::nullopt);
}

TEST(UpdateInfoTest, UpdateIsAvailableOnlyForANewerReadableVersion) {
    up::UpdateConfig config{.site = "https://updates.example.test", .public_key_hex = ""};
    struct Case {
        std::string latest;
        bool available;
    };
    for (const Case& c : {Case{"1.0.0", false}, Case{"1.0", false}, Case{"1.0.1", true}, Case{"2.0", true},
                          Case{"0.9.9", false}, Case{"1.0.0.9", false}}) {
        auto info = up::update_info_for({c.latest, "KavriVideoConverter_Setup_" + c.latest + ".exe"}, config);
        EXPECT_EQ(info.update_available, c.available) << c.latest;
        EXPECT_EQ(info.current_version, "1.0.0");
        // The latest version is reported as written, so "1.0" is not filled up to "1.0.0".
        EXPECT_EQ(info.latest_version, c.latest);
    }
    auto info = up::update_info_for({"1.3", "KavriVideoConverter_Setup_1.3.exe"}, config);
    EXPECT_EQ(info.download_url, "https://updates.example.test/products/KavriVideoConverter_Setup_1.3.exe");
    // The JSON is compared as text, so a renamed key or a changed key order fails here too.
    EXPECT_EQ(up::update_info_to_json(info),
              R"({"currentVersion":"1.0.0","latestVersion":"1.3","updateAvailable":true,)"
              R"("downloadUrl":"https://updates.example.test/products/KavriVideoConverter_Setup_1.3.exe",)"
              R"("installerName":"KavriVideoConverter_Setup_1.3.exe"})");
}

class UpdateCheck : public ::testing::Test {
protected:
    // Built anew on each call from the running server's origin. The CA file of the shared test
    // certificates is what lets the client verify this server.
    up::UpdateConfig config() const {
        return {.site = server_.origin(), .public_key_hex = "", .ca_file = kavri_test::TestCertificates::shared().ca_file};
    }
    LoopbackServer server_{LoopbackServer::Scheme::Https};
};

TEST_F(UpdateCheck, FetchesTheManifestOfTheSite) {
    server_.put_file("products/version.json", R"({"KavriVideoConverter": "1.3"})");
    auto info = up::check_app_update_cmd(config());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->latest_version, "1.3");
    EXPECT_TRUE(info->update_available);
    EXPECT_EQ(info->download_url, server_.url("/products/KavriVideoConverter_Setup_1.3.exe"));
    // Exactly one request is expected: a check reads the manifest and does not touch the installer
    // it names.
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/products/version.json"});
}

// The order matters: the first check runs before anything is published, and each later put_file
// replaces the manifest for the checks after it.
TEST_F(UpdateCheck, ReportsEachFailureAsAPlainText) {
    auto check = [&] { return up::check_update(config()); };
    auto missing = check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Version server returned HTTP 404 Not Found");

    server_.put_file("products/version.json", "");
    ASSERT_FALSE(check());
    EXPECT_EQ(check().error(), "Kavri Video Converter version info not found");

    server_.put_file("products/version.json", R"({"Other": "2.0"})");
    EXPECT_EQ(check().error(), "Kavri Video Converter version info not found");

    // One byte above the limit, and all blanks: if the limit were ignored, the body would give the
    // "not found" text instead, so the prefix tells the two apart.
    server_.put_file("products/version.json", std::string(up::kMaxManifestBytes + 1, ' '));
    EXPECT_TRUE(check().error().starts_with("Failed to read version info: ")) << check().error();

    up::UpdateConfig unavailable = config();
    // Nothing is expected to listen on port 1, so the connection fails before there is any HTTP
    // status to report.
    unavailable.site = "https://127.0.0.1:1";
    auto refused = up::check_update(unavailable);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to fetch version info: ")) << refused.error();
}

TEST(UpdateCheckStatus, ServiceUnavailableAndPlainHttp) {
    LoopbackServer plain;
    up::UpdateConfig config{.site = plain.origin(), .public_key_hex = ""};
    auto refused = up::check_update(config);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to fetch version info: ")) << refused.error();
    EXPECT_TRUE(plain.requests().empty()) << "the manifest is never fetched over plain http";

    LoopbackServer secure(LoopbackServer::Scheme::Https);
    secure.put_file("products/version.json", "x");
    // The trailing question mark turns the appended manifest path into a query: the request path
    // stays /status/503, and the published file is not what answers.
    config = {.site = secure.url("/status/503?"), .public_key_hex = "",
              .ca_file = kavri_test::TestCertificates::shared().ca_file};
    auto unavailable = up::check_update(config);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "Version server returned HTTP 503 Service Unavailable");
}

}  // namespace
