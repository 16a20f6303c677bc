#pragma once
// The action engine's runners for what it does through other programs: AppleScript texts (to
// the music players, the Finder, the login window) and the Mac's own programs, started without
// waiting. In dry run neither runs anything and neither logs: the callers log their own line.
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class Scripts {
public:
    explicit Scripts(bool dryRun) : dryRun_(dryRun) {}

    // Runs the script and waits for it. Throws RunFailure "needs_permission" (detail
    // "automation") when the user hasn't allowed this program to control the target app, else
    // "failed" with "Script error " and the error's number.
    void appleScript(const std::string& source) const;

    // Starts the program and returns at once; its output isn't read and a failure to start it
    // isn't reported.
    void shell(const std::string& program, const std::vector<std::string>& arguments) const;

    // The output volume and whether it is muted, read by AppleScript whatever the dry run; nothing
    // when the output device has no volume or the script fails.
    struct Volume {
        int level = 0;  // 0 to 100
        bool muted = false;
        bool operator==(const Volume&) const = default;
    };
    static std::optional<Volume> readVolume();

    bool dryRun() const { return dryRun_; }

private:
    const bool dryRun_;
};

}  // namespace corvane
