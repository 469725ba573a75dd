// Loopback HTTP and HTTPS servers for the network tests: http_test_server.py started on 127.0.0.1
// with a free port, and a test CA with a server certificate for 127.0.0.1 made by `openssl`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace kavri_test {

// A CA and a certificate for 127.0.0.1 and localhost signed by it, made once per test program.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;

    static const TestCertificates& shared();
};

class LoopbackServer {
public:
    enum class Scheme { Http, Https };

    // Starts the server and waits until it listens; a failure fails the calling test.
    explicit LoopbackServer(Scheme scheme = Scheme::Http);
    // Stops the server (the process this object started).
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    const std::string& origin() const { return origin_; }
    std::string url(std::string_view path) const { return origin_ + std::string(path); }
    std::uint16_t port() const { return port_; }

    // Serves `bytes` at "/" + `relative`.
    void put_file(const std::string& relative, std::string_view bytes) const;
    // The request paths (with queries) received so far, in order.
    std::vector<std::string> requests() const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path log_;
    std::string origin_;
    std::uint16_t port_ = 0;
    std::unique_ptr<kavriconverter_lib::platform::ChildProcess> process_;
};

}  // namespace kavri_test
