// The action catalogue: which documents load and what they hold, the catalogue this program
// ships, and the stop at start-up when the catalogue is unusable.
#include "CorvaneConsoleMac/control/Catalogue.h"

#include <cstdio>
#include <filesystem>

#include <sys/wait.h>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/control/MenuPath.h"
#include "CorvaneCore/requests/LockedRuns.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

TEST(Catalogue, DocumentsThatLoadAndWhatTheyHold) {
    // The document mixes what parse() accepts with what it quietly leaves out: an id given twice,
    // no version, families whose Mac part is a text, holds a number or is absent, and a key it
    // doesn't know.
    auto c = Catalogue::parse(R"({"actions": [{"id": "a.x", "mac": {"keys": "a"}}, {"id": "a.x", "mac": {"keys": "b"}}],
        "families": {"one": {"mac": [{"app_id": "com.one", "key": "one"}, {"key": "site", "site": "one.example"}]},
                     "text": {"mac": "nope"}, "mixed": {"mac": [{"app_id": "com.m"}, 5]}, "bare": {}},
        "needs_window": {"one": "document"}, "other": 1})");
    EXPECT_EQ(c.version, "0.0.0");
    ASSERT_EQ(c.actions.size(), 1u);
    EXPECT_EQ(c.actions.at("a.x")["mac"]["keys"], "b");  // the later one of the same id
    EXPECT_EQ(c.families.at("one").size(), 2u);
    EXPECT_TRUE(c.families.at("text").empty());
    // One entry that isn't an object empties the whole family, so com.m, listed before the 5,
    // belongs to no family below.
    EXPECT_TRUE(c.families.at("mixed").empty());
    EXPECT_TRUE(c.families.at("bare").empty());
    EXPECT_EQ(c.needsWindow, (std::map<std::string, std::string>{{"one", "document"}}));
    EXPECT_EQ(c.familyOf("com.one"), "one");
    EXPECT_EQ(c.familyOf("com.m"), std::nullopt);
    // The second entry of "one" has a site but no app_id, and a missing app_id must not match an
    // empty one.
    EXPECT_EQ(c.familyOf(""), std::nullopt);

    EXPECT_EQ(Catalogue::parse(R"({"catalogue_version": "3.1", "actions": [], "families": {}})").version, "3.1");
    EXPECT_EQ(Catalogue::parse(R"({"catalogue_version": 3, "actions": [], "families": {}})").version, "0.0.0");
    // One noun that is not text spoils them all.
    EXPECT_TRUE(Catalogue::parse(R"({"actions": [], "families": {}, "needs_window": {"a": "x", "b": 2}})")
                    .needsWindow.empty());
}

TEST(Catalogue, UnusableDocumentsAreRefusedWithTheirReason) {
    const std::string deepAround = R"({"actions": [], "families": {}, "x": @})";
    // Exactly maxNesting is still accepted, and the table below refuses one more, which fixes the
    // limit from both sides.
    EXPECT_NO_THROW(Catalogue::parse(test::nestedJSON(deepAround, Messages::maxNesting)));
    const std::pair<std::string, const char*> cases[] = {
        {"", "isn't JSON"},
        {"{\"actions\": [", "isn't JSON"},
        {"[]", "isn't a JSON object"},
        {R"({"families": {}})", "no list of actions"},
        {R"({"actions": {}, "families": {}})", "no list of actions"},
        {R"({"actions": []})", "no families"},
        {R"({"actions": [], "families": []})", "no families"},
        {R"({"actions": [], "families": {"a": []}})", "family \"a\" isn't an object"},
        {R"({"actions": [{"mac": {}}], "families": {}})", "no text \"id\""},
        {R"({"actions": [{"id": 7}], "families": {}})", "no text \"id\""},
        {R"({"actions": ["a.b"], "families": {}})", "no text \"id\""},
        {test::nestedJSON(deepAround, Messages::maxNesting + 1), "nest too deep"},
        {test::nestedJSON(deepAround, test::overwhelmingNesting), "nest too deep"},
    };
    for (const auto& [doc, reason] : cases) {
        SCOPED_TRACE(doc);
        // Caught by hand because the reason is checked as well as the type. Reaching ADD_FAILURE
        // means the document loaded; an exception of another type isn't caught here and fails the
        // test.
        try {
            Catalogue::parse(doc);
            ADD_FAILURE() << "loaded";
        } catch (const Catalogue::Unusable& problem) {
            EXPECT_NE(std::string(problem.what()).find(reason), std::string::npos) << problem.what();
        }
    }
}

