/*
 * Drives HttpClient against a local test server whose routes produce files, statuses, redirects,
 * large bodies and stalls. get_bytes answers in three ways that the tests tell apart: a response
 * with whatever status the server sent, an error of stage Request when things fail before the
 * headers are in, and an error of stage Body when they fail after that. Since an error status
 * still counts as a response, callers have to look at the status themselves.
 */
#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace platform = kavriconverter_lib::platform;
using kavri_test::LoopbackServer;
using kavri_test::TestCertificates;
using namespace std::chrono_literals;

platform::HttpClient make_client(platform::HttpClientConfig config = {}) {
    // A CA file named by the caller wins. Otherwise the test CA is filled in, without which the
    // HTTPS server would be refused.
    if (!config.ca_file) config.ca_file = TestCertificates::shared().ca_file;
    auto client = platform::HttpClient::create(std::move(config));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

TEST(HttpClient, ReadsBodiesOverHttpAndHttpsWithTheUserAgent) {
    for (auto scheme : {LoopbackServer::Scheme::Http, LoopbackServer::Scheme::Https}) {
        LoopbackServer server(scheme);
        server.put_file("clip.bin", "hello");
        auto client = make_client({.user_agent = "KavriVideoConverter/1.0"});
        auto response = client.get_bytes(server.url("/clip.bin"), 1024);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "hello");
        // This route sends back the agent header it received, so the body shows what really went
        // over the wire.
        auto agent = client.get_bytes(server.url("/echo-agent"), 1024);
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->body, "KavriVideoConverter/1.0");
    }
}

TEST(HttpClient, NonSuccessStatusIsReturnedWithoutItsBody) {
    LoopbackServer server;
    auto client = make_client();
    // 599 has no standard reason phrase, yet it must pass through as a response like the known
    // codes.
    for (int status : {404, 503, 599}) {
        auto response = client.get_bytes(server.url("/status/" + std::to_string(status)), 1024);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, "");
    }
}

TEST(HttpClient, StatusTextsUseTheStandardReasonPhrases) {
    EXPECT_EQ(platform::status_text(404), "404 Not Found");
    EXPECT_EQ(platform::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(platform::status_text(200), "200 OK");
    EXPECT_EQ(platform::status_text(599), "599 <unknown status code>");
    // Success covers 200 to 299, so 199 and 300 lie just outside it and 299 is its upper end.
    EXPECT_FALSE(platform::is_success(199));
    EXPECT_TRUE(platform::is_success(299));
    EXPECT_FALSE(platform::is_success(300));
}

TEST(HttpClient, FollowsUpToTenRedirects) {
    LoopbackServer server;
    server.put_file("target.mp4", "moved");
    auto client = make_client();
    auto moved = client.get_bytes(server.url("/redirect?to=/target.mp4"), 1024);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->body, "moved");

    // Ten redirects are the most that are followed, and the tenth still leads to the 200 answer.
    // The eleventh makes the call fail instead of handing out the redirect response.
    auto ten = client.get_bytes(server.url("/chain/10"), 1024);
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->status, 200);
    auto eleven = client.get_bytes(server.url("/chain/11"), 1024);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().stage, platform::HttpStage::Request);
}

TEST(HttpClient, RefusesOtherProtocolsForRequestsAndRedirects) {
    LoopbackServer server;
    auto client = make_client();
    // The first URL is allowed but its answer leads to a file URL; the other two are refused
    // directly. Without the check on redirects, a server's answer could make the client read a
    // local file.
    for (std::string url : {server.url("/redirect?to=file:///etc/passwd"), std::string("file:///etc/passwd"),
                            std::string("ftp://127.0.0.1/x")}) {
        auto response = client.get_bytes(url, 1 << 20);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().stage, platform::HttpStage::Request);
    }
    auto https_only = make_client({.https_only = true});
    // The file exists, so a client without https_only would get it; the plain scheme is what makes
    // this call fail.
    server.put_file("plain.txt", "plain");
    EXPECT_FALSE(https_only.get_bytes(server.url("/plain.txt"), 1024));
}

TEST(HttpClient, VerifiesCertificatesAgainstTheTrustedCa) {
    LoopbackServer server(LoopbackServer::Scheme::Https);
    server.put_file("a.txt", "a");
    // The system store does not know the test CA.
    auto client = platform::HttpClient::create({});
    ASSERT_TRUE(client);
    auto response = client->get_bytes(server.url("/a.txt"), 1024);
    // The client itself was created without trouble. The unknown CA shows up when the connection
    // is made, which is why the stage is Request.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().stage, platform::HttpStage::Request);
}

TEST(HttpClient, BodyOverTheLimitIsABodyFailure) {
    LoopbackServer server;
    auto client = make_client();
    auto response = client.get_bytes(server.url("/big/300000"), 100000);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().stage, platform::HttpStage::Body);
    EXPECT_EQ(response.error().message, platform::body_limit_text(100000));
    // The limit is inclusive: 100000 bytes pass at a limit of 100000, while the 300000 above fail
    // as a whole and no shortened body is returned.
    auto exact = client.get_bytes(server.url("/big/100000"), 100000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 100000u);
}

TEST(HttpClient, TimeOutBeforeTheHeadersFailsTheRequestAndAfterThemTheBody) {
    LoopbackServer server;
    // The slow routes stall far past the timeout: before the headers, or after the first body bytes.
    auto client = make_client({.timeout = 2s});
    // The same 2 s limit ends both calls. The stage depends on how far the answer had come: no
    // headers yet here, headers and some body bytes in the second call.
    auto head = client.get_bytes(server.url("/slow-head/120"), 1024);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().stage, platform::HttpStage::Request);
    EXPECT_NE(head.error().message.find("Timeout"), std::string::npos) << head.error().message;
    auto body = client.get_bytes(server.url("/slow-body/120"), 1 << 20);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().stage, platform::HttpStage::Body);
}

TEST(HttpClient, ConnectionRefusedAndBadUrlsFailTheRequest) {
    auto client = make_client();
    // Port 1 is expected to have no listener, which gives the refused connection. The length 25
    // counts 19 characters, the zero byte and 5 more; without it the string would end at the zero
    // and the bad character would never be tested.
    for (std::string url : {std::string("http://"), std::string("http://127.0.0.1:1/x.mp4"), std::string("not a url"),
                            std::string("http://127.0.0.1:1/\0x.mp4", 25)}) {
        auto response = client.get_bytes(url, 1024);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().stage, platform::HttpStage::Request);
        EXPECT_FALSE(response.error().message.empty());
    }
}

}  // namespace
