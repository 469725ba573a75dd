/*
 * Gives tests scratch directories, FIFOs, program lookup, shell runs, corpus files and a ready job
 * list. Problems in the FIFO and program helpers are reported as gtest failures, so those belong
 * inside a running test. The corpus helpers instead return an empty result when the directory is
 * absent, leaving the caller to decide.
 */
#include "support/test_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "uuid.hpp"

namespace kavri_test {

TempDir::TempDir() {
    const char* base = std::getenv("KAVRI_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "kavri-tests";
    // A fresh UUID per instance keeps tests that run at the same time out of each other's files.
    path_ = root / kavriconverter_lib::new_uuid_v4();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void make_fifo(const std::filesystem::path& path) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

void run_releasing_fifos(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos,
                         std::chrono::seconds ceiling) {
    std::future<void> done = std::async(std::launch::async, call);
    // get() rethrows whatever the call threw.
    if (done.wait_for(ceiling) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "the call still waited on a FIFO after " << ceiling.count() << " s";
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            // A reader blocked in open() wakes once a writer opens, then sees end of file on
            // close. O_NONBLOCK makes this open fail at once when nobody is reading. The outer
            // loop repeats because the call may move on to another FIFO.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    done.get();
}

std::filesystem::path require_program(const std::string& name) {
    const char* path_env = std::getenv("PATH");
    std::string paths = path_env ? path_env : "/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" the segments start at 0 and 3; start then becomes 6, past the size of 5, and the
    // loop ends.
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::filesystem::path candidate = std::filesystem::path(paths.substr(start, end - start)) / name;
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    ADD_FAILURE() << "required program '" << name << "' is not installed (run ./dev test to install it)";
    return {};
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    // Death by signal 9 gives 137, as shells report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::filesystem::path swf_corpus_dir() {
    std::filesystem::path dir = KAVRI_SWF_CORPUS_DIR;
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path{};
}

std::vector<std::filesystem::path> swf_corpus_files() {
    std::vector<std::filesystem::path> files;
    const auto dir = swf_corpus_dir();
    if (dir.empty()) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".swf") files.push_back(entry.path());
    // Directory iteration order is unspecified, so sorting keeps runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

kavriconverter_lib::SharedJobList running_job_list(const std::string& id) {
    auto jobs = std::make_shared<kavriconverter_lib::JobList>();
    kavriconverter_lib::Job job;
    job.id = id;
    job.status = kavriconverter_lib::JobStatus::Running;
    jobs->jobs.push_back(job);
    return jobs;
}

}  // namespace kavri_test
