/*
 * Answers questions about files and volumes through POSIX and Linux calls. The functions keep no
 * state and do not depend on one another's results; each asks the system afresh and turns a failed
 * call into an empty result, false or, for link resolution, the unchanged path.
 */
#include "Platform/Foundation/FileManager.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "CorvaneCore/control/Packages.h"
#include "Platform/Foundation/Files.h"

namespace corvane::platform {

namespace {

// Attribute names of other systems live in the user namespace here.
std::string linuxAttributeName(const std::string& name) { return "user." + name; }

}  // namespace

std::string downloadsDirectory() { return homeDirectory() + "/Downloads"; }

std::string temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Trailing slashes are then dropped, so "/var/tmp//" gives
    // "/var/tmp", while "/" alone stays.
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::optional<FileProperties> fileProperties(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, so a dangling link still has properties.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileProperties p;
    p.isRegularFile = S_ISREG(st.st_mode);
    p.isSymbolicLink = S_ISLNK(st.st_mode);
    std::string_view name(path);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    p.isHidden = name.starts_with(".");
    p.isPackage = S_ISDIR(st.st_mode) && Packages::hasPackageExtension(name);
    // Folders and links keep an empty size, which tells them apart from an empty file's 0.
    if (p.isRegularFile) p.size = static_cast<std::int64_t>(st.st_size);
    p.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return p;
}

std::string resolvingSymlinks(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::int64_t> availableCapacityForImportantUsage(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Widening before the multiplication keeps it in 64 bits.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::optional<bool> volumeIsLocal(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
    // The file systems that reach another computer over the network.
    static constexpr std::array<unsigned long, 9> network{
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x564C,      // NCP
        0x5346414F,  // AFS
        0x73757245,  // Coda
        0x01021997,  // 9P
        0x00C36400,  // Ceph
    };
    const auto type = static_cast<unsigned long>(fs.f_type);
    for (auto remote : network)
        if (type == remote) return false;
    // Any type outside the table counts as local.
    return true;
}

bool setExtendedAttribute(const std::string& path, const std::string& name, const std::string& value) {
    // Flags of 0 create the attribute or replace an existing one.
    return ::setxattr(path.c_str(), linuxAttributeName(name).c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> extendedAttribute(const std::string& path, const std::string& name) {
    const std::string full = linuxAttributeName(name);
    // A zero-sized buffer asks only for the length, which sizes the real read below.
    ssize_t size = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    size = ::getxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (size < 0) return std::nullopt;
    // The value may have shrunk between the two calls: 10 bytes announced and 6 read leaves 6.
    value.resize(static_cast<std::size_t>(size));
    return value;
}

}  // namespace corvane::platform
