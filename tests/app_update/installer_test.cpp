/*
 * Checks the path of an update from its address to the started installer, against an HTTPS server
 * on the local machine. The address is checked first, then the package and its signature are
 * downloaded, the signature is verified with the configured public key, and after that the
 * installer is saved and started and the program asked to exit. A small shell script stands in for
 * the installer and records how it was called. Refusals at the address, download and signature
 * steps have to leave the temporary folder empty, and the fixture checks this after them.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "app_update/installer.hpp"
#include "app_update/update_commands.hpp"
#include "core/env_guard.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = kavriconverter_lib::app_update;
using kavri_test::LoopbackServer;
using namespace std::chrono_literals;

// A key pair made for this test run; only the public half reaches the code under test.
struct SigningKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

    SigningKey() {
        // sodium_init must come before the key pair is made. It returns 1 when already
        // initialised, as happens when a test makes a second key, so the check accepts 0 and 1.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    std::string public_hex() const {
        // Two hex digits for each byte plus the closing zero: 32 x 2 + 1 = 65 characters. The
        // returned string stops at that zero and has 64.
        std::array<char, crypto_sign_PUBLICKEYBYTES * 2 + 1> hex{};
        sodium_bin2hex(hex.data(), hex.size(), public_key.data(), public_key.size());
        return hex.data();
    }
    // Gives the raw signature bytes, separate from the message. The length output is not needed
    // because the size is fixed, and the string may contain zero bytes, so it must be handled by
    // its size.
    std::string sign(std::string_view bytes) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret_key.data());
        return signature;
    }
};

TEST(InstallerUrl, OnlyTheProductsFolderOfTheSiteOverHttpsIsAccepted) {
    // The address check does not involve the key, so an empty one does here.
    up::UpdateConfig config{.site = "https://127.0.0.1:8443", .public_key_hex = ""};
    auto accepted = up::check_installer_url("https://127.0.0.1:8443/products/KavriVideoConverter_Setup_1.3.exe", config);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->file_name, "KavriVideoConverter_Setup_1.3.exe");
    EXPECT_EQ(accepted->signature_url, "https://127.0.0.1:8443/products/KavriVideoConverter_Setup_1.3.exe.sig");
    auto with_query = up::check_installer_url("https://127.0.0.1:8443/products/sub/Setup.exe?v=2#top", config);
    ASSERT_TRUE(with_query) << with_query.error();
    EXPECT_EQ(with_query->file_name, "Setup.exe");
    // ".sig" belongs to the path, so it goes before the query; the fragment "#top" is dropped
    // because it is not part of a request.
    EXPECT_EQ(with_query->signature_url, "https://127.0.0.1:8443/products/sub/Setup.exe.sig?v=2");
    auto folder = up::check_installer_url("https://127.0.0.1:8443/products/", config);
    ASSERT_TRUE(folder);
    // An address that ends in the folder has no last segment, so the file gets the standard name.
    EXPECT_EQ(folder->file_name, "KavriVideoConverter_Setup.exe");

    // Scheme, host, port and user part must agree with the site: without ":8443" the port would be
    // 443. The path must lie under "/products/" as written, so dot segments and encoded slashes or
    // backslashes are refused even where, as with "./", they would resolve to a place inside the
    // folder.
    for (std::string refused : {
             "http://127.0.0.1:8443/products/Setup.exe",
             "https://127.0.0.2:8443/products/Setup.exe",
             "https://127.0.0.1:8444/products/Setup.exe",
             "https://127.0.0.1/products/Setup.exe",
             "https://user@127.0.0.1:8443/products/Setup.exe",
             "https://user:pw@127.0.0.1:8443/products/Setup.exe",
             "https://127.0.0.1:8443/other/Setup.exe",
             "https://127.0.0.1:8443/productsX/Setup.exe",
             "https://127.0.0.1:8443/products/../Setup.exe",
             "https://127.0.0.1:8443/products/a/../../Setup.exe",
             "https://127.0.0.1:8443/products/./Setup.exe",
             "https://127.0.0.1:8443/products/%2e%2e/Setup.exe",
             "https://127.0.0.1:8443/products/a%2FSetup.exe",
             "https://127.0.0.1:8443/products/a%5cSetup.exe",
             "https://127.0.0.1:8443/products/%2E%2E%2FSetup.exe",
             "file:///products/Setup.exe",
             "not a url",
         }) {
        auto result = up::check_installer_url(refused, config);
        ASSERT_FALSE(result) << refused;
        // The message repeats the address exactly as given, before any decoding or resolving.
        EXPECT_EQ(result.error(), "Refused to install an update from outside the update site: " + refused);
    }
}

TEST(InstallerUrl, FileNameIsTheLastSegmentWhenPlain) {
    EXPECT_EQ(up::installer_file_name("/products/Setup_1.exe"), "Setup_1.exe");
    // An empty segment, a colon, a backslash or two full stops in a row lead to the standard name,
    // so the address cannot steer where the file is saved.
    EXPECT_EQ(up::installer_file_name("/products/"), "KavriVideoConverter_Setup.exe");
    EXPECT_EQ(up::installer_file_name("/products/a:b.exe"), "KavriVideoConverter_Setup.exe");
    EXPECT_EQ(up::installer_file_name("/products/a\\b.exe"), "KavriVideoConverter_Setup.exe");
    EXPECT_EQ(up::installer_file_name("/products/a..b.exe"), "KavriVideoConverter_Setup.exe");
}

// Joins a private temporary folder, a new signing key and a local HTTPS server. Tests publish a
// package, run the update on it, and then read either the record the script left or the empty
// folder.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary folder is a sub-folder of temp_, so the record file beside it does not
        // disturb the check that nothing was saved there.
        env_.set("TMPDIR", (temp_ / "tmp").string());
        fs::create_directories(temp_ / "tmp");
        record_ = temp_ / "installer-arguments.txt";
    }

    up::UpdateConfig config() const {
        // The site is the local server itself, and the CA file of the test certificates is passed
        // along because the connection uses HTTPS.
        return {.site = server_.origin(), .public_key_hex = key_.public_hex(),
                .ca_file = kavri_test::TestCertificates::shared().ca_file};
    }

    // A shell script that writes its own path and its arguments, one a line, to record_.
    std::string installer_script() const {
        // The record is written under a ".part" name and then renamed, so wait_for_record, which
        // polls for the final name, cannot read it half written. Quoting "$@" keeps an argument
        // with spaces in one piece.
        return "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > '" + record_.string() +
               ".part'\nmv '" + record_.string() + ".part' '" + record_.string() + "'\n";
    }

    // Without a signature no ".sig" file is put on the server, so asking for it gives a 404
    // answer.
    void publish(const std::string& name, const std::string& bytes, const std::optional<std::string>& signature) {
        server_.put_file("products/" + name, bytes);
        if (signature) server_.put_file("products/" + name + ".sig", *signature);
    }

    std::vector<std::string> wait_for_record() const {
        // The installer runs as a process of its own and may still be busy when the update call
        // returns, hence the polling. If the time runs out the list comes back empty, and the
        // caller's check of the line count stops the test.
        EXPECT_TRUE(kavri_test::eventually([&] { return fs::exists(record_); })) << "the installer did not run";
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Nothing was written to the temporary folder.
    void expect_nothing_saved() const {
        EXPECT_TRUE(fs::is_empty(temp_ / "tmp"));
        // The record lies outside the temporary folder and is checked separately: it would appear
        // only if the script had been started.
        EXPECT_FALSE(fs::exists(record_));
    }

    void expect_refused(const std::string& url, const std::string& error) {
        int exits = 0;
        // The exit callback just counts, so the test process goes on running and can show that a
        // refusal does not close the program.
        auto result = up::install_app_update(url, config(), [&](int) { ++exits; });
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), error) << url;
        EXPECT_EQ(exits, 0);
        expect_nothing_saved();
    }

    kavri_test::TempDir temp_;
    EnvGuard env_;
    fs::path record_;
    SigningKey key_;
    // GoogleTest builds a new fixture for each test, so the request list starts empty, which the
    // checks of requests() depend on.
    LoopbackServer server_{LoopbackServer::Scheme::Https};
};

TEST_F(Installer, SignedInstallerRunsSilentlyAndTheProgramExits) {
    std::string script = installer_script();
    publish("KavriVideoConverter_Setup_1.3.exe", script, key_.sign(script));
    std::vector<int> exits;
    auto result = up::install_app_update(server_.url("/products/KavriVideoConverter_Setup_1.3.exe"), config(),
                                         [&](int code) { exits.push_back(code); });
    ASSERT_TRUE(result) << result.error();
    // Exactly one exit request, with code 0, after the installer has been started.
    EXPECT_EQ(exits, std::vector<int>{0});

    auto lines = wait_for_record();
    // The script's own path and four arguments, one a line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), up::installer_arguments());
    EXPECT_EQ(up::installer_arguments(),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"}));
    fs::path installer = lines[0];
    EXPECT_EQ(installer.filename(), "KavriVideoConverter_Setup_1.3.exe");
    // The installer lies in a folder of its own directly under the temporary folder, so its
    // parent's parent is that folder.
    EXPECT_EQ(installer.parent_path().parent_path(), temp_ / "tmp");
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(installer.c_str(), &file), 0);
    ASSERT_EQ(::stat(installer.parent_path().c_str(), &folder), 0);
    // File and folder give rights to the owner alone, so other users can neither replace the
    // installer nor read it; the execute bit is needed to start it.
    EXPECT_EQ(file.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The package is fetched first and its signature second, with no further requests.
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/products/KavriVideoConverter_Setup_1.3.exe",
                                                            "/products/KavriVideoConverter_Setup_1.3.exe.sig"}));
}

TEST_F(Installer, UnsignedOrWronglySignedInstallersAreRefusedLeavingNothing) {
    std::string script = installer_script();
    SigningKey other;
    publish("unsigned.exe", script, std::nullopt);
    publish("other-key.exe", script, other.sign(script));
    // The signature fits the script without the added line, so a single changed part of the
    // package has to be noticed.
    publish("tampered.exe", script + "echo tampered\n", key_.sign(script));
    // Ten of the 64 signature bytes: a wrong length is reported as an invalid signature, like a
    // wrong key.
    publish("short-sig.exe", script, key_.sign(script).substr(0, 10));
    expect_refused(server_.url("/products/unsigned.exe"),
                   "Update package is not signed (signature download failed with HTTP 404 Not Found)");
    expect_refused(server_.url("/products/other-key.exe"), "Update package signature is invalid");
    expect_refused(server_.url("/products/tampered.exe"), "Update package signature is invalid");
    expect_refused(server_.url("/products/short-sig.exe"), "Update package signature is invalid");
}

TEST_F(Installer, AddressesOffTheSiteAreRefusedBeforeAnyRequest) {
    std::string script = installer_script();
    publish("Setup.exe", script, key_.sign(script));
    // The package and its signature are also placed outside "products", so a request there would
    // succeed; the refusal must therefore come from the address check and not from a 404.
    server_.put_file("Setup.exe", script);
    server_.put_file("Setup.exe.sig", key_.sign(script));
    const std::string prefix = "Refused to install an update from outside the update site: ";
    for (std::string url : {server_.url("/Setup.exe"), server_.url("/products/../Setup.exe"),
                            server_.url("/products/x/..%2F..%2FSetup.exe"), server_.url("/products%2FSetup.exe"),
                            "https://localhost:" + std::to_string(server_.port()) + "/products/Setup.exe",
                            "http://127.0.0.1:" + std::to_string(server_.port()) + "/products/Setup.exe",
                            std::string("https://example.invalid/products/Setup.exe")}) {
        expect_refused(url, prefix + url);
    }
    // Shows that the address is judged before any connection is made.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Installer, DownloadFailuresAndAMissingKeyAreReported) {
    // A failed package download has its own message, distinct from the one for an absent
    // signature.
    expect_refused(server_.url("/products/missing.exe"), "Download failed with HTTP 404 Not Found");
    up::UpdateConfig no_key = config();
    no_key.public_key_hex = "";
    std::string script = installer_script();
    publish("Setup.exe", script, key_.sign(script));
    // The package is correctly signed, so the empty key is the sole reason for failing: without a
    // key the update stops instead of going on unchecked.
    auto result = up::download_and_install_update(server_.url("/products/Setup.exe"), no_key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Update packages cannot be verified: no valid signing key is configured");
    expect_nothing_saved();
}

TEST_F(Installer, AnInstallerThatCannotStartIsReported) {
    std::string not_a_program = "neither a script nor a program";
    // The signature is valid, so the update passes verification and fails at the start of the
    // program.
    publish("broken.exe", not_a_program, key_.sign(not_a_program));
    auto result = up::download_and_install_update(server_.url("/products/broken.exe"), config());
    ASSERT_FALSE(result);
    // Only the beginning is compared, because the rest of the message depends on the cause of the
    // failure.
    EXPECT_TRUE(result.error().starts_with("Failed to start installer: ")) << result.error();
}

}  // namespace
