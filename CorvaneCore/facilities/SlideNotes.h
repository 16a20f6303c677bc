#pragma once
// The notes of the current slide as a presenter's phone shows them: which presentation app they
// come from, the presentation's name, the slide, whether a slide show runs, and the notes text,
// cleaned and cut to fit a message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

struct SlideNotes {
    std::optional<std::string> app;  // "Keynote" or "PowerPoint"
    std::optional<std::string> doc;
    std::optional<std::int64_t> slide;
    std::optional<std::int64_t> slides;
    bool playing = false;
    std::optional<std::string> text;
    std::optional<std::string> problem;  // "needs_permission"

    bool operator==(const SlideNotes&) const = default;

    // The complete "notes" message.
    Message json() const;

    static constexpr std::size_t maxDocBytes = 300;
    static constexpr std::size_t maxTextBytes = 12000;

    // The presentation's name without white space at its ends and without a known presentation
    // file extension (matched ignoring case), cut to whole characters within 300 bytes; none
    // when nothing is left.
    static std::optional<std::string> docName(const std::optional<std::string>& name);
    // Line feeds for every other line break, trimmed, and within 12000 bytes (cut with "…");
    // none when nothing is left.
    static std::optional<std::string> clean(const std::optional<std::string>& text);
};

// Which presentation app's answer counts when several answer.
namespace SlideNotesChoice {

struct Candidate {
    std::string bundleID;
    SlideNotes notes;
};

// Index into `candidates` (kept in the order the apps were asked): a playing one, the front app's
// first; else the front app's; else the one used last time; else the only one. None when no
// rule picks one.
std::optional<std::size_t> choose(const std::vector<Candidate>& candidates, const std::optional<std::string>& front,
                                  const std::optional<std::string>& lastUsed);

}  // namespace SlideNotesChoice

}  // namespace corvane
