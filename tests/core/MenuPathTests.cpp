// Menu titles of localized apps against the alternatives of a menu path.
#include "CorvaneCore/control/MenuPath.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(MenuPath, LocalizedTitlesMatchWhateverTheirCaseAndSpaces) {
    struct Case {
        const char* title;
        const char* alternative;
        bool matches;
    };
    const Case cases[] = {
        {"ALLES AUSWÄHLEN", "Alles auswählen", true},
        {"\xE2\x80\x82Größe anpassen\xE2\x80\xA6\xC2\xA0", "GRÖSSE ANPASSEN", true},  // en space, ellipsis, no-break space
        {"\tÉditer...", "éditer", true},
        {"Exporter\n", "exporter", false},            // a line break is part of the title
        {"\xE3\x80\x80", "\xE3\x80\x80", false},      // only spaces: no title
    };
    for (const auto& c : cases) EXPECT_EQ(MenuPath::matches(c.title, {c.alternative}), c.matches) << c.title;
}

}  // namespace
}  // namespace corvane
