// What the stand-ins behind native actions promise the tests that use them: scripts answer by
// their exact source, power assertions are held until released, programs launch only when
// installed, app elements lead where tests pointed them, and bundles and volumes are read from
// the real file system.
#include <gtest/gtest.h>

#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "Platform/Process/Launcher.h"
#include "tests/support/AppBundles.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

TEST(AppleScript, AnswersByExactSourceAndRecordsWhatRan) {
    // Answers and the record of runs are shared by the whole process, so the test clears them
    // before and after.
    AppleScript::reset();
    AppleScript::setResult("get 1", {"1", {}});
    AppleScript::setError("fail", {-1743, "Not authorized"});
    AppleScript::setUncompilable("broken (", {-2741, "Expected \")\""});

    EXPECT_EQ(AppleScript("get 1").execute().result.stringValue, "1");
    // The trailing space makes it a different script. A source with no answer set runs without a
    // text result and is still recorded.
    EXPECT_EQ(AppleScript("get 1 ").execute().result.stringValue, std::nullopt);  // another source
    auto failed = AppleScript("fail").execute();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->number, -1743);

    AppleScript broken("broken (");
    AppleScriptError error;
    EXPECT_FALSE(broken.compile(&error));
    EXPECT_EQ(error.number, -2741);
    // An error set with setError shows up only on execution, so this source compiles; the one
    // marked uncompilable fails at both steps.
    EXPECT_TRUE(AppleScript("fail").compile());
    EXPECT_EQ(broken.execute().error->number, -2741);
    // Only execute adds to the list, failed runs included. The two compile calls leave no entry.
    EXPECT_EQ(AppleScript::executed(), (std::vector<std::string>{"get 1", "get 1 ", "fail", "broken ("}));
    AppleScript::reset();
    EXPECT_TRUE(AppleScript::executed().empty());
}

TEST(PowerAssertions, AreHeldUntilReleased) {
    IOKit::reset();
    auto awake = IOKit::createAssertion(IOKit::preventUserIdleDisplaySleep, IOKit::assertionLevelOn, "keep awake");
    auto active = IOKit::declareUserActivity("wake");
    ASSERT_TRUE(awake && active);
    ASSERT_EQ(IOKit::heldAssertions().size(), 2u);
    // Assertions are listed in the order they were made, so the user activity comes second.
    EXPECT_EQ(IOKit::heldAssertions()[1].type, IOKit::userIsActive);
    EXPECT_TRUE(IOKit::releaseAssertion(*awake));
    // An identifier is good for one release; the second attempt reports false.
    EXPECT_FALSE(IOKit::releaseAssertion(*awake));
    IOKit::setUserActivityRefused(true);
    EXPECT_EQ(IOKit::declareUserActivity("wake"), std::nullopt);
    // The user activity was not released by hand, so the empty list below shows that reset drops
    // what is still held.
    IOKit::reset();
    EXPECT_TRUE(IOKit::heldAssertions().empty());
}

TEST(Launcher, StartsOnlyInstalledProgramsAndRecordsTheirArguments) {
    auto& launcher = Launcher::shared();
    // The launcher is shared by the process. The reset here clears earlier launches, and the one
    // at the end also brings back the program marked as not installed.
    launcher.reset();
    EXPECT_TRUE(launcher.isExecutableFile(Launcher::missionControl));
    EXPECT_TRUE(launcher.launch(Launcher::pmset, {"sleepnow"}));
    launcher.setInstalled(Launcher::ditto, false);
    EXPECT_FALSE(launcher.launch(Launcher::ditto, {"-c"}));
    // The refused launch leaves no record, so only the first appears.
    EXPECT_EQ(launcher.launches(), (std::vector<Launcher::Launch>{{Launcher::pmset, {"sleepnow"}}}));
    launcher.reset();
}

TEST(Bundle, IsReadFromItsInfoPlistOnDisk) {
    test::TempFolder folder;
    auto path = test::writeApp(folder.path(), "Editor", {{"CFBundleIdentifier", "com.example.Editor"}, {"CFBundleName", "Ed"}});
    auto bundle = Bundle::at(path);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Editor");
    EXPECT_EQ(bundle->infoString("CFBundleName"), "Ed");
    EXPECT_EQ(bundle->infoString("CFBundleDisplayName"), std::nullopt);

    // A folder without an Info.plist is still a bundle, only without an identifier. A folder that
    // does not exist gives no bundle at all.
    std::filesystem::create_directories(folder.path() + "/Bare.app");
    ASSERT_TRUE(Bundle::at(folder.path() + "/Bare.app"));
    EXPECT_EQ(Bundle::at(folder.path() + "/Bare.app")->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(Bundle::at(folder.path() + "/None.app"), std::nullopt);
}

TEST(FileManager, TheTemporaryFolderIsOnALocalVolume) {
    test::TempFolder folder;
    // The answer has three states: local, not local, and empty when the path cannot be looked up,
    // as for the missing folder below.
    EXPECT_EQ(volumeIsLocal(folder.path()), true);
    EXPECT_EQ(volumeIsLocal(folder.path() + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
