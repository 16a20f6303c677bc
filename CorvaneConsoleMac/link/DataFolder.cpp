#include "CorvaneConsoleMac/link/DataFolder.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/Files.h"

namespace corvane {

std::string chooseDataFolder(const std::string& applicationSupport) {
    const std::string current = applicationSupport + "/Corvane Remote";
    const std::string older = applicationSupport + "/Corvane Console";
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 && ::lstat(older.c_str(), &st) == 0)
        ::renameat2(AT_FDCWD, older.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE);
    return current;
}

namespace {

// The process ID written in the lock file; 0 when there is none yet or it is not one.
pid_t readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    pid_t pid = 0;
    const char* end = text + n;
    auto [at, ec] = std::from_chars(text, end, pid);
    return ec == std::errc() && pid > 0 && (at == end || *at == '\n') ? pid : 0;
}

}  // namespace

DataFolderLock DataFolderLock::take(const std::string& folder) {
    DataFolderLock lock;
    if (platform::createDirectories(folder, 0700)) return lock;
    // Not inherited by the programs this one starts, which would otherwise keep the lock past a
    // crash of this process.
    const std::string path = folder + "/" + fileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return lock;
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            lock.heldElsewhere_ = true;
            // The holder writes its process ID as soon as it has the lock; give it a moment.
            for (int tries = 0; tries < 20 && (lock.holder_ = readHolder(fd)) == 0; ++tries) ::usleep(5000);
        }
        ::close(fd);
        return lock;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Should the write fail, the lock still keeps a second copy out; only the process it names is missing.
    [[maybe_unused]] const bool written =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    lock.fd_ = fd;
    return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), heldElsewhere_(other.heldElsewhere_), holder_(other.holder_) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        heldElsewhere_ = other.heldElsewhere_;
        holder_ = other.holder_;
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
