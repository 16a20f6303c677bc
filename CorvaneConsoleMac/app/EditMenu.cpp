#include "CorvaneConsoleMac/app/EditMenu.h"

namespace corvane {

void EditMenu::install(platform::Application& app) {
    using platform::MenuItem;
    MenuItem edit{"Edit", "", "", false, {}};
    edit.submenu = {
        {"Undo", "z", "undo:", false, {}},
        {"Redo", "Z", "redo:", false, {}},
        {"", "", "", true, {}},
        {"Cut", "x", "cut:", false, {}},
        {"Copy", "c", "copy:", false, {}},
        {"Paste", "v", "paste:", false, {}},
        {"Select All", "a", "selectAll:", false, {}},
    };
    app.setMainMenu({MenuItem{"", "", "", false, {edit}}});
}

}  // namespace corvane
