#pragma once
// Names of apps and audio devices as the system reports them, made fit to show and to compare
// with what a phone sends.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::NameText {

// Without white space and line ends at either end, cut to at most `maxCharacters` user-perceived
// characters.
std::string trimmedAndCut(std::string_view text, std::size_t maxCharacters);

// Without invisible format characters (direction marks, zero-width joiners and the like), which
// some apps put into their names and which phones would show as stray boxes.
std::string withoutFormatCharacters(std::string_view text);

// Whether the two texts are the same but for letter case (and how accents are encoded).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Whether `part` occurs in `text`, ignoring letter case.
bool containsIgnoringCase(std::string_view text, std::string_view part);

}  // namespace corvane::NameText
