/*
 * Asks each running presentation app for its current slide through AppleScript and returns the
 * notes of one of them. The read method collects the running and front apps, has ask run a script
 * per app, and lets SlideNotesChoice pick among the answers. Scripts are kept per bundle id
 * between calls, as is the app chosen last, which weighs in the next choice. The scripts return
 * their values as a list in a fixed order, which ask reads by position.
 */
#include "CorvaneConsoleMac/facilities/SlideNotesReader.h"

#include <array>
#include <charconv>
#include <set>

#include "Platform/AppKit/Workspace.h"

namespace corvane {

namespace {

// The script error for automation the user hasn't allowed; ask reports it to the phone instead of
// dropping the app.
constexpr int notesAutomationRefused = -1743;

std::string joined(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

// A signed 32-bit integer, 0 when the item is missing or not one; none when 0 or below.
std::optional<std::int64_t> positive(const platform::AppleEventDescriptor& result, std::size_t index) {
    // The whole text must be the number: "12" gives 12, while "12a", "0", an empty text and
    // "3000000000", too big for 32 bits, give none.
    if (index >= result.items.size() || !result.items[index].stringValue) return std::nullopt;
    const std::string& text = *result.items[index].stringValue;
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

namespace SlideNotesScripts {

// Both scripts return five items in the same order, or the single item "none" without an open
// document. For PowerPoint the slide comes from the running show, else from the document window,
// else it is slide 1. Failures inside a try block leave the earlier value standing, so a slide
// without notes still answers with empty text.
std::string reading(const std::string& bundleID) {
    if (bundleID == powerPoint)
        return joined({"tell application id \"com.microsoft.Powerpoint\"", "with timeout of 2 seconds",
                       "if (count of presentations) is 0 then return {\"none\"}", "set showing to false",
                       "set p to missing value", "set s to missing value", "try",
                       "if (count of slide show windows) > 0 then", "set w to slide show window 1",
                       "set s to slide of slide show view of w", "set p to presentation of w", "set showing to true",
                       "end if", "end try", "if s is missing value then", "set p to active presentation", "try",
                       "set s to slide of view of document window 1", "end try",
                       "if s is missing value then set s to slide 1 of p", "end if", "set n to \"\"", "try",
                       "set n to content of text range of text frame of place holder 2 of notes page of s", "end try",
                       "return {(showing as string), name of p, slide index of s, count of slides of p, n}",
                       "end timeout", "end tell"});
    // The id is put into the script because Keynote is asked under two bundle ids.
    return "tell application id \"" + bundleID + "\"\n" +
           joined({"with timeout of 2 seconds", "if (count of documents) is 0 then return {\"none\"}",
                   "set d to front document", "set s to current slide of d", "set n to \"\"", "try",
                   "set n to presenter notes of s", "end try",
                   "return {(playing as string), name of d, slide number of s, count of slides of d, n}", "end timeout",
                   "end tell"});
}

}  // namespace SlideNotesScripts

std::optional<SlideNotes> SlideNotesReader::ask(const std::string& bundleID) {
    const bool isPowerPoint = bundleID == SlideNotesScripts::powerPoint;
    auto script = scripts_.find(bundleID);
    if (script == scripts_.end()) {
        // Made and compiled once per app, then run again at every read.
        script = scripts_.emplace(bundleID, platform::AppleScript(SlideNotesScripts::reading(bundleID))).first;
        script->second.compile();
    }
    auto outcome = script->second.execute();
    SlideNotes notes;
    notes.app = isPowerPoint ? "PowerPoint" : "Keynote";
    if (outcome.error) {
        // Other errors, a timeout for instance, count as no answer, so the app is no candidate
        // this time.
        if (outcome.error->number != notesAutomationRefused) return std::nullopt;
        notes.problem = "needs_permission";
        return notes;
    }
    const auto& items = outcome.result.items;
    // The size is checked first, which keeps the later positions in range; "none" arrives as a
    // list of one and stops here.
    if (items.size() < 5 || items[0].stringValue == "none") return std::nullopt;
    notes.playing = items[0].stringValue == "true";
    notes.slide = positive(outcome.result, 2);
    notes.slides = positive(outcome.result, 3);
    notes.doc = SlideNotes::docName(items[1].stringValue);
    notes.text = SlideNotes::clean(items[4].stringValue);
    return notes;
}

SlideNotes SlideNotesReader::read() {
    auto& workspace = platform::Workspace::shared();
    std::set<std::string> running;
    for (const auto& app : workspace.runningApplications())
        if (app.bundleIdentifier && !app.isTerminated) running.insert(*app.bundleIdentifier);
    std::optional<std::string> front;
    if (auto app = workspace.frontmostApplication()) front = app->bundleIdentifier;

    std::vector<SlideNotesChoice::Candidate> candidates;
    for (const char* id : {SlideNotesScripts::keynote, SlideNotesScripts::iWorkKeynote, SlideNotesScripts::powerPoint}) {
        // Telling an app that isn't running would launch it, so only running ones are asked.
        if (!running.contains(id)) continue;
        if (auto notes = ask(id)) candidates.push_back({id, std::move(*notes)});
    }
    auto chosen = SlideNotesChoice::choose(candidates, front, lastUsed_);
    // With nothing to choose, lastUsed_ keeps its value for a later read.
    if (!chosen) return {};
    lastUsed_ = candidates[*chosen].bundleID;
    return candidates[*chosen].notes;
}

}  // namespace corvane
