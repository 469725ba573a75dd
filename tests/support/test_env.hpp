// Shared test helpers: a private temporary folder per test and required external tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job.hpp"

namespace kavri_test {

// A fresh folder under the build's scratch area, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes a FIFO at `path`; fails the calling test when it cannot.
void make_fifo(const std::filesystem::path& path);

// Runs `call` on a thread of its own and waits up to `ceiling` for it. A call still running then
// fails the test, and the FIFOs get writers that leave at once, again and again, so that whatever
// reads them sees their end and the call can return.
void run_releasing_fifos(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos,
                         std::chrono::seconds ceiling = std::chrono::minutes(2));

// Absolute path of a program on PATH; fails the calling test loudly (ADD_FAILURE) when missing.
std::filesystem::path require_program(const std::string& name);

// Runs a command line through /bin/sh (tests only, fixed strings); returns the exit status.
int run_shell(const std::string& command);

// The SWF corpus folder, or empty when it is not present.
std::filesystem::path swf_corpus_dir();

// Every .swf file below the corpus folder, sorted; empty when the folder is not present.
std::vector<std::filesystem::path> swf_corpus_files();

// The whole contents of a file (empty when it cannot be read).
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

// A job list holding one Running job with the id, as a conversion reports into it.
kavriconverter_lib::SharedJobList running_job_list(const std::string& id);

}  // namespace kavri_test
