#pragma once
// The action catalogue: what every action a phone can run means on this Mac. Read once from the
// program's resources when the action engine is made, and only read afterwards, from any thread.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Catalogue {
public:
    // The document can't be used; the program can't run without it. The text says why.
    struct Unusable : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // No actions and no families.
    Catalogue() = default;

    // The catalogue of a JSON document. Throws `Unusable`.
    static Catalogue parse(std::string_view text);
    // The first "actions.json" found in `places`, in order. Throws `Unusable`.
    static Catalogue load(const std::vector<std::string>& places = resourcePlaces());
    // The application's own resources, then the program module's.
    static std::vector<std::string> resourcePlaces();

    // The first family with an entry whose "app_id" is this identifier.
    std::optional<std::string> familyOf(const std::string& appID) const;

    std::string version = "0.0.0";
    // Action id → the action object, kept loose: its keys are read when it runs.
    std::map<std::string, Message> actions;
    // Family name → its entries ("app_id", "key", "site", "name"), in order.
    std::map<std::string, std::vector<Message>> families;
    // Family name → the noun of what must be open ("document", "window").
    std::map<std::string, std::string> needsWindow;
};

}  // namespace corvane