TEST(Catalogue, IsFoundInTheFirstPlaceThatHasOne) {
    test::TempFolder a, b;
    std::ofstream(b.path() + "/actions.json") << R"({"catalogue_version": "b", "actions": [], "families": {}})";
    // The first folder has no file yet, so the search goes on to the second; once both have one,
    // the earlier folder wins.
    EXPECT_EQ(Catalogue::load({a.path(), b.path()}).version, "b");
    std::ofstream(a.path() + "/actions.json") << R"({"catalogue_version": "a", "actions": [], "families": {}})";
    EXPECT_EQ(Catalogue::load({a.path(), b.path()}).version, "a");
    EXPECT_THROW(Catalogue::load({a.path() + "/none"}), Catalogue::Unusable);
}

// Calls `visit` with every Mac step of an action, variants included.
void eachStep(const Message& step, const std::function<void(const Message&)>& visit) {
    // The step itself comes first, then its variants, each of which may have variants again. A
    // step with two plain variants gives three visits.
    visit(step);
    if (auto v = step.find("variants"); v != step.end() && v->is_object())
        for (const auto& variant : *v) eachStep(variant, visit);
}

TEST(Catalogue, TheShippedCatalogueIsWhatTheEngineCanRead) {
    test::MainQueueThread mainThread;
    auto c = Catalogue::load();
    // "0.0.0" is what a document without a text version gets, so this demands a real one.
    EXPECT_NE(c.version, "0.0.0");
    Input input(true, {});
    for (const auto& [id, action] : c.actions) {
        SCOPED_TRACE(id);
        EXPECT_NE(id.find('.'), std::string::npos);
        // rfind from position 0 tests for a prefix, and substr(4) cuts off "app:", so
        // "app:browser" looks up the family "browser".
        if (auto scope = action.value("scope", std::string()); scope.rfind("app:", 0) == 0) {
            auto family = c.families.find(scope.substr(4));
            ASSERT_NE(family, c.families.end());
            ASSERT_FALSE(family->second.empty());
            // The family's first entry must name an app here, since an entry with only a site
            // gives no app_id to open.
            if (action.value("when_not_running", "") == "open") {
                EXPECT_TRUE(family->second.front().contains("app_id"));
            }
        }
        if (id.rfind("stream.", 0) == 0) continue;
        ASSERT_TRUE(action.contains("mac"));
        eachStep(action["mac"], [&](const Message& step) {
            // A step with variants is checked through its variants, which eachStep visits on their
            // own.
            if (step.contains("variants")) return;
            if (step.contains("keys")) {
                EXPECT_NO_THROW(input.combo(step["keys"].get<std::string>())) << step;
            } else if (step.contains("media")) {
                EXPECT_TRUE(Input::mediaKeyType(step["media"].get<std::string>())) << step;
            } else if (step.contains("menu")) {
                EXPECT_TRUE(MenuPath::parse(step["menu"])) << step;
            } else if (step.contains("open_folder")) {
                EXPECT_NO_THROW(Actions::checkedFolder(step["open_folder"])) << step;
            } else {
                // What is none of the kinds above must be a native or be marked as unsupported, so
                // a misspelt kind fails here.
                EXPECT_TRUE(step.contains("native") || step.contains("unsupported")) << step;
            }
        });
    }
    EXPECT_EQ(c.familyOf("com.apple.Safari"), "browser");
}

TEST(Catalogue, TheShippedActionsNameOnlyBuiltNativesAndCoverWhatALockedMacAllows) {
    auto c = Catalogue::load();
    for (const auto& [id, action] : c.actions) {
        // operator[] on a constant message needs the key to be there, so actions without a Mac
        // step are skipped first.
        if (!action.contains("mac")) continue;
        for (const auto& native : Actions::nativesIn(action["mac"]))
            EXPECT_TRUE(Actions::builtNatives().contains(native)) << id << " names " << native;
    }
    // The actions a phone may still run while the Mac is locked must exist to be run.
    for (const auto& id : LockedRuns::allowedActions()) {
        // This is an ASSERT because the lookup with at() below would throw for a missing action.
        ASSERT_TRUE(c.actions.contains(id)) << id;
        // Nothing a locked Mac allows may first bring an app to the front.
        EXPECT_FALSE(c.actions.at(id).contains("scope")) << id;
    }
    // Every native can be reached from a phone.
    std::set<std::string> named;
    for (const auto& [id, action] : c.actions)
        if (action.contains("mac"))
            for (const auto& native : Actions::nativesIn(action["mac"])) named.insert(native);
    // The first loop already catches a name that isn't built and tells which action holds it; this
    // equality adds the other direction, a native that no action names.
    EXPECT_EQ(named, Actions::builtNatives());
}

