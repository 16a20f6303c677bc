#pragma once
// What the file transfers and the action engine ask of the file system beyond the standard
// library: the user's Downloads and temporary folders, the properties of one file as the
// system's file manager reports them, whether a volume is local, the space left on a volume,
// extended attributes and fresh UUIDs.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::platform {

// "Downloads" in the user's home folder.
std::string downloadsDirectory();
// The user's temporary folder ($TMPDIR, else /tmp).
std::string temporaryDirectory();

// The properties of the entry at `path` itself (a symbolic link is not followed).
struct FileProperties {
    bool isRegularFile = false;
    bool isSymbolicLink = false;
    // Finder aliases do not exist here; always false on this platform.
    bool isAliasFile = false;
    // Hidden from the file browser: a name that begins with ".".
    bool isHidden = false;
    // A folder that the file browser shows as one document (an app, a bundle).
    bool isPackage = false;
    std::optional<std::int64_t> size;
    // The content's modification time in seconds since 1970, fraction dropped.
    std::optional<std::int64_t> modified;
};
// Nothing when the entry cannot be looked at.
std::optional<FileProperties> fileProperties(const std::string& path);

// The path with every symbolic link in it resolved; the path itself when that fails.
std::string resolvingSymlinks(const std::string& path);

// Whether the volume that holds `path` is on this computer, not shared from another one over
// the network; nothing when it can't be told.
std::optional<bool> volumeIsLocal(const std::string& path);

// Bytes available to the user on the volume that holds `path`, counting space the system could
// free; nothing when it cannot be read.
std::optional<std::int64_t> availableCapacityForImportantUsage(const std::string& path);

// Sets the extended attribute `name` of the file to exactly these bytes. False when it fails.
bool setExtendedAttribute(const std::string& path, const std::string& name, const std::string& value);
// The attribute's bytes, nothing when the file has none (or the volume keeps none).
std::optional<std::string> extendedAttribute(const std::string& path, const std::string& name);

}  // namespace corvane::platform
