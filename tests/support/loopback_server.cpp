/*
 * Starts a Python HTTP server as a child process for the lifetime of one object, and makes the
 * certificates its HTTPS mode needs. The constructor lays out a temporary directory, spawns the
 * server and polls until the port file appears; only then are the port and origin set. After that
 * the test and the server exchange data through files: put_file writes below the served root and
 * requests reads the log back. Setup problems are reported as non-fatal gtest failures, so the
 * object can exist with an empty origin and port 0.
 */
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/waiting.hpp"

namespace kavri_test {

namespace platform = kavriconverter_lib::platform;
namespace fs = std::filesystem;

namespace {

// The program is looked up once, on the first call. A failed command marks the test as failed but
// does not stop it, so the later commands of make_certificates still run.
void run_openssl(const std::vector<std::string>& args) {
    static const fs::path openssl = require_program("openssl");
    auto run = platform::run_capture(openssl, args);
    if (!run || !run->status.success())
        ADD_FAILURE() << "openssl " << args.front() << " failed: " << (run ? run->stderr_bytes : "not started");
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TestCertificates make_certificates(const fs::path& dir) {
    TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", extensions = dir / "server.ext";
    // The order matters: this step makes the CA key and certificate that the third command signs
    // with, and the second makes the request it signs.
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 ca_key, "-out", made.ca_file, "-days", "2", "-subj", "/CN=Kavri Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 made.key_file, "-out", csr, "-subj", "/CN=127.0.0.1"});
    // The request carries only a subject, so the addresses a client checks the certificate against
    // come from this file when the CA signs.
    write_text(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", csr, "-CA", made.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
                 made.cert_file, "-days", "2", "-extfile", extensions});
    return made;
}

}  // namespace

const TestCertificates& TestCertificates::shared() {
    // Static like the certificates, because the returned paths point into this directory.
    static TempDir dir;
    static const TestCertificates certificates = make_certificates(dir.path());
    return certificates;
}

// dir_ is declared before root_ and log_ in the class, so it is ready when their initializers use
// it.
LoopbackServer::LoopbackServer(Scheme scheme) : root_(dir_ / "root"), log_(dir_ / "requests.log") {
    fs::create_directories(root_);
    write_text(log_, "");
    fs::path port_file = dir_ / "port";
    std::vector<std::string> args{fs::path(KAVRI_TEST_SUPPORT_DIR) / "http_test_server.py",
                                  "--root", root_, "--port-file", port_file, "--log", log_};
    if (scheme == Scheme::Https) {
        const TestCertificates& certificates = TestCertificates::shared();
        args.insert(args.end(), {"--cert", certificates.cert_file, "--key", certificates.key_file});
    }
    auto child = platform::ChildProcess::spawn(require_program("python3"), args,
                                               {.stderr_mode = platform::Stdio::Inherit});
    if (!child) {
        ADD_FAILURE() << "the test server did not start: " << child.error().message();
        return;
    }
    process_ = std::make_unique<platform::ChildProcess>(std::move(*child));
    // The wait also ends once peek() yields a value, so the port file is tested again below; only
    // its existence counts as up.
    const bool up = eventually([&] { return fs::exists(port_file) || process_->peek().has_value(); });
    if (!up || !fs::exists(port_file)) {
        ADD_FAILURE() << "the test server did not come up";
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
    origin_ = std::string(scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

LoopbackServer::~LoopbackServer() {
    // No process is held when the spawn failed. Otherwise the child is killed and waited for while
    // dir_ still exists, since members are destroyed after this body.
    if (!process_) return;
    (void)process_->kill();
    (void)process_->wait();
}

// `relative` may name subdirectories, which are created as needed. It must not begin with "/",
// because joining an absolute path would discard root_.
void LoopbackServer::put_file(const std::string& relative, std::string_view bytes) const {
    fs::path target = root_ / relative;
    fs::create_directories(target.parent_path());
    write_text(target, bytes);
}

std::vector<std::string> LoopbackServer::requests() const {
    std::vector<std::string> paths;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);) paths.push_back(line);
    return paths;
}

}  // namespace kavri_test
