/*
 * Turns the actions.json text into the lookup tables the action code works from. load() takes the
 * first file found among the given places and hands its text to parse(), which throws Unusable
 * when the actions or families are malformed but lets faulty optional parts fall back to empty or
 * default values.
 */
#include "CorvaneConsoleMac/control/Catalogue.h"

#include <filesystem>
#include <system_error>

#include "Platform/Foundation/Files.h"

namespace corvane {

Catalogue Catalogue::parse(std::string_view text) {
    // Checked on the raw text, before a tree is built from it.
    if (Messages::nestsDeeperThan(text, Messages::maxNesting)) throw Unusable("its lists and objects nest too deep");
    Message doc = Messages::parseOutside(text);
    if (doc.is_discarded()) throw Unusable("it isn't JSON");
    if (!doc.is_object()) throw Unusable("it isn't a JSON object");
    auto actions = doc.find("actions");
    if (actions == doc.end() || !actions->is_array()) throw Unusable("it has no list of actions");
    auto families = doc.find("families");
    if (families == doc.end() || !families->is_object()) throw Unusable("it has no families");

    Catalogue catalogue;
    if (auto version = doc.find("catalogue_version"); version != doc.end() && version->is_string())
        catalogue.version = version->get<std::string>();
    for (const auto& action : *actions) {
        // find() is only called on an object; for anything else `id` is the end iterator and the
        // check below throws.
        auto id = action.is_object() ? action.find("id") : action.end();
        if (!action.is_object() || id == action.end() || !id->is_string())
            throw Unusable("an action has no text \"id\"");
        // With a repeated id, the later action replaces the earlier one.
        catalogue.actions[id->get<std::string>()] = action;
    }
    for (auto it = families->begin(); it != families->end(); ++it) {
        if (!it->is_object()) throw Unusable("the family \"" + it.key() + "\" isn't an object");
        std::vector<Message> entries;
        auto mac = it->find("mac");
        if (mac != it->end() && mac->is_array()) {
            for (const auto& entry : *mac) {
                if (!entry.is_object()) {
                    // One bad entry empties the whole list: [{...}, 5, {...}] gives none. The
                    // family itself is still recorded.
                    entries.clear();
                    break;
                }
                entries.push_back(entry);
            }
        }
        catalogue.families[it.key()] = std::move(entries);
    }
    if (auto nouns = doc.find("needs_window"); nouns != doc.end() && nouns->is_object()) {
        std::map<std::string, std::string> read;
        bool allText = true;
        for (auto it = nouns->begin(); it != nouns->end() && allText; ++it) {
            allText = it->is_string();
            if (allText) read[it.key()] = it->get<std::string>();
        }
        // All or nothing: {"a": "x", "b": 3} leaves needsWindow at its default, without "a".
        if (allText) catalogue.needsWindow = std::move(read);
    }
    return catalogue;
}

Catalogue Catalogue::load(const std::vector<std::string>& places) {
    for (const auto& place : places) {
        const std::string path = place + "/actions.json";
        std::error_code error;
        // A missing file moves on to the next place, but one that is found decides: if it can't be
        // read or parsed, later places aren't tried.
        if (!std::filesystem::is_regular_file(path, error)) continue;
        std::string text = platform::readFile(path, error);
        if (error) throw Unusable("it can't be read (" + error.message() + ")");
        return parse(text);
    }
    throw Unusable("it isn't among the program's resources");
}

std::vector<std::string> Catalogue::resourcePlaces() {
    std::vector<std::string> places;
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // /opt/app/bin/tool gives /opt/app/Resources. It goes first, so load() prefers it to the
    // built-in directory.
    if (!error) places.push_back((program.parent_path().parent_path() / "Resources").string());
    places.push_back(CORVANE_RESOURCES_DIR);
    return places;
}

std::optional<std::string> Catalogue::familyOf(const std::string& appID) const {
    for (const auto& [family, entries] : families)
        for (const auto& entry : entries) {
            auto id = entry.find("app_id");
            // Exact match; an id listed under several families gives the first one met.
            if (id != entry.end() && id->is_string() && id->get<std::string>() == appID) return family;
        }
    return std::nullopt;
}

}  // namespace corvane
