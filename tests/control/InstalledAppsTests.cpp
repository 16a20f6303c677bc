// The installed apps walked from folders of app bundles, the folder and file checks of steps
// that open something, and the output volume read by script.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/InstalledApps.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/Foundation/Files.h"
#include "tests/support/AppBundles.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::writeApp;
using Apps = std::vector<InstalledApps::App>;

TEST(InstalledApps, TheWalkListsEachAppOnceWithinItsDepthAndNeverInsideAPackage) {
    // Each bundle below stands for one rule of the walk. A folder's depth counts the folder itself
    // as 1, so with depth 3 the apps in a/b are still found, while those in a/b/c would need 4.
    test::TempFolder mac;
    const std::string apps = mac / "Applications", system = mac / "System", user = mac / "home/Applications";
    writeApp(apps, "Safari", "com.apple.Safari");
    writeApp(apps + "/Utilities", "Terminal", {{"CFBundleIdentifier", "com.apple.Terminal"}, {"CFBundleName", "Term"}});
    writeApp(apps + "/a/b", "Deep Enough", "com.example.deep3");
    writeApp(apps + "/a/b/c", "Too Deep", "com.example.deep4");
    // This path lies inside Xcode.app, which gets its own information further down. Xcode must be
    // listed and Simulator not, because a package is an entry and is never walked into.
    // Tools.bundle shows that the same holds for packages that aren't apps.
    writeApp(apps + "/Xcode.app/Contents/Applications", "Simulator", "com.apple.Simulator");
    writeApp(apps + "/.hidden", "Hidden", "com.example.hidden");
    writeApp(apps + "/Tools.bundle", "Inside", "com.example.inside");
    writeApp(apps, "Xcode", "com.apple.dt.Xcode", "Xcode");
    // A name isn't enough: without an identifier the bundle is left out.
    writeApp(apps, "No Identifier", std::map<std::string, std::string>{{"CFBundleName", "Nameless"}});
    writeApp(system + "/x", "Too Deep For System", "com.example.system3");
    // The name from the bundle's information wins over the file name, so this is listed as "Books"
    // and not "books".
    writeApp(system, "books", "com.apple.iBooksX", "Books");
    // This has the same identifier as the Safari in the first folder. The folder given earlier
    // wins, so "My Safari" must not appear.
    writeApp(user, "Safari Copy", "com.apple.Safari", "My Safari");
    writeApp(user, "Zed", "dev.zed.Zed");
    std::filesystem::create_directories(apps + "/Plain.txt.app");  // a folder without information

    ManualClock clock;
    // Each folder comes with its own depth. The clock is reached through a function, so the test
    // decides when the kept list becomes too old.
    InstalledApps installed({{apps, 3}, {system, 1}, {user, 3}}, [&]() -> Clock& { return clock; });
    // The order is part of what is checked: the list is sorted by the shown name, not by folder or
    // identifier, which is why Books from the second folder comes first.
    EXPECT_EQ(installed.list(), (Apps{{"com.apple.iBooksX", "Books"},
                                      {"com.example.deep3", "Deep Enough"},
                                      {"com.apple.Safari", "Safari"},
                                      {"com.apple.Terminal", "Term"},
                                      {"com.apple.dt.Xcode", "Xcode"},
                                      {"dev.zed.Zed", "Zed"}}));

    // Within 30 s the list is kept; then the folders are walked again.
    writeApp(apps, "Notes", "com.apple.Notes");
    clock.advance(seconds(29.9));
    EXPECT_EQ(installed.list().size(), 6u);
    // 29.9 s and 0.1 s make exactly 30 s, and at that age the list is already walked again, so
    // Notes appears as the seventh app.
    clock.advance(seconds(0.1));
    EXPECT_EQ(installed.list().size(), 7u);
    // A folder that isn't there lists nothing.
    InstalledApps none({{mac / "missing", 3}}, [&]() -> Clock& { return clock; });
    EXPECT_TRUE(none.list().empty());
}

struct Refusal {
    std::string path;
    std::string code;
    std::string msg;
};

// Runs a check over paths that it must refuse with this code and message. ADD_FAILURE doesn't
// leave the loop, so one accepted path doesn't hide the cases after it. An exception of another
// type isn't caught here and ends the whole test.
void expectRefused(const std::function<void(const std::string&)>& check, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because some paths are more than a thousand long.
        SCOPED_TRACE(c.path.substr(0, 80));
        try {
            check(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const RunFailure& failure) {
            EXPECT_EQ(failure.code(), c.code);
            EXPECT_EQ(failure.msg(), c.msg);
        }
    }
}

