#pragma once
// A bundle on disk (an app, most often), read as the system's bundle class reads it: its
// information comes from "Contents/Info.plist".
//
// Real here: the folder and its property list are read from the file system, so tests lay out
// app folders of their own. Property lists in XML are understood; a binary one reads as a
// bundle without information.
#include <map>
#include <optional>
#include <string>

namespace corvane::platform {

class Bundle {
public:
    // The bundle at `path`; nothing when no folder is there.
    static std::optional<Bundle> at(const std::string& path);

    // "CFBundleIdentifier".
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
    // A text value of the bundle's information; nothing when it is absent or not text.
    std::optional<std::string> infoString(const std::string& key) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::map<std::string, std::string> info_;
};

}  // namespace corvane::platform
