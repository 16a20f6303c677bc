#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CorvaneCore/facilities/AppMixer.h"
#include "CorvaneCore/facilities/HelperOutput.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/OBSProtocol.h"
#include "CorvaneCore/streaming/SLProtocol.h"
#include "CorvaneCore/tv/SSAPReading.h"
#include "CorvaneCore/tv/TVCatalogue.h"
#include "tests/support/NestedJSON.h"

using namespace corvane;

namespace {

// One reader of outside JSON: the text it is given, with "@" where the nesting goes, and whether
// it took the text as it takes a shallow one.
struct OutsideReader {
    const char* name;
    const char* around;
    std::function<bool(const std::string&)> takes;
};

bool obsIdentifies(const std::string& hello) {
    bool identified = false;
    OBSProtocol obs(std::nullopt, 0, {.send = [&](std::string) { identified = true; }});
    obs.receive(hello);
    return identified;
}

bool streamlabsSignsIn(const std::string& answer) {
    bool ready = false;
    SLProtocol streamlabs("token", {.send = [](std::string) {}, .ready = [&] { ready = true; }});
    streamlabs.start();
    streamlabs.receive(answer);
    return ready;
}

// Whether an SSAP message is answered with its payload, judged as the registration or a request is.
bool ssapAnswers(const std::string& text, SSAPReading::Judged (*judge)(const nlohmann::json&)) {
    auto msg = SSAPReading::message(text);
    if (!msg) return false;
    auto judged = judge(msg->second);
    return judged.outcome && std::holds_alternative<nlohmann::json>(*judged.outcome);
}

bool tvCatalogueLoads(const std::string& text) {
    try {
        TVCatalogue::parse(text);
        return true;
    } catch (const TVRuleProblem& problem) {
        EXPECT_EQ(problem.code, "bad_catalogue");
        return false;
    }
}

}  // namespace

// Every reader of text from a peer, the helper or a file takes lists and objects nested as deep
// as a phone's message may nest them and refuses anything deeper as it refuses malformed text,
// before a value that deep exists to be copied or walked.
TEST(OutsideJSON, EveryReaderRefusesNestingPastThePhonesLimit) {
    const OutsideReader readers[] = {
        {"parse", "{\"a\":@}", [](const std::string& t) { return !Messages::parseOutside(t).is_discarded(); }},
        {"parse or throw", "[@]",
         [](const std::string& t) {
             try {
                 Messages::parseOutsideOrThrow(t);
                 return true;
             } catch (const Messages::Error& e) {
                 EXPECT_EQ(e.kind, Messages::MessageError::tooDeep);
                 return false;
             }
         }},
        {"SSAP registration", R"({"type":"registered","id":"reg","payload":{"client-key":"k","x":@}})",
         [](const std::string& t) { return ssapAnswers(t, SSAPReading::registration); }},
        {"SSAP request", R"({"type":"response","id":"r1","payload":{"returnValue":true,"x":@}})",
         [](const std::string& t) { return ssapAnswers(t, SSAPReading::request); }},
        {"OBS message", R"({"op":0,"d":{"rpcVersion":1,"x":@}})", obsIdentifies},
        {"OBS settings", R"({"server_enabled":true,"x":@})",
         [](const std::string& t) { return OBSServerSettings::fromConfigJSON(t).has_value(); }},
        {"Streamlabs message", R"({"jsonrpc":"2.0","id":1,"result":@})", streamlabsSignsIn},
        {"helper line", R"({"playing":true,"x":@})",
         [](const std::string& t) { return !HelperOutput::parseLine(t).is_null(); }},
        {"app mixer settings", R"({"com.example.app":{"level":40,"muted":false,"x":@}})",
         [](const std::string& t) { return AppMixer::decode(t).has_value(); }},
        {"TV catalogue", R"({"steps":[],"computer":{},"brands":[],"x":@})", tvCatalogueLoads},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        EXPECT_TRUE(reader.takes(test::nestedJSON(reader.around, Messages::maxNesting)));
        EXPECT_FALSE(reader.takes(test::nestedJSON(reader.around, Messages::maxNesting + 1)));
        EXPECT_FALSE(reader.takes(test::nestedJSON(reader.around, test::overwhelmingNesting)));
    }
}

