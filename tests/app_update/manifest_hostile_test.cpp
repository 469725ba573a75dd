// Manifests and installer addresses come from the network: hostile ones give no entry or a
// refusal, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "app_update/installer.hpp"
#include "app_update/update_check.hpp"

namespace {

namespace up = kavriconverter_lib::app_update;

std::string random_bytes(std::mt19937& random, std::size_t size, std::string_view alphabet = {}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = alphabet.empty() ? static_cast<char>(random() & 0xFF) : alphabet[random() % alphabet.size()];
    }
    return bytes;
}

TEST(ManifestHostile, GarbageAndDeepDocumentsGiveNoEntry) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string body = random_bytes(random, random() % 400, round % 2 ? "{}[]\",:.0123456789+ \r\nabc_setup" : "");
        (void)up::read_manifest(body);
        (void)up::parse_version(body);
        (void)up::parse_installer_version(body);
    }
    EXPECT_EQ(up::read_manifest(std::string(100000, '{')), std::nullopt);
    EXPECT_EQ(up::read_manifest("[" + std::string(5000, '"') + "]"), std::nullopt);
    EXPECT_EQ(up::read_manifest(std::string("KavriVideoConverter_Setup_1.\0.2.exe", 35)), std::nullopt);
    EXPECT_EQ(up::read_manifest("kavriconverter_setup_\xff\xfe.1.exe\n"), std::nullopt);
    EXPECT_EQ(up::parse_version("99999999999999999999999.1"), std::nullopt);
    auto nested = up::read_manifest(R"({"KavriVideoConverter": {"KavriVideoConverter": "1.2"}})");
    EXPECT_EQ(nested, std::nullopt);
}

TEST(ManifestHostile, HostileInstallerAddressesAreRefused) {
    up::UpdateConfig config{.site = "https://127.0.0.1:8443", .public_key_hex = ""};
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        std::string url = "https://127.0.0.1:8443/products/" +
                          random_bytes(random, random() % 80, round % 2 ? "/.%2eEfFcC5\\:@?#a" : "");
        auto checked = up::check_installer_url(url, config);
        if (!checked) continue;
        EXPECT_EQ(checked->file_name.find('/'), std::string::npos) << url;
        EXPECT_NE(checked->file_name, "..") << url;
    }
    for (std::string url : {std::string("https://127.0.0.1:8443/products/\0x.exe", 39),
                            std::string("https://127.0.0.1:8443@evil.invalid/products/x.exe"),
                            std::string("https://evil.invalid#@127.0.0.1:8443/products/x.exe"),
                            std::string("https://127.0.0.1:8443\\@evil.invalid/products/x.exe"),
                            std::string(20000, 'h')}) {
        EXPECT_FALSE(up::check_installer_url(url, config)) << url;
    }
}

}  // namespace
