// The TV catalogue loader fed an arbitrary document, then every rule that reads it run over the
// catalogue it gave. Loading either gives a catalogue or refuses the document; the rules either
// accept a step or give a problem with a code and a sentence, and texts they make stay one line.
#include <cstdlib>
#include <string_view>

#include "CorvaneCore/tv/TVCatalogue.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TVCatalogue catalogue;
    try {
        catalogue = TVCatalogue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const TVRuleProblem& p) {
        if (p.code != "bad_catalogue") std::abort();
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    for (const auto& [id, step] : catalogue.steps) {
        if (step.id != id) std::abort();
        nlohmann::json object = {{"tv", id}, {"level", 5}, {"name", "OK"}, {"on", true}};
        for (const auto& [name, param] : step.params) object[name] = param.type == "integer" ? nlohmann::json(1) : nlohmann::json("x");
        try {
            auto checked = catalogue.computerStep(object);
            if (checked.id != id || !checked.values.is_object()) std::abort();
            for (const auto& [bid, brand] : catalogue.brands) {
                auto t = brand.steps.find(id);
                if (t == brand.steps.end()) continue;
                (void)TVCatalogue::fill(t->second, checked.values);
                if (const auto b = t->second.find("button"); b != t->second.end() && b->is_string())
                    (void)TVCatalogue::fillName(b->get<std::string>(), checked.values);
            }
        } catch (const TVRuleProblem& p) {
            if (p.code.empty() || p.message.empty()) std::abort();
        }
    }
    for (const auto& [id, brand] : catalogue.brands) {
        if (brand.id != id || brand.queries.contains("about")) std::abort();
        const std::string name = TVCatalogue::text(nlohmann::json(brand.name));
        if (name.find('\n') != std::string::npos || name.size() > 200 * 4) std::abort();
    }
    return 0;
}
