#pragma once
// The notes of the current slide, read from Keynote and PowerPoint by AppleScript once a second
// while a phone watches. When several answer, a running slide show wins (the front app's first),
// then the front app, then the app chosen last time, then the only one.
//
// Main queue only: the scripts run synchronously there, each bounding its wait to 2 s.
#include <map>
#include <optional>
#include <string>

#include "CorvaneCore/facilities/SlideNotes.h"
#include "Platform/AppleScript/AppleScript.h"

namespace corvane {

namespace SlideNotesScripts {
inline constexpr const char* keynote = "com.apple.Keynote";
inline constexpr const char* iWorkKeynote = "com.apple.iWork.Keynote";
inline constexpr const char* powerPoint = "com.microsoft.Powerpoint";
// The script that asks the app for (playing, name, slide, count, notes).
std::string reading(const std::string& bundleID);
}  // namespace SlideNotesScripts

class SlideNotesReader {
public:
    // Never fails: the empty value when nothing answers.
    SlideNotes read();

private:
    std::optional<SlideNotes> ask(const std::string& bundleID);

    std::map<std::string, platform::AppleScript> scripts_;
    std::optional<std::string> lastUsed_;
};

}  // namespace corvane
