#pragma once
// Opening links and files with the application the user has chosen for them. The stand-in
// opens nothing: it records what was asked, so tests can check it and the page can show it.
#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {

class Workspace {
public:
    static Workspace& shared();

    // False when the text is not a link with a scheme.
    bool openURL(const std::string& url);
    // False when there is no such file.
    bool openFile(const std::string& path);

    // Stand-in: everything opened so far, oldest first.
    std::vector<std::string> opened() const;
    void clearOpened();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace corvane::platform
