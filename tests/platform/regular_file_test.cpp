// The shared checks of paths the program reads (open non-blocking, then fstat) and of what may be
// removed at an output path (a regular file or a link, never a device, FIFO or socket).
#include "platform/regular_file.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "support/test_env.hpp"

namespace platform = kavriconverter_lib::platform;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is reported as a link and not as its target. The result is 0 when the
// lookup fails, which matches none of the file types.
mode_t type_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// bind creates the entry in the folder, and closing the descriptor does not remove it, so a socket
// name without a listener stays behind.
void make_socket_name(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less keeps one byte for the terminating zero, which the zeroed address already
    // holds.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// One folder with one entry of every kind; device nodes carry the null device's numbers.
class EntryKinds : public ::testing::Test {
protected:
    kavri_test::TempDir dir;

    // Each test gets a new fixture and so a new folder, which keeps the removals of one test away
    // from the other.
    void SetUp() override {
        std::ofstream(dir / "file") << "12345";
        kavri_test::make_fifo(dir / "fifo");
        // Creating device nodes needs privileges. Without them this fatal check fails, and the
        // test body does not run.
        ASSERT_EQ(::mknod((dir / "char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(::mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
        make_socket_name(dir / "socket");
        fs::create_directory(dir / "folder");
        fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
        fs::create_symlink(dir / "char", dir / "link-to-char");
        fs::create_symlink(dir / "file", dir / "link-to-file");
        std::ofstream(dir / "sparse").close();
        // Extends the empty file to 1 GiB without writing data, so it is far over the read limit
        // but takes almost no disk space.
        ASSERT_EQ(::truncate((dir / "sparse").c_str(), off_t{1} << 30), 0);
        fs::create_symlink(dir / "sparse", dir / "link-to-sparse");
    }
};

TEST_F(EntryKinds, OnlyRegularFilesWithinTheCapAreRead) {
    // An empty refusal marks an entry that must be read. The texts with an OS error number are
    // system errors, while the others come from the checks on type and size.
    const std::pair<const char*, std::string> cases[] = {
        {"file", ""},
        {"link-to-file", ""},
        {"fifo", "not a regular file"},
        {"link-to-fifo", "not a regular file"},
        {"char", "not a regular file"},
        {"link-to-char", "not a regular file"},
        {"socket", "No such device or address (os error 6)"},
        {"folder", "Is a directory (os error 21)"},
        {"sparse", "file is larger than the 1048576 byte limit"},
        {"link-to-sparse", "file is larger than the 1048576 byte limit"},
        {"missing", "No such file or directory (os error 2)"},
    };
    for (const auto& [name, refusal] : cases) {
        // The limit 1 << 20 is the 1048576 in the refusal text. The FIFO has no writer, so a
        // blocking open would hang here.
        auto read = platform::read_regular_file(dir / name, 1 << 20);
        if (refusal.empty()) {
            ASSERT_TRUE(read) << name << ": " << read.error().reason;
            EXPECT_EQ(std::string(read->begin(), read->end()), "12345");
        } else {
            ASSERT_FALSE(read) << name;
            EXPECT_EQ(read.error().reason, refusal) << name;
        }
    }
    // Opening applies no limit: the file refused above opens here, and its size is reported for
    // the caller to judge.
    auto opened = platform::open_regular_file(dir / "sparse");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, std::uint64_t{1} << 30);
    EXPECT_EQ(platform::read_regular_file(dir / "missing", 1).error().os_error, ENOENT);
    // The FIFO is refused for its type and not by a failed system call, so there is no OS error to
    // report.
    EXPECT_EQ(platform::read_regular_file(dir / "fifo", 1).error().os_error, 0);
}

TEST_F(EntryKinds, OnlyRegularFilesAndLinksAreRemoved) {
    // No kind means "not special", which also covers the folder and the missing path. A link is
    // judged as itself, so the link to the FIFO has no kind either.
    const std::pair<const char*, std::optional<std::string_view>> kinds[] = {
        {"file", std::nullopt},     {"link-to-fifo", std::nullopt}, {"folder", std::nullopt},
        {"fifo", "a FIFO"},         {"char", "a device"},           {"block", "a device"},
        {"socket", "a socket"},     {"missing", std::nullopt},
    };
    // Must come before the removals below, which change what these names refer to.
    for (const auto& [name, kind] : kinds) EXPECT_EQ(platform::special_file_kind(dir / name), kind) << name;

    for (const char* name : {"file", "link-to-fifo", "link-to-char", "fifo", "char", "block", "socket", "folder",
                             "missing"}) {
        // No error is reported even where the entry is left in place or was missing, so the result
        // does not tell whether something was removed. The lookups below do.
        EXPECT_FALSE(platform::remove_file_or_link(dir / name)) << name;
    }
    for (const char* gone : {"file", "link-to-fifo", "link-to-char", "missing"}) {
        EXPECT_EQ(type_at(dir / gone), 0) << gone;
    }
    // The FIFO and the character device were also targets of removed links, so this shows too that
    // links are not followed.
    EXPECT_EQ(type_at(dir / "fifo"), S_IFIFO);
    EXPECT_EQ(type_at(dir / "char"), S_IFCHR);
    EXPECT_EQ(type_at(dir / "block"), S_IFBLK);
    EXPECT_EQ(type_at(dir / "socket"), S_IFSOCK);
    EXPECT_EQ(type_at(dir / "folder"), S_IFDIR);
}

}  // namespace
