/*
 * Finds the user's folders, creates directories, and reads and replaces whole files. A replacement
 * goes to a temporary file beside the target, is flushed, then renamed over it; the cleanup
 * function recognises abandoned temporaries by the same naming scheme, so the two must change
 * together. The only shared state is a hook run just before the rename, guarded by its own mutex.
 */
#include "Platform/Foundation/Files.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::platform {

namespace {

std::mutex hookMutex;
std::function<void(const std::string&)> interruptionHook;

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// "a.txt" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string applicationSupportDirectory() { return homeDirectory() + "/Library/Application Support"; }

std::error_code createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    std::string parent = parentOf(path);
    // The recursion ends at the root, the current folder or the first parent that exists. With
    // only "/a" present, "/a/b/c" creates "/a/b" first.
    if (parent != path && parent != "/" && parent != ".") {
        if (auto ec = createDirectories(parent, mode)) return ec;
    }
    // EEXIST is accepted because someone else may create the folder after the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return lastError();
    // mkdir honours the umask; the caller asked for exactly this mode.
    ::chmod(path.c_str(), mode);
    return {};
}

std::string readFile(const std::string& path, std::error_code& error) {
    error.clear();
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return out;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            // A read that fails midway returns no partial content.
            out.clear();
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string folder = parentOf(path);
    // It must be in the target's folder, because rename cannot cross file systems. For "/d/a.txt"
    // the name is "/d/.a.txt." plus six characters that mkostemp fills in.
    std::string templ = folder + "/." + nameOf(path) + ".XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600, so nobody else can read it meanwhile
    if (fd < 0) return lastError();
    std::string temp(name.data());

    // The error arrives as an argument, so errno has been read before close and unlink can change
    // it.
    auto fail = [&](std::error_code ec) {
        ::close(fd);
        ::unlink(temp.c_str());
        return ec;
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError());
        }
        // write may take fewer bytes than asked, so the loop continues from where it stopped.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return fail(lastError());
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail(lastError());
    if (::close(fd) != 0) {
        // `fail` is not used here because it would close the descriptor a second time.
        auto ec = lastError();
        ::unlink(temp.c_str());
        return ec;
    }

    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(hookMutex);
            // Copied so that the hook runs unlocked and may itself replace the hook.
            hook = interruptionHook;
        }
        if (hook) hook(temp);
    }

    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temp.c_str());
        return ec;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

void removeLeftoverAtomicWrites(const std::string& path) {
    const std::string folder = parentOf(path);
    const std::string prefix = "." + nameOf(path) + ".";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The exact length spares other files' temporaries: for "a.txt" it is 7 + 6 = 13, so
        // ".a.txt.bak.Ab12Cd", with 17, is kept.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) leftovers.push_back(name);
    }
    ::closedir(dir);
    // Deleted only after the listing is finished, so the folder does not change while it is being
    // read.
    for (const auto& name : leftovers) ::unlink((folder + "/" + name).c_str());
}

void setAtomicWriteInterruption(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(hookMutex);
    interruptionHook = std::move(hook);
}

}  // namespace corvane::platform
