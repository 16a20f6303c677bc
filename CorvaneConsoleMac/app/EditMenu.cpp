/*
 * Gives the application a main menu with the usual editing commands, each a title, a shortcut and
 * an action name, with no handler of its own.
 */
#include "CorvaneConsoleMac/app/EditMenu.h"

namespace corvane {

void EditMenu::install(platform::Application& app) {
    using platform::MenuItem;
    // Command is the default modifier. Undo and Redo share the key "z", and the added shift tells
    // them apart.
    auto item = [](const char* title, const char* key, const char* action, unsigned modifiers = platform::command) {
        MenuItem m;
        m.title = title;
        m.keyEquivalent = key;
        m.keyModifiers = modifiers;
        m.action = action;
        return m;
    };
    MenuItem edit;
    edit.title = "Edit";
    edit.submenu = {
        item("Undo", "z", "undo:"),
        item("Redo", "z", "redo:", platform::command | platform::shift),
        MenuItem::separatorItem(),
        item("Cut", "x", "cut:"),
        item("Copy", "c", "copy:"),
        item("Paste", "v", "paste:"),
        item("Select All", "a", "selectAll:"),
    };
    MenuItem holder;
    holder.submenu = {edit};
    app.setMainMenu({holder});
}

}  // namespace corvane