TEST(Catalogue, AnUnusableCatalogueStopsTheProgramAtStart) {
    // In this style the child process starts the test program afresh and runs only this test,
    // instead of carrying on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempFolder folder;
    std::ofstream(folder.path() + "/actions.json") << R"({"actions": []})";
    platform::FileKeychain keychain(folder.path() + "/keychain");
    Store store(folder.path() + "/data", "test", {}, keychain);
    Input input(true, {});
    // EXPECT_EXIT matches its pattern against the child's stderr, so the log has to go there.
    LogFunction log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    EXPECT_EXIT(Actions::createOrStop(input, store, false, log, {}, {folder.path()}),
                ::testing::ExitedWithCode(Actions::catalogueUnusableExit),
                "can't start: its action catalogue is unusable: it has no families");
    EXPECT_EXIT(Actions::createOrStop(input, store, false, log, {}, {folder.path() + "/none"}),
                ::testing::ExitedWithCode(Actions::catalogueUnusableExit), "isn't among the program's resources");
}

// The real program, installed with an unusable catalogue in its own resources, stops before it
// listens for phones.
TEST(Catalogue, TheProgramWithAnUnusableCatalogueEndsAtLaunch) {
    test::TempFolder app;
    std::filesystem::create_directories(app.path() + "/MacOS");
    std::filesystem::create_directories(app.path() + "/Resources");
    std::filesystem::create_directories(app.path() + "/home");
    // The program is copied so that the Resources folder beside MacOS, with the unusable
    // catalogue, is its own.
    std::filesystem::copy_file(CORVANE_PROGRAM, app.path() + "/MacOS/CorvaneConsoleMac");
    std::ofstream(app.path() + "/Resources/actions.json") << R"({"families": {}, "actions": [{"id": 1}]})";
    // HOME points into the temporary folder, away from the user's own. timeout ends a program that
    // hasn't stopped by itself after 20 s, so the test can't hang on it, and 2>&1 brings its error
    // output into the pipe.
    const std::string command = "env HOME='" + app.path() + "/home' timeout 20 '" + app.path() +
                                "/MacOS/CorvaneConsoleMac' --port 0 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) output.append(buffer, n);
    // pclose waits for the command to end and gives its wait status, from which WEXITSTATUS takes
    // the exit code.
    int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Actions::catalogueUnusableExit);
    EXPECT_NE(output.find("can't start: its action catalogue is unusable: an action has no text \"id\""),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("listening on port"), std::string::npos);
}

TEST(MenuPath, PathsParseMatchAndDescribe) {
    // Each level of a path is a list of accepted titles; a single text becomes a list of one.
    auto path = MenuPath::parse(Message::parse(R"(["File", ["Export…", "Exportieren"]])"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (MenuPath::Path{{"File"}, {"Export…", "Exportieren"}}));
    EXPECT_EQ(MenuPath::describe(*path), "File \xE2\x80\xBA Export…");
    // An empty path, an empty title and an empty list of titles are refused, even when a valid
    // title stands beside the empty one, and so is anything that isn't text.
    for (const char* bad : {"[]", "\"File\"", "[\"\"]", "[[]]", "[[\"a\", \"\"]]", "[5]", "null"})
        EXPECT_FALSE(MenuPath::parse(Message::parse(bad))) << bad;
    // Spaces around a title, its case, and three dots instead of the ellipsis make no difference,
    // but the whole title has to match: "Export as" isn't "Export".
    EXPECT_TRUE(MenuPath::matches("  EXPORT... ", {"Export…"}));
    EXPECT_TRUE(MenuPath::matches("Exportieren", {"Export", "exportieren"}));
    EXPECT_FALSE(MenuPath::matches("", {""}));
    EXPECT_FALSE(MenuPath::matches("Export as", {"Export"}));
}

}  // namespace
}  // namespace corvane
