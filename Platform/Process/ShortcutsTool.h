#pragma once
// "/usr/bin/shortcuts", the command-line tool of the Shortcuts app, run by path with its
// arguments as a list (never through a shell).
//
// The stand-in answers as the tool would: "list" prints the names of the user's shortcuts, one a
// line; "run" with a name starts that shortcut and prints nothing. Tests can set the shortcuts
// (or the raw output of "list"), make the tool exit with another status, make it missing or
// impossible to start, and see every run with its arguments exactly as given.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

class ShortcutsTool {
public:
    static constexpr const char* path = "/usr/bin/shortcuts";

    static ShortcutsTool& shared();

    struct Exit {
        int status = 0;
        Bytes output;  // all of its standard output
    };

    // Whether the tool is an executable file.
    bool isExecutable() const;
    // Runs the tool with `arguments`, reads its standard output to the end and waits for it to
    // exit; standard error goes to the null device. Nothing when it cannot be started.
    std::optional<Exit> runAndWait(const std::vector<std::string>& arguments);
    // Starts the tool with `arguments`, its output to the null device, and does not wait for it.
    // False when it cannot be started.
    bool start(const std::vector<std::string>& arguments);

    // The stand-in's answers and record.
    void setShortcuts(const std::vector<std::string>& names);  // "list" prints them, one a line
    void setListOutput(Bytes output);
    void setExitStatus(int status);  // of every run that is waited for
    void setMissing(bool missing);   // no executable file at the path
    void setUnstartable(bool unstartable);
    std::vector<std::vector<std::string>> runs() const;
    void reset();

private:
    ShortcutsTool() = default;
    mutable std::mutex mutex_;
    Bytes listOutput_;
    int exitStatus_ = 0;
    bool missing_ = false;
    bool unstartable_ = false;
    std::vector<std::vector<std::string>> runs_;
};

}  // namespace corvane::platform
