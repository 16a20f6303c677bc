#pragma once
// "/usr/bin/pmset", the power-management program, run by path.
//
// The stand-in answers as the Mac's own program would: "-g" prints the settings it was told;
// every other call succeeds without output. Until it is told them, it knows nothing of this
// machine's settings and "-g" cannot be run, so nothing made up reaches a phone. Tests can set
// the output of "-g", make the program missing, and see every run.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

class Pmset {
public:
    static constexpr const char* path = "/usr/bin/pmset";

    static Pmset& shared();

    // Runs the program with `arguments`, waits for it to exit and gives its standard
    // output; nothing when it cannot be started. The exit status is not reported.
    std::optional<Bytes> run(const std::vector<std::string>& arguments);

    // The stand-in's answers and record.
    void setSettingsOutput(Bytes output);  // what "-g" prints from now on
    void setMissing(bool missing);         // when true, nothing can be started
    std::vector<std::vector<std::string>> runs() const;
    void reset();

    // What a Mac's "-g" prints, wake for network access on among its settings.
    static Bytes macSettingsOutput();

private:
    Pmset();
    mutable std::mutex mutex_;
    std::optional<Bytes> settings_;
    bool missing_ = false;
    std::vector<std::vector<std::string>> runs_;
};

}  // namespace corvane::platform
