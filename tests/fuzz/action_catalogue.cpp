// The action catalogue loader fed an arbitrary document. It either gives a catalogue or refuses
// the document as unusable with a reason; a catalogue it gives holds only actions under their own
// text "id", families of entry objects, and a version that is text.
#include <cstdlib>
#include <string_view>

#include "CorvaneConsoleMac/control/Catalogue.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Catalogue catalogue;
    try {
        catalogue = Catalogue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Catalogue::Unusable& e) {
        if (std::string_view(e.what()).empty()) std::abort();
        return 0;
    }
    for (const auto& [id, action] : catalogue.actions) {
        auto found = action.find("id");
        if (!action.is_object() || found == action.end() || !found->is_string() || found->get<std::string>() != id)
            std::abort();
    }
    for (const auto& [family, entries] : catalogue.families) {
        for (const auto& entry : entries) {
            if (!entry.is_object()) std::abort();
            auto appID = entry.find("app_id");
            if (appID != entry.end() && appID->is_string() && !catalogue.familyOf(appID->get<std::string>()))
                std::abort();
        }
    }
    return 0;
}