TEST(Places, FoldersAreNamedOrAbsoluteOrdinaryAndLocal) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder / "plain");
    std::filesystem::create_directories(folder / "Tool.APP");
    std::filesystem::create_symlink(folder / "plain", folder / "link");
    std::ofstream(folder / "file.txt") << "x";
    const std::string home = platform::homeDirectory();
    EXPECT_EQ(Actions::checkedFolder("videos"), home + "/Movies");
    EXPECT_EQ(Actions::checkedFolder("home"), home);
    // The check answers with links resolved. The expected path is resolved too, since the
    // temporary folder may itself lie behind a link.
    const std::string plain = std::filesystem::canonical(folder / "plain").string();
    EXPECT_EQ(Actions::checkedFolder(folder / "plain"), plain);
    EXPECT_EQ(Actions::checkedFolder(folder / "link"), plain);
    const std::string absolute = "Folder must be an absolute local path", ordinary = "Only ordinary local folders";
    // A path with ".." is refused for its form even though it leads to an ordinary folder.
    // Tool.APP is refused as a package whatever the case of its ending, and a missing folder gets
    // the same message as a file.
    expectRefused(Actions::checkedFolder, {{"~/Desktop", "bad_request", absolute},
                                           {"Desktop", "bad_request", absolute},
                                           {"", "bad_request", absolute},
                                           {folder / "plain/../plain", "bad_request", absolute},
                                           {folder / "Tool.APP", "bad_request", ordinary},
                                           {folder / "file.txt", "bad_request", ordinary},
                                           {folder / "missing", "bad_request", ordinary}});
}

TEST(Places, FilesAreAbsoluteWithinTheirLengthInCharacters) {
    test::TempFolder folder;
    std::filesystem::create_directories(folder / "Tool.app");
    std::ofstream(folder / "note.txt") << "x";
    // An app bundle is a folder on disk but counts as a file to open, unlike the plain folder
    // refused at the end of this test.
    EXPECT_EQ(Actions::checkedFile(folder / "Tool.app"), std::filesystem::canonical(folder / "Tool.app").string());
    EXPECT_EQ(Actions::checkedFile(folder / "note.txt"), std::filesystem::canonical(folder / "note.txt").string());

    // 1,024 characters may take far more bytes: what counts is what a person counts.
    const std::string dir = folder.path() + "/";
    std::string accented;
    // Fills the path up to 1,024 characters with a letter of two bytes. If dir has 40 characters,
    // 984 letters are added, which makes 1,024 characters in 2,008 bytes.
    for (std::size_t i = dir.size(); i < 1024; ++i) accented += "\xC3\xA9";
    const std::string absolute = "File must be an absolute local path";
    // The path of exactly 1,024 characters passes the check of its form and fails later as
    // not_found. One more letter makes 1,025 and is refused as bad_request, so the two cases pin
    // the limit from both sides.
    expectRefused(Actions::checkedFile, {{dir, "bad_request", absolute},
                                         {"note.txt", "bad_request", absolute},
                                         {"/" + std::string(1024, 'a'), "bad_request", absolute},
                                         {dir + accented + "\xC3\xA9", "bad_request", absolute},
                                         {folder / "x/../note.txt", "bad_request", absolute},
                                         {dir + accented, "not_found", "There's no file at that path on this Mac"},
                                         {folder.path(), "bad_request", "That's a folder: use Open a folder"}});
}

TEST(Scripts, TheVolumeIsReadFromItsScriptsText) {
    const std::string script =
        "set s to get volume settings\nreturn ((output volume of s) as text) & \",\" & ((output muted of s) as text)";
    // Levels outside 0 to 100 are clamped, even one too large for an integer. Empty parts between
    // commas are skipped, so "+7,,yes" has two parts, and a second part other than "true" reads as
    // not muted. Anything but two parts, or a level that isn't a whole number, gives no reading.
    const std::vector<std::pair<std::string, std::optional<Scripts::Volume>>> cases = {
        {"50,false", Scripts::Volume{50, false}},   {"150,true", Scripts::Volume{100, true}},
        {"-3,true", Scripts::Volume{0, true}},      {"+7,,yes", Scripts::Volume{7, false}},
        {"missing value,false", std::nullopt},      {"50", std::nullopt},
        {"50,false,1", std::nullopt},               {"5.5,false", std::nullopt},
        {"+-5,false", std::nullopt},                {"99999999999999999999,false", Scripts::Volume{100, false}},
    };
    for (const auto& [text, reading] : cases) {
        // The result is stored under the script's exact text, so this also pins the script that
        // readVolume sends.
        platform::AppleScript::setResult(script, {text, {}});
        EXPECT_EQ(Actions::readVolume(), reading) << text;
    }
    platform::AppleScript::setError(script, {-1728, "No output device"});
    EXPECT_EQ(Actions::readVolume(), std::nullopt);
    platform::AppleScript::reset();
    EXPECT_EQ(Actions::readVolume(), std::nullopt);  // a result without text
}

}  // namespace
}  // namespace corvane
