// Menu commands chosen in the front app's menu bar, level by level, and the ways they fail.
#include <gtest/gtest.h>

#include "tests/control/MacApps.h"

namespace corvane::test {
namespace {

const char* const kMenuCatalogue = R"({
  "families": {},
  "actions": [
    {"id": "m.select_all", "mac": {"menu": ["Edit", ["Select All", "Alles auswählen"]]}},
    {"id": "m.bold", "mac": {"menu": ["Format", "Font", "Bold"]}}
  ]
})";

const platform::RunningApplication textEdit{"com.apple.TextEdit", "TextEdit", 71};

TEST(MenuCommands, TheFirstItemInMenuOrderThatMatchesIsPressed) {
    EngineStage mac(kMenuCatalogue);
    auto german = menuItem("ALLES AUSWÄHLEN");
    auto english = menuItem("Select All");
    auto bold = menuItem("Bold");
    auto font = AX::Node::make("AXMenuItem", {{"AXTitle", std::string("Font")}},
                               {AX::Node::make("AXMenu", {}, {menuItem("Italic"), bold})});
    AX::setApplication(textEdit.processIdentifier,
                       appWithMenus({menu("File", {}), menu("Edit", {menuItem("Undo"), german, english}),
                                     menu("Format", {font})}));
    putInFront(textEdit);

    mac.engine().runAction("m.select_all", Message::object(), false);
    EXPECT_EQ(german->presses(), 1);
    EXPECT_EQ(english->presses(), 0);
    mac.engine().runAction("m.bold", Message::object(), false);
    EXPECT_EQ(bold->presses(), 1);
    EXPECT_EQ(mac.log.lines(), (std::vector<std::string>{"action m.select_all", "menu Edit \xE2\x80\xBA Select All",
                                                         "action m.bold",
                                                         "menu Format \xE2\x80\xBA Font \xE2\x80\xBA Bold"}));
}

TEST(MenuCommands, EachWayAMenuCommandFailsHasItsOwnMessage) {
    EngineStage mac(kMenuCatalogue);
    putInFront(textEdit);
    struct Case {
        const char* what;
        NodeRef item;  // the "Select All" item, or nothing for a menu without it
        std::string code;
        std::string msg;
        int presses;
    };
    auto refusing = menuItem("Select All");
    refusing->pressResult = AX::Error::cannotComplete;
    const std::string path = "Edit \xE2\x80\xBA Select All";
    const Case cases[] = {
        {"greyed out", menuItem("Select All", false), "failed",
         path + " is greyed out in TextEdit: select what it should act on first", 0},
        {"not there", nullptr, "not_supported", "TextEdit has no " + path + " in its menus here", 0},
        {"press refused", refusing, "failed", "TextEdit didn't take " + path, 0},
        {"enabled state unreadable", menuItem("Select All", std::nullopt), "none", "", 1},
    };
    for (const auto& c : cases) {
        // GCC 12 at -O2 and above follows the vector's growth from one element into a path that
        // cannot run and reports -Warray-bounds on it (a known false positive of its late analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        std::vector<NodeRef> items{menuItem("Undo")};
        if (c.item) items.push_back(c.item);
#pragma GCC diagnostic pop
        AX::setApplication(textEdit.processIdentifier, appWithMenus({menu("Edit", items)}));
        auto failure = mac.failureOf("m.select_all");
        EXPECT_EQ(failure.code(), c.code) << c.what;
        EXPECT_EQ(failure.msg().value_or(""), c.msg) << c.what;
        if (c.item) {
            EXPECT_EQ(c.item->presses(), c.presses) << c.what;
        }
    }

    // An app without a name and without a readable menu bar.
    AX::setApplication(textEdit.processIdentifier, AX::Node::make("AXApplication"));
    putInFront({"com.apple.TextEdit", std::nullopt, 71});
    EXPECT_EQ(mac.failureOf("m.select_all").msg(), "The app's menus can't be reached");
}

}  // namespace
}  // namespace corvane::test
