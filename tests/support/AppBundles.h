#pragma once
// App bundles on disk for tests of the installed-apps list: a folder ending in ".app" with the
// information a Mac app carries in "Contents/Info.plist".
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace corvane::test {

// Makes `folder`/`name`.app (and the folders above it) with these Info.plist texts.
inline std::string writeApp(const std::string& folder, const std::string& name,
                            const std::map<std::string, std::string>& info) {
    const std::string app = folder + "/" + name + ".app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::ofstream plist(app + "/Contents/Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : info) plist << "\t<key>" << key << "</key>\n\t<string>" << value << "</string>\n";
    plist << "</dict>\n</plist>\n";
    return app;
}

// An app with a bundle identifier and, when given, a display name.
inline std::string writeApp(const std::string& folder, const std::string& name, const std::string& bundleID,
                            const std::string& displayName = "") {
    std::map<std::string, std::string> info{{"CFBundleIdentifier", bundleID}};
    if (!displayName.empty()) info["CFBundleDisplayName"] = displayName;
    return writeApp(folder, name, info);
}

}  // namespace corvane::test
