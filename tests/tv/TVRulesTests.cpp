// The TV catalogue's schema and rules, the search and wake rules, and how an LG TV's answers read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CorvaneCore/tv/TVCatalogue.h"
#include "CorvaneCore/tv/TVSearch.h"
#include "CorvaneCore/tv/TVURL.h"

namespace corvane {
namespace {

using json = nlohmann::json;

// A file that can't be opened gives an empty string here, not an error, so a wrong
// CORVANE_RESOURCES_DIR first shows when the caller parses the result.
std::string shippedCatalogueText() {
    std::ifstream in(std::string(CORVANE_RESOURCES_DIR) + "/tv.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A small catalogue with deliberate gaps that the step and run tests lean on: "hidden" is defined
// but not listed for computers, "missing" is listed but never defined, and "off" is both defined
// and listed while the LG brand has no entry for it. Closing one of these gaps changes what those
// tests prove.
TVCatalogue volumeCatalogue() {
    return TVCatalogue::parse(R"({
      "steps": [{"id":"volume","name":"Volume","params":{"level":{"type":"integer","min":0,"max":100,"required":true}}},
                {"id":"button","name":"Button","params":{"name":{"type":"string","max_bytes":8,"required":true}}},
                {"id":"off","name":"Off"}, {"id":"hidden"}],
      "computer": {"steps": ["volume","button","off","missing"], "late_s": 120},
      "brands": [{"id":"lg","connect":{"url":"wss://{address}:3001"},
                  "steps":{"volume":{"ssap":"ssap://audio/setVolume"},"button":{"button":"{name}"}}}]})");
}

// Turns a thrown rule problem into a value, so that one table can hold both passing and failing
// cases; the code "none" means nothing was thrown. Other exceptions, such as a JSON parse error,
// go straight through and fail the test.
TVRuleProblem problemOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const TVRuleProblem& p) {
        return p;
    }
    return {"", "none"};
}

TEST(TVCatalogueReading, RefusesDocumentsThatBreakTheSchema) {
    // One flaw per document: a top level that is no object, "computer" absent, "computer" as a
    // list, a step that is no object, a step without an id, a brand without an id, and a number
    // after a good brand. The last shows that one bad entry refuses the whole document.
    const char* refused[] = {
        R"([])",
        R"({"steps":[],"brands":[]})",
        R"({"steps":[],"computer":[],"brands":[]})",
        R"({"steps":[1],"computer":{},"brands":[]})",
        R"({"steps":[{"name":"x"}],"computer":{},"brands":[]})",
        R"({"steps":[],"computer":{},"brands":[{"name":"LG"}]})",
        R"({"steps":[],"computer":{},"brands":[{"id":"lg"},3]})",
    };
    for (const char* doc : refused) EXPECT_EQ(problemOf([&] { TVCatalogue::parse(doc); }).code, "bad_catalogue") << doc;
    // Text that isn't JSON at all surfaces as the parser's own exception, not as "bad_catalogue",
    // so a caller has two kinds of failure to handle.
    EXPECT_THROW(TVCatalogue::parse("{not json"), json::parse_error);
}

TEST(TVCatalogueReading, FillsDefaultsAndKeepsOnlyUsableEntries) {
    auto empty = TVCatalogue::parse(R"({"steps":[],"computer":{},"brands":[]})");
    EXPECT_EQ(empty.lateSeconds, 300);
    EXPECT_EQ(empty.maxTVs, 10);
    EXPECT_TRUE(empty.brands.empty());

    // Flaws below the level of ids are tolerated: this document parses, and each unusable part is
    // dropped or replaced by its default while its neighbours stay.
    auto c = TVCatalogue::parse(R"({"tv_version":"7",
      "steps":[{"id":"a","params":{"p":{"type":"integer"},"q":3}}, {"id":"b","name":"B","params":{"n":{"type":"string","max_bytes":4.0}}},
               {"id":"b","name":"B again"}],
      "computer":{"steps":["a",1],"late_s":"x","max_tvs":3},
      "brands":[{"id":"lg","queries":{"about":"ssap://x","power_state":"ssap://p","n":5},"steps":{"s":{},"t":"no"},
                 "approval":{"permissions":["A","B"]}}]})");
    EXPECT_EQ(c.version, "7");
    EXPECT_EQ(c.steps.at("a").name, "a");
    EXPECT_TRUE(c.steps.at("a").params.empty()) << "a parameter that is not an object drops them all";
    EXPECT_EQ(c.steps.at("b").name, "B again") << "a repeated id replaces the earlier step";
    // The number beside "a" empties the whole list; "a" alone doesn't survive.
    EXPECT_TRUE(c.computerSteps.empty());
    // "late_s" holds a string, so it falls back to the default of 300, while the valid "max_tvs"
    // next to it is taken.
    EXPECT_EQ(c.lateSeconds, 300);
    EXPECT_EQ(c.maxTVs, 3);
    const auto& lg = c.brands.at("lg");
    EXPECT_EQ(lg.name, "lg");
    // "n" goes because its value is a number. "about" goes although its value is a string like the
    // one kept, so the key matters as well as the type.
    EXPECT_EQ(lg.queries, (std::map<std::string, std::string>{{"power_state", "ssap://p"}}));
    // The empty object for "s" counts as a step; the string for "t" doesn't.
    EXPECT_EQ(lg.steps.size(), 1u);
    EXPECT_EQ(lg.permissions, (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(lg.connectURL);
}

TEST(TVCatalogueReading, TheShippedCatalogueReachesLGTVsWithEveryPermissionItsRequestsNeed) {
    auto c = TVCatalogue::parse(shippedCatalogueText());
    const auto& lg = c.brands.at("lg");
    ASSERT_TRUE(lg.connectURL);
    EXPECT_NE(lg.connectURL->find("{address}"), std::string::npos);
    ASSERT_TRUE(lg.ssdp && lg.pointer);
    for (const char* q : {"power_state", "network", "software"}) EXPECT_TRUE(lg.queries.contains(q)) << q;
    // An unsigned manifest gets only what it lists: the pointer socket needs input and
    // mouse-and-keyboard control, the hardware addresses the network state.
    for (const char* p : {"CONTROL_INPUT_TEXT", "CONTROL_MOUSE_AND_KEYBOARD", "CONTROL_INPUT_JOYSTICK", "READ_NETWORK_STATE",
                          "READ_POWER_STATE", "READ_UPDATE_INFO", "CONTROL_POWER", "CONTROL_AUDIO", "CONTROL_INPUT_TV", "LAUNCH",
                          "CONTROL_INPUT_MEDIA_PLAYBACK", "WRITE_NOTIFICATION_TOAST"})
        EXPECT_NE(std::find(lg.permissions.begin(), lg.permissions.end(), p), lg.permissions.end()) << p;
    // Parsing accepts a computer step that has no definition or no brand entry, as
    // volumeCatalogue() shows, so the shipped file's agreement between the three lists has to be
    // checked here.
    for (const auto& id : c.computerSteps) {
        EXPECT_TRUE(c.steps.contains(id)) << id;
        EXPECT_TRUE(lg.steps.contains(id)) << id;
    }
    EXPECT_TRUE(lg.steps.contains("power_off"));
}

TEST(TVStepRules, ParametersAreCheckedInNameOrderWithOneSentencePerKind) {
    auto c = volumeCatalogue();
    struct Case {
        json step;
        std::string code;
        std::string message;
    };
    const std::string volumeSentence = "Volume needs a whole number from 0 to 100 for \u201Clevel\u201D.";
    // A whole number may be written as 5.0, and an unknown parameter is no reason to refuse. For a
    // required text, empty counts as absent, and nine bytes are one over the limit of 8. An
    // unlisted step, an undefined one and a "tv" that is no string all get the same answer.
    const std::vector<Case> cases = {
        {{{"tv", "volume"}, {"level", 5.0}}, "", ""},
        {{{"tv", "volume"}, {"level", 100}, {"extra", 1}}, "", ""},
        {{{"tv", "volume"}, {"level", true}}, "bad_value", volumeSentence},
        {{{"tv", "volume"}, {"level", "5"}}, "bad_value", volumeSentence},
        {{{"tv", "volume"}, {"level", 5.5}}, "bad_value", volumeSentence},
        {{{"tv", "volume"}, {"level", 101}}, "bad_value", volumeSentence},
        {{{"tv", "volume"}}, "bad_value", volumeSentence},
        {{{"tv", "button"}, {"name", ""}}, "bad_value", "Button needs \u201Cname\u201D, 8 bytes at most."},
        {{{"tv", "button"}, {"name", "123456789"}}, "bad_value", "Button needs \u201Cname\u201D, 8 bytes at most."},
        {{{"tv", "hidden"}}, "cant", "A computer can't do that TV step."},
        {{{"tv", "missing"}}, "cant", "A computer can't do that TV step."},
        {{{"tv", 3}}, "cant", "A computer can't do that TV step."},
    };
    // An empty code marks a row that must pass, which problemOf() reports as "none".
    for (const auto& k : cases) {
        auto p = problemOf([&] { c.computerStep(k.step); });
        if (k.code.empty()) {
            EXPECT_EQ(p.code, "none") << k.step;
        } else {
            EXPECT_EQ(p.code, k.code) << k.step;
            EXPECT_EQ(p.message, k.message) << k.step;
        }
    }
    // The values hold the declared parameters without the "tv" key that chose the step.
    EXPECT_EQ(c.computerStep({{"tv", "volume"}, {"level", 5.0}}).values, json({{"level", 5}}));
    // With neither "min" nor "max" the sentence reads "from 0 to any", yet 1e15 is still refused:
    // a missing maximum doesn't mean an unlimited number.
    auto big = TVCatalogue::parse(R"({"steps":[{"id":"n","name":"N","params":{"x":{"type":"integer"}}}],"computer":{"steps":["n"]},"brands":[]})");
    EXPECT_EQ(problemOf([&] { big.computerStep({{"tv", "n"}, {"x", 1e15}}); }).message, "N needs a whole number from 0 to any for \u201Cx\u201D.");
    EXPECT_EQ(big.computerStep({{"tv", "n"}, {"x", ""}}).values, json::object()) << "an empty optional value is left out";
}

TEST(TVStepRules, TemplatesAndTextsFillAndClean) {
    json values = {{"level", 7}, {"name", "OK"}, {"on", true}};
    // A string that names a value is replaced by the value itself, so 7 stays a number. A key
    // whose value is unknown is left out, and nested objects are copied without being filled,
    // which is why "$level" survives inside "z".
    auto filled = TVCatalogue::fill(json{{"volume", "$level"}, {"x", "$nothing"}, {"y", 1}, {"z", {{"a", "$level"}}}}, values);
    EXPECT_EQ(*filled, json({{"volume", 7}, {"y", 1}, {"z", {{"a", "$level"}}}}));
    EXPECT_FALSE(TVCatalogue::fill(std::nullopt, values));
    // An unknown lower-case name becomes "?", but braces around a capital, a digit or nothing, or
    // braces never closed, aren't placeholders and stay as written.
    EXPECT_EQ(TVCatalogue::fillName("{name}-{level}-{on}-{gone}-{Bad}-{}-{x1}-{open", values), "OK-7-true-?-{Bad}-{}-{x1}-{open");

    // Runs of white space, including line breaks and U+0085, shrink to one space, and the ends are
    // trimmed.
    EXPECT_EQ(TVCatalogue::text(json("  two\twords \n\n and\u0085more ")), "two words and more");
    EXPECT_EQ(TVCatalogue::text(json(std::string(300, 'a'))), std::string(200, 'a'));
    EXPECT_EQ(TVCatalogue::text(json(nullptr)), "");
    EXPECT_EQ(TVCatalogue::text(nullptr), "");
    EXPECT_EQ(TVCatalogue::text(json(12)), "12");
}

TEST(TVStepRules, ARunAddressesOneSavedTVAndOnlyAfterItsTimer) {
    auto c = volumeCatalogue();
    const std::string cert(64, 'a');
    const TVCatalogue::Brand* lg = &c.brands.at("lg");
    // Stands in for the lookup of saved TVs: one certificate is known, and null means the TV isn't
    // saved.
    auto brandOf = [&](const std::string& d) { return d == cert ? lg : nullptr; };
    auto tv = [&](json step) {
        step["tv_cert"] = cert;
        return step;
    };
    // Folds the three outcomes into one string: a certificate found, no TV step in the run, or the
    // code of the problem thrown.
    auto code = [&](std::vector<json> steps) {
        try {
            auto got = TVRun::tvCert(steps, c, brandOf);
            return got ? "cert:" + *got : std::string("none");
        } catch (const TVRuleProblem& p) {
            return p.code;
        }
    };
    const json timer = {{"timer", 60}};
    const json volume = tv({{"tv", "volume"}, {"level", 3}});
    EXPECT_EQ(code({{{"action", "x"}}}), "none");
    EXPECT_EQ(code({timer, volume}), "cert:" + cert);
    EXPECT_EQ(code({volume, timer}), "bad_request");
    EXPECT_EQ(code({volume}), "bad_request");
    // Both certificates are well formed, but a run may address one TV only. The refusal comes as
    // "bad_request", not as the "not_found" an unsaved certificate gets on its own.
    json other = volume;
    other["tv_cert"] = std::string(64, 'b');
    EXPECT_EQ(code({timer, volume, other}), "bad_request");
    EXPECT_EQ(code({timer, tv({{"tv", "hidden"}})}), "bad_request") << "not cant: the run hides the catalogue's reason";
    EXPECT_EQ(code({timer, tv({{"tv", "off"}})}), "bad_request") << "the brand has no such step";
    // The mere presence of "tv_id" refuses the step, even beside a valid certificate.
    json withId = volume;
    withId["tv_id"] = "x";
    EXPECT_EQ(code({timer, withId}), "bad_request");
    json unknown = volume;
    unknown["tv_cert"] = std::string(64, 'c');
    EXPECT_EQ(code({timer, unknown}), "not_found");
    // Upper-case letters fail the certificate's form, so this is "bad_request", whereas the
    // well-formed but unsaved one above is "not_found".
    json upper = volume;
    upper["tv_cert"] = std::string(64, 'A');
    EXPECT_EQ(code({timer, upper}), "bad_request");
}

TEST(TVStepRules, CertificatesAndLateness) {
    EXPECT_TRUE(TVRun::isCert(std::string(64, 'f')));
    EXPECT_FALSE(TVRun::isCert(std::string(64, 'F')));
    EXPECT_FALSE(TVRun::isCert(std::string(63, 'f')));
    json number = 5;
    EXPECT_FALSE(TVRun::isCert(&number));
    using T = std::chrono::system_clock::time_point;
    const T due{};
    // The limit is inclusive: exactly 300 seconds late still runs, 301 doesn't.
    EXPECT_TRUE(TVRun::inTime(due, due + std::chrono::seconds(300), 300));
    EXPECT_FALSE(TVRun::inTime(due, due + std::chrono::seconds(301), 300));
}

TEST(TVSearchRules, WhatAPhoneMayAskFor) {
    auto kinds = [](json v) { return TVSearch::kinds(&v); };
    EXPECT_EQ(*kinds({"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
    // Refused in turn: an empty list, five entries, a space, a letter outside ASCII, 201
    // characters, a number in the list, and a bare string instead of a list.
    for (json bad : {json::array(), json({"1", "2", "3", "4", "5"}), json({"a b"}), json({"caf\u00e9"}), json({std::string(201, 'x')}),
                     json({1}), json("a")})
        EXPECT_FALSE(kinds(bad)) << bad;
    // A null pointer means the phone sent no value and gets the default of 2. A JSON null, tested
    // below, is a value of the wrong kind and is refused.
    EXPECT_EQ(TVSearch::seconds(nullptr), 2);
    json five = 5, zero = 0, six = 6, half = 2.5, text = "2", null = nullptr;
    EXPECT_EQ(TVSearch::seconds(&five), 5);
    for (json* bad : {&zero, &six, &half, &text, &null}) EXPECT_FALSE(TVSearch::seconds(bad)) << *bad;

    for (const char* home : {"10.0.0.1", "172.31.255.255", "169.254.1.1", "192.168.0.10", "010.0.0.1", "192.168.001.010"})
        EXPECT_TRUE(TVSearch::isHomeIPv4(home)) << home;
    for (const char* away : {"172.32.0.1", "127.0.0.1", "192.169.1.1", "10.0.0", "10.0.0.1.5", "10..0.1", "256.1.1.1",
                             "012.0.0.1", "0x0a.0.0.1", "10.0.0.1 ", "", "::1"})
        EXPECT_FALSE(TVSearch::isHomeIPv4(away)) << away;
    // Leading zeros are decimal, never octal: 010 is ten.
    EXPECT_EQ((*TVSearch::ipv4("010.001.002.003"))[0], 10);
}

TEST(TVSearchRules, AnswersNameASearchedTargetInTheirFirstSTLine) {
    const std::vector<std::string> targets = {"urn:tv:1", "urn:tv:2"};
    EXPECT_EQ(TVSearch::kind("HTTP/1.1 200 OK\r\nST: urn:tv:1\r\n\r\n", targets), "urn:tv:1");
    // Case, a tab after the colon, a trailing space and bare line feeds don't matter. The result
    // is the target as it was searched for.
    EXPECT_EQ(TVSearch::kind("http/1.1 200 ok\nst:\turn:tv:2 \n", targets), "urn:tv:2");
    EXPECT_FALSE(TVSearch::kind("HTTP/1.1 404 Not Found\r\nST: urn:tv:1\r\n", targets));
    // The first ST line decides; a searched target in a later one doesn't rescue the answer.
    EXPECT_FALSE(TVSearch::kind("HTTP/1.1 200 OK\r\nST: urn:other\r\nST: urn:tv:1\r\n", targets));
    EXPECT_FALSE(TVSearch::kind("HTTP/1.1 200 OK\r\nUSN: x\r\n", targets));
    EXPECT_FALSE(TVSearch::kind("", targets));

    // The text is cut at 1024 bytes. With 1023 letters in front, that limit falls between the two
    // bytes of the accented letter, so the whole letter is dropped and 1023 bytes remain.
    std::string answer(1023, 'a');
    answer += "\xC3\xA9";
    answer += std::string(975, 'b');
    const std::vector<std::uint8_t> bytes(answer.begin(), answer.end());
    EXPECT_EQ(TVSearch::text(bytes), std::string(1023, 'a'));
    // A byte that is invalid in itself, unlike a character split by the cut, becomes the
    // replacement character U+FFFD.
    const std::vector<std::uint8_t> broken = {'o', 'k', 0xFF};
    EXPECT_EQ(TVSearch::text(broken), "ok\xEF\xBF\xBD");
    EXPECT_EQ(TVSearch::request("urn:x", 5),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: urn:x\r\n\r\n");
}

TEST(TVSearchRules, AFloodOfAnswersFromOtherAddressesCannotHideASavedTV) {
    auto datagram = [](const std::string& target) {
        const std::string text = "HTTP/1.1 200 OK\r\nST: " + target + "\r\n\r\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // The first list holds the searched targets, the second the addresses of saved TVs, which get
    // in even when the places are full.
    TVSearch::Answers answers({"urn:tv:1", "urn:tv:2"}, {"192.168.1.50"});
    struct Offer {
        std::string address, target;
        bool taken;
    };
    std::vector<Offer> offers = {
        {"192.168.1.2", "urn:tv:1", true},
        {"192.168.1.2", "urn:tv:1", false},  // the same answer again
        {"192.168.1.2", "urn:tv:2", true},   // the same address for another target keeps its one place
        {"192.168.1.3", "urn:other", false},
        {"8.8.8.8", "urn:tv:1", false},
    };
    // Eleven more addresses fill the places; everyone after them is dropped, but the saved TV.
    for (int i = 0; i < 11; ++i) offers.push_back({"10.0.0." + std::to_string(i + 1), "urn:tv:1", true});
    for (int i = 0; i < 240; ++i) offers.push_back({"10.0.1." + std::to_string(i + 1), "urn:tv:1", false});
    offers.push_back({"192.168.1.50", "urn:tv:2", true});
    // This address got its place earlier, so its answer for a second target is still taken after
    // the places are full.
    offers.push_back({"10.0.0.1", "urn:tv:2", true});
    for (const auto& o : offers) EXPECT_EQ(answers.offer(o.address, datagram(o.target)), o.taken) << o.address << " " << o.target;

    ASSERT_EQ(answers.list().size(), 15u);
    EXPECT_EQ(answers.list()[0], json({{"address", "192.168.1.2"}, {"text", "HTTP/1.1 200 OK\r\nST: urn:tv:1\r\n\r\n"}}));
    EXPECT_EQ(answers.list()[13]["address"], "192.168.1.50");
}

TEST(WakeRules, HardwareAddressesHostsAndThePacket) {
    // Two spellings of one address: both are brought to lower case with colons before they are
    // compared, so one entry remains.
    json macs = {"A0-B1-C2-D3-E4-F5", "a0:b1:c2:d3:e4:f5"};
    EXPECT_EQ(*WakeFor::macs(&macs), (std::vector<std::string>{"a0:b1:c2:d3:e4:f5"}));
    // Hardware addresses are all or nothing: the good address followed by a 1 refuses the whole
    // list.
    for (json bad : {json({"00:00:00:00:00:00"}), json({"a0:b1:c2:d3:e4"}), json({"a0:b1:c2:d3:e4:f5", 1}), json::array(),
                     json({"1", "2", "3", "4", "5"})})
        EXPECT_FALSE(WakeFor::macs(&bad)) << bad;
    json hosts = {"8.8.8.8", "192.168.1.20", 5, "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    EXPECT_EQ(WakeFor::hosts(&hosts), (std::vector<std::string>{"192.168.1.20", "10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    json notList = "10.0.0.1";
    EXPECT_TRUE(WakeFor::hosts(&notList).empty());
    // A wake packet is six 0xFF bytes and then the six-byte address sixteen times: 6 + 16 * 6 =
    // 102. Index 5 is the last 0xFF, 6 the first address byte, and 101 the last byte of the final
    // repeat.
    auto packet = WakeFor::packet("a0:b1:c2:d3:e4:f5");
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(packet[5], 0xFF);
    EXPECT_EQ(packet[6], 0xA0);
    EXPECT_EQ(packet[101], 0xF5);
}

TEST(LGReadings, PowerStatesIncludingTheWayToStandby) {
    struct Case {
        json answer;
        std::string power;
    };
    // States are matched exactly, so "active" in lower case is unknown and reads as "off", as does
    // an answer without a state. A "processing" entry that leads to standby outweighs an "Active"
    // state.
    const std::vector<Case> cases = {
        {{{"state", "Active"}}, "on"},
        {{{"state", "Screen Saver"}}, "on"},
        {{{"state", "Screen Off"}}, "screen_off"},
        {{{"state", "active"}}, "off"},
        {json::object(), "off"},
        {{{"state", "Active"}, {"processing", "Request Power Off"}}, "off"},
        {{{"state", "Active"}, {"processing", "Suspend"}}, "off"},
        // A TV on its way to standby still says "Active"; turning it off then would wake it.
        {{{"state", "Active"}, {"processing", "Request Active Standby"}, {"onOff", "off"}}, "off"},
        {{{"state", "Active"}, {"processing", "Prepare Active Standby"}}, "off"},
        {{{"state", "Active Standby"}}, "off"},
    };
    for (const auto& k : cases) EXPECT_EQ(LGReading::power(&k.answer), k.power) << k.answer;
    EXPECT_EQ(LGReading::power(nullptr), "off");
}

TEST(LGReadings, HardwareAddressesFromNetworkAndSoftware) {
    // The wired address and the software's device_id are the same one in two spellings and give
    // one entry; the all-zero Wi-Fi address is left out.
    json network = {{"wiredInfo", {{"macAddress", "A0-B1-C2-D3-E4-F5"}}}, {"wifiInfo", {{"macAddress", "00:00:00:00:00:00"}}}};
    json software = {{"device_id", "a0:b1:c2:d3:e4:f5"}};
    EXPECT_EQ(LGReading::macs(&network, &software), (std::vector<std::string>{"a0:b1:c2:d3:e4:f5"}));
    json wifi = {{"wifiInfo", {{"macAddress", "11:22:33:44:55:66"}}}};
    EXPECT_EQ(LGReading::macs(&wifi, nullptr), (std::vector<std::string>{"11:22:33:44:55:66"}));
    EXPECT_TRUE(LGReading::macs(nullptr, nullptr).empty());
}

TEST(TVErrors, DescriptionCarriesTheDetailInBrackets) {
    EXPECT_EQ(TVError("closed", "The TV's connection closed.").description(), "closed: The TV's connection closed.");
    // An empty detail still prints its brackets, while an error made without a detail, as above,
    // prints none. Absent and empty are different things here.
    EXPECT_EQ(TVError("tv_error", "The TV couldn't do that.", "").description(), "tv_error: The TV couldn't do that. ()");
}

TEST(TVAddresses, URLPartsForLinksAndPointerSockets) {
    // The target keeps the path and the query, but the fragment is dropped, and the user and
    // password are split off from the host.
    auto u = TVURL::parse("wss://user:pw@10.0.0.5:3001/resources/x/netinput.pointer.sock?a=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "wss");
    EXPECT_EQ(u->user, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "10.0.0.5");
    EXPECT_EQ(u->port, 3001);
    EXPECT_EQ(u->target, "/resources/x/netinput.pointer.sock?a=1");
    // The scheme may be in upper case, the port may be left out, and an IPv6 host loses its square
    // brackets.
    EXPECT_EQ(TVURL::parse("WSS://[::1]")->host, "::1");
    // Refused in turn: no scheme, port 0, a port above 65535, a space in the host, a colon with no
    // port after it, and an empty scheme.
    for (const char* bad : {"10.0.0.5:3001", "wss://host:0", "wss://host:99999", "wss://ho st", "wss://host:", "://x"})
        EXPECT_FALSE(TVURL::parse(bad)) << bad;
}

}  // namespace
}  // namespace corvane
