/*
 * Turns lists of steps into typed keys, opened links, apps and files, and catalogue actions. The
 * blocking run and the queued start share runStep, which throws on failure and gives back what has
 * to be waited for instead of waiting itself. A queued run stays in runs_ under its id; advance
 * takes it on and returns when a timer or an app's answer will call it again, and finishRun
 * removes it, so a late call with that id finds nothing. A catalogue action passes through
 * actionStep, which picks the target and its variant, and then perform.
 */
#include "CorvaneConsoleMac/control/Actions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CorvaneConsoleMac/control/BrowserTab.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/control/Music.h"
#include "CorvaneConsoleMac/control/PointerFinder.h"
#include "CorvaneConsoleMac/control/PowerTimers.h"
#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneConsoleMac/facilities/StandInFacilities.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/control/AppNames.h"
#include "CorvaneCore/control/MenuPath.h"
#include "CorvaneCore/link/ScreenLock.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Screen.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane {

namespace {

// A value of the wrong type counts as missing: a step with a number under "keys" is treated as
// having no keys, and the caller tries its next kind of step.
std::optional<std::string> text(const Message& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer leads into the parent, so it is good only while the parent lives unchanged.
const Message* object(const Message& parent, const char* key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// An object whose every value is an object: the variants of a Mac step.
const Message* variantsOf(const Message& step) {
    const Message* variants = object(step, "variants");
    if (!variants) return nullptr;
    // One value that isn't an object means the step has no variants at all. An empty object does
    // count as variants, and actionStep then fails with "target_not_running", as it finds neither
    // a target nor a default.
    for (const auto& variant : *variants)
        if (!variant.is_object()) return nullptr;
    return variants;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

constexpr std::int64_t maxWaitMs = 5000;

// The main queue can't wait here for an app that answers on it: such steps run with `start`.
const char* const answeredLater = "a streaming app's answer can't be waited for in a blocking run";

}  // namespace

// The apps that came to the front, shared with the activation observer, which may still run a
// queued notification after the engine is gone.
struct Actions::Recent {
    mutable std::mutex mutex;
    std::vector<std::string> apps;
};

// input_ and store_ stay null here; input() turns that into a "not_supported" failure.
Actions::Actions() : dryRun(false), recent_(std::make_shared<Recent>()), scripts_(false) { setUp(); }

Actions::Actions(Catalogue cat, Input& input, Store& store, bool dry, LogFunction logLine, Sleep sleep,
                 Services services)
    : catalogue(std::move(cat)),
      dryRun(dry),
      log(std::move(logLine)),
      input_(&input),
      store_(&store),
      sleep_(std::move(sleep)),
      recent_(std::make_shared<Recent>()),
      clock_(services.clock),
      appFolders_(std::move(services.appFolders)),
      facilities_(std::move(services.facilities)),
      showPointer_(std::move(services.showPointer)),
      scripts_(dry) {
    BrowserTab::shared().setLog(log);
    setUp();
}

// Shared by both constructors, after the members are initialised: whatever the services left empty
// is filled in here before anything below uses it.
void Actions::setUp() {
    // The clock is looked up at each call, so a null clock_ keeps meaning the main queue's clock.
    auto engineClock = [this]() -> Clock& { return clock(); };
    apps_ = std::make_unique<InstalledApps>(appFolders_.empty() ? InstalledApps::macFolders() : appFolders_, engineClock);
    if (!showPointer_) showPointer_ = [] { PointerFinder::show(); };
    // Until the Mac's own facilities are handed in, the in-memory ones serve; now playing is the
    // one watcher of the program, its helper and its players.
    if (!facilities_.mic) facilities_.mic = std::make_shared<StandInMic>();
    if (!facilities_.mixer) facilities_.mixer = std::make_shared<StandInMixer>(dryRun, log);
    if (!facilities_.sound) facilities_.sound = std::make_shared<StandInSound>();
    if (!facilities_.screens) facilities_.screens = std::make_shared<Screens>();
    if (!facilities_.nowPlaying) facilities_.nowPlaying = NowPlayingWatcher::make();
    // onStateChange is read when a change comes, not now, because it is set only after
    // construction.
    power_ = std::make_unique<PowerTimers>(dryRun, scripts_, engineClock, [this](const Message& fields) {
        if (onStateChange) onStateChange(fields);
    });
    // Music reaches the engine through these callbacks, which hold a bare this; the engine owns
    // music_.
    Music::Needs needs;
    needs.recentApps = [this] { return recentApps(); };
    needs.keys = [this](const std::string& combo) { keys(combo); };
    needs.screenLocked = [] { return ScreenLock::isLocked(platform::CoreGraphics::copyCurrentSessionDictionary()); };
    music_ = std::make_unique<Music>(dryRun, scripts_, log, std::move(needs));

    // The facilities keep the engine's dry-run flag and log; the displays are read now and again
    // whenever they change.
    facilities_.nowPlaying->configure(dryRun, log);
    // The observer below keeps its own share of the screens object and doesn't refer to the
    // engine.
    auto screens = facilities_.screens;
    screens->configure(dryRun, log);
    screens->screensChanged();
    screens->watchNight();
    screensObserver_ = platform::Screen::observeParametersChanged([screens] { screens->screensChanged(); });

    auto& workspace = platform::Workspace::shared();
    // Activations are reported only from now on, so the app already in front is entered by hand.
    // No lock is needed, as the observer that shares the list isn't registered yet.
    if (auto front = workspace.frontmostApplication(); front && front->bundleIdentifier)
        recent_->apps.push_back(*front->bundleIdentifier);
    std::weak_ptr<Recent> weak = recent_;
    activationObserver_ =
        workspace.observeDidActivateApplication([weak](const std::optional<platform::RunningApplication>& app) {
            auto recent = weak.lock();
            if (!recent || !app || !app->bundleIdentifier) return;
            std::lock_guard lock(recent->mutex);
            auto& apps = recent->apps;
            // Taking the app out before putting it first keeps each identifier in the list once:
            // with A, B, C in the list, activating B gives B, A, C.
            apps.erase(std::remove(apps.begin(), apps.end(), *app->bundleIdentifier), apps.end());
            apps.insert(apps.begin(), *app->bundleIdentifier);
        });
}

// Only the constructor that takes an input gave its log to the shared browser reader, so an engine
// without one leaves that log alone. Runs still under way are dropped without their done being
// called; endRuns has to come first if their callers need an answer.
Actions::~Actions() {
    platform::Screen::removeObserver(screensObserver_);
    if (activationObserver_) platform::Workspace::shared().removeObserver(activationObserver_);
    // The reader outlives the engine; lines it writes later must not reach a log that is gone.
    if (input_) BrowserTab::shared().setLog({});
}

// A clock handed in is held by pointer only and must outlive the engine.
Clock& Actions::clock() const { return clock_ ? *clock_ : DispatchQueue::main().clock(); }

Message Actions::timerState() const { return power_->timerState(); }

std::vector<std::pair<std::string, std::string>> Actions::installedApps() const { return apps_->list(); }

std::unique_ptr<Actions> Actions::createOrStop(Input& input, Store& store, bool dryRun, LogFunction log,
                                               Services services, const std::vector<std::string>& places) {
    try {
        // The log is copied, not moved, into the engine, since the handler below still needs it.
        return std::make_unique<Actions>(Catalogue::load(places), input, store, dryRun, log, Sleep{},
                                         std::move(services));
    } catch (const Catalogue::Unusable& problem) {
        if (log) log(std::string("Corvane Remote can't start: its action catalogue is unusable: ") + problem.what());
        // _Exit doesn't flush the standard streams, so a line still in the buffer of stdout would
        // be lost without this.
        std::fflush(stdout);
        std::_Exit(catalogueUnusableExit);
    }
}

// Gives a copy made under the lock, so the caller can walk it while activations go on changing the
// list.
std::vector<std::string> Actions::recentApps() const {
    std::lock_guard lock(recent_->mutex);
    return recent_->apps;
}

void Actions::say(const std::string& line) const {
    if (log) log(line);
}

void Actions::pause(Duration duration) {
    if (duration <= Duration::zero()) return;
    if (sleep_) sleep_(duration);
    else std::this_thread::sleep_for(duration);
}

Input& Actions::input() {
    if (!input_) throw RunFailure("not_supported", std::nullopt, "This Mac can't be controlled here");
    return *input_;
}

// ---- runs ------------------------------------------------------------------------------------

void Actions::run(const std::vector<Message>& steps, bool confirmed, std::int64_t delayMs) {
    // The delay falls between steps only and adds to a "wait" step's own pause: keys, a wait of
    // 1000 ms and a text with a delay of 200 ms take 200 + 1000 + 200 = 1400 ms of pauses.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) pause(std::chrono::milliseconds(delayMs));
        auto later = runStep(steps[i], confirmed);
        // The app's work has only been handed back at this point, so nothing was started in the
        // app when this throws.
        if (later && later->answer) throw std::logic_error(answeredLater);
        if (later) pause(later->pause);
    }
}

struct Actions::Run {
    std::vector<Message> steps;
    bool confirmed = false;
    Duration delay{};
    RunStopped stopped;
    RunDone done;
    std::size_t next = 0;       // the step to do next
    bool delayed = false;       // the pause before `next` is over
    TimerHandle timer;          // the pause under way
};

// The first step is done inside this call, so done may be called before start returns, as it is
// for an empty list. A negative delay counts as zero, and ids count up from 1, so an old timer or
// answer can't meet a newer run.
void Actions::start(std::vector<Message> steps, bool confirmed, std::int64_t delayMs, RunStopped stopped,
                    RunDone done) {
    auto run = std::make_shared<Run>();
    run->steps = std::move(steps);
    run->confirmed = confirmed;
    run->delay = std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0));
    run->stopped = std::move(stopped);
    run->done = std::move(done);
    const std::uint64_t id = ++lastRun_;
    runs_.emplace(id, std::move(run));
    advance(id);
}

// Does steps in a loop as long as nothing has to be waited for. For two steps with a delay, the
// first call does step 0, sets delayed and a timer, and returns; the timer's call finds delayed
// set, skips the pause and does step 1.
void Actions::advance(std::uint64_t id) {
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    auto run = it->second;
    for (;;) {
        // Tested before the pause and before stopped, so no delay follows the last step, and a run
        // whose phone left after that step still ends as done.
        if (run->next == run->steps.size()) return finishRun(id, nullptr);
        // Asked on both sides of a timed pause, so a phone that leaves during the delay stops the
        // next step.
        if (run->stopped && run->stopped())
            return finishRun(id, std::make_exception_ptr(RunFailure("failed", std::nullopt, "The phone left")));
        if (run->next > 0 && !run->delayed) {
            run->delayed = true;
            if (resumeLater(id, run->delay)) return;
        }
        // Cleared before the step so that the next gap gets its own pause.
        run->delayed = false;
        std::optional<Later> later;
        try {
            // next moves on before the step is carried out, so a later advance takes the following
            // step and doesn't repeat this one.
            later = runStep(run->steps[run->next++], run->confirmed);
        } catch (...) {
            return finishRun(id, std::current_exception());
        }
        if (later && later->answer) return awaitApp(id, later->answer);
        // A zero pause falls through to the next turn of the loop.
        if (later && resumeLater(id, later->pause)) return;
    }
}

void Actions::awaitApp(std::uint64_t id, const AppWork& work) {
    // The answer may come at once or from a later block; either way the run goes on in a block of
    // its own, never inside the app's work, and not at all once the run was ended.
    auto answered = [this, id, life = std::weak_ptr<int>(life_)](std::exception_ptr failure) {
        DispatchQueue::main().async([this, id, life, failure] {
            // life_ is held by the engine alone, so once it has expired this points at nothing and
            // must not be touched.
            if (!life.lock()) return;
            if (failure) return finishRun(id, failure);
            advance(id);
        });
    };
    try {
        work(std::move(answered));
    } catch (...) {
        // If the work had already answered before it threw, its queued block finds no run under
        // this id and does nothing.
        finishRun(id, std::current_exception());
    }
}

bool Actions::resumeLater(std::uint64_t id, Duration duration) {
    if (duration <= Duration::zero()) return false;
    if (sleep_) {
        sleep_(duration);
        return false;
    }
    // The run must still be in the map here, else at() throws. The handle is kept in the run so
    // that finishRun can cancel the pause.
    runs_.at(id)->timer =
        clock().schedule(DispatchQueue::main(), duration, [this, id, life = std::weak_ptr<int>(life_)] {
            if (life.lock()) advance(id);
        });
    return true;
}

// The run leaves the map before done is called, so done may start or end other runs freely, and a
// second call for the same id does nothing. That is what keeps done to one call per run.
void Actions::finishRun(std::uint64_t id, std::exception_ptr failure) {
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    auto run = std::move(it->second);
    runs_.erase(it);
    run->timer.cancel();
    if (run->done) run->done(failure);
}

void Actions::endRuns() {
    // The first run is looked up afresh each time because a done may change the map, which could
    // leave an iterator invalid. A run started by such a done and still waiting is ended too.
    while (!runs_.empty())
        finishRun(runs_.begin()->first,
                  std::make_exception_ptr(RunFailure("failed", std::nullopt, "Corvane Remote is quitting")));
}

// The first key that fits decides the step and the others are ignored: a step with both "action"
// and "keys" runs the action.
std::optional<Actions::Later> Actions::runStep(const Message& step, bool confirmed) {
    if (auto id = text(step, "action")) {
        const Message* params = object(step, "params");
        if (auto answer = actionStep(*id, params ? *params : Message::object(), confirmed))
            return Later{Duration::zero(), std::move(*answer)};
    } else if (auto combo = text(step, "keys")) {
        keys(*combo);
    } else if (auto typed = text(step, "text")) {
        input().type(*typed);
    } else if (auto url = text(step, "open_url")) {
        openURL(*url);
    } else if (auto app = text(step, "open_app")) {
        openApp(*app, text(step, "app_name"));
    } else if (auto folder = text(step, "open_folder")) {
        openFolder(*folder);
    } else if (auto file = text(step, "open_file")) {
        openFile(*file);
    } else if (auto cmd = text(step, "cmd")) {
        runCommand(*cmd);
    } else if (auto button = text(step, "click")) {
        input().click(*button, Fields::integer(step, "n").value_or(1));
    } else if (auto wait = Fields::integer(step, "wait")) {
        // The pause is clamped to 0 to 5000 ms: a wait of 9000 becomes 5000, and a negative one
        // becomes 0.
        return Later{std::chrono::milliseconds(std::clamp<std::int64_t>(*wait, 0, maxWaitMs)), {}};
    } else {
        throw RunFailure("bad_request", std::nullopt, "Unknown step");
    }
    return std::nullopt;
}

void Actions::runAction(const std::string& id, const Message& params, bool confirmed) {
    if (actionStep(id, params, confirmed)) throw std::logic_error(answeredLater);
}

// Checks the id and the confirmation before anything on the Mac is touched. Gives back an app's
// work when a streaming app is to carry out the action, and nothing once the action has been
// performed here.
std::optional<Actions::AppWork> Actions::actionStep(const std::string& id, const Message& params, bool confirmed) {
    auto found = catalogue.actions.find(id);
    if (found == catalogue.actions.end()) throw RunFailure("unknown_action", id);
    const Message& action = found->second;
    if (text(action, "confirm") == "hold" && !confirmed) throw RunFailure("needs_confirmation");

    const Message* macStep = object(action, "mac");
    // Both sides of the choice below are existing objects, so mac refers to one of them without a
    // copy; empty must therefore live as long as mac is used.
    const Message empty = Message::object();
    const Message& mac = macStep ? *macStep : empty;
    if (startsWith(id, "stream.")) {
        // No work means that the action's keys are to be typed, which the code below does as for
        // other actions.
        if (auto work = streamingRun(id, action, params, mac.contains("keys"))) return work;
    }

    const std::string scope = text(action, "scope").value_or("front");
    const Message* variants = variantsOf(mac);
    std::optional<std::string> target;
    if (startsWith(scope, "app:")) {
        const std::string family = scope.substr(4);
        auto entries = catalogue.families.find(family);
        // A site in the front browser tab is tried before any app is brought forward. A family
        // missing from the catalogue offers no sites, and the search goes on with its apps.
        target = frontSite(entries == catalogue.families.end() ? std::vector<Message>{} : entries->second, nullptr);
        if (!target) {
            auto without = action.find("without_window");
            // Anything but a true boolean counts as needing a window.
            bool withoutWindow = without != action.end() && without->is_boolean() && without->get<bool>();
            target = bringFamilyToFront(family, text(action, "when_not_running") == "open", !withoutWindow);
        }
    } else if (variants) {
        // Without a named family, the sites of all families are tried, limited to those that have
        // a variant here; failing that, the app in front gives the key.
        std::vector<Message> all;
        for (const auto& [family, entries] : catalogue.families) all.insert(all.end(), entries.begin(), entries.end());
        target = frontSite(all, variants);
        if (!target) target = frontFamilyKey();
    }

    const Message* chosen = &mac;
    if (variants) {
        // A missing target is looked up as an empty key and normally ends at "default". With
        // variants "a" and "default", target "a" takes its own, and "b" or no target takes the
        // default; without a default, "b" fails.
        auto named = variants->find(target.value_or(""));
        if (named == variants->end()) named = variants->find("default");
        if (named == variants->end()) throw RunFailure("target_not_running");
        chosen = &*named;
    }
    say("action " + id + (target ? " (" + *target + ")" : ""));
    perform(*chosen, params);
    return std::nullopt;
}

// Without a streaming controller no app can be connected: an action that the app would carry out
// itself can't be done, and one with keys is typed on the Mac instead (not while locked, where
// the keys would land on the lock screen).
std::optional<Actions::AppWork> Actions::streamingRun(const std::string& id, const Message& action,
                                                      const Message& params, bool hasKeys) {
    // An installed controller decides alone, including what to do while the Mac is locked.
    if (streamingApp) return streamingApp(id, action, params, hasKeys, isLocked && isLocked());
    if (hasKeys) {
        if (isLocked && isLocked()) throw RunFailure("locked");
        return std::nullopt;
    }
    throw RunFailure("not_connected", std::nullopt, "Open OBS or Streamlabs on this Mac first.");
}

// Tries the kinds of step in this order and does the first that fits, so a step with both "keys"
// and "native" only types its keys.
void Actions::perform(const Message& step, const Message& params) {
    if (auto combo = text(step, "keys")) return keys(*combo);
    if (auto media = text(step, "media")) {
        // A media name without a key type doesn't fail here; the step falls through to the kinds
        // below.
        if (auto type = Input::mediaKeyType(*media)) return input().mediaKey(*type, *media);
    }
    if (auto folder = text(step, "open_folder")) return openFolder(*folder);
    if (step.contains("menu")) {
        auto path = MenuPath::parse(step["menu"]);
        if (!path) throw RunFailure("failed", std::nullopt, "This button's menu command can't be read");
        return chooseMenu(*path);
    }
    if (auto id = text(step, "native")) return native(*id, params);
    if (step.contains("unsupported")) throw RunFailure("not_supported", std::nullopt, text(step, "unsupported"));
    throw RunFailure("failed", std::nullopt, "No implementation");
}

void Actions::keys(const std::string& combo) {
    try {
        input().combo(combo);
    } catch (const RunFailure&) {
        throw;
    } catch (const std::exception&) {
        throw RunFailure("bad_request", std::nullopt, "Unknown key in " + combo);
    }
}

void Actions::openURL(const std::string& url) {
    // A scheme is a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    // Checks and lower-cases the copied scheme in one pass, so "HTTPS" is accepted as "https"
    // while the link itself is opened as given. The casts matter because the character functions
    // are undefined for negative values.
    for (char& c : scheme) {
        valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!valid || (scheme != "http" && scheme != "https" && scheme != "mailto"))
        throw RunFailure("bad_request", std::nullopt, "Only http, https and mailto links");
    // Only the scheme goes to the log, not the rest of the link.
    say("open url (" + scheme + ")");
    if (!dryRun) platform::Workspace::shared().openURL(url);
}

void Actions::openApp(const std::string& id, const std::optional<std::string>& name) {
    auto apps = installedApps();
    std::optional<std::string> target;
    for (const auto& [appID, appName] : apps)
        if (appID == id) target = appID;
    // The name is used only when no installed app has the exact identifier.
    if (!target && name) target = AppNames::bestMatch(*name, apps);
    auto& workspace = platform::Workspace::shared();
    auto url = target ? workspace.urlForApplication(*target) : std::nullopt;
    // Covers both an app that wasn't matched and one matched but without a location. It comes
    // before the dry-run test, so a dry run reports a missing app too.
    if (!url)
        throw RunFailure("app_not_installed", name.value_or(id), name.value_or("That app") + " isn't installed on this Mac");
    say(*target == id ? "open app " + id : "open app " + *target + " (by name, for " + id + ")");
    if (!dryRun) workspace.openApplication(*url);
}

void Actions::openFolder(const std::string& path) {
    // The path is checked even in a dry run, so a bad one throws before anything is logged or
    // opened.
    std::string folder = checkedFolder(path);
    say("open folder");
    if (!dryRun) platform::Workspace::shared().selectFile("", folder);
}

void Actions::openFile(const std::string& path) {
    std::string file = checkedFile(path);
    say("open file");
    if (!dryRun) platform::Workspace::shared().openFile(file);
}

// ---- approved commands: runCommand lives in ActionsCommands.cpp; natives in Natives.cpp ----

// ---- menu commands: chooseMenu lives in MenuCommands.cpp ----

std::vector<std::string> Actions::nativesIn(const Message& step) {
    // A step's own native id hides any variants beside it. Otherwise the ids of the variants are
    // gathered in order, and one named twice is listed twice.
    if (auto id = text(step, "native")) return {*id};
    std::vector<std::string> ids;
    if (const Message* variants = variantsOf(step))
        for (const auto& variant : *variants) {
            auto inner = nativesIn(variant);
            ids.insert(ids.end(), inner.begin(), inner.end());
        }
    return ids;
}

// One native that isn't built, in any variant, is enough to list the whole action, and the break
// lists it once. Actions without a "mac" object are left out.
std::vector<std::string> Actions::unsupported() const {
    std::vector<std::string> ids;  // the map is ordered, so these come sorted
    for (const auto& [id, action] : catalogue.actions) {
        const Message* mac = object(action, "mac");
        if (!mac) continue;
        for (const auto& native : nativesIn(*mac))
            if (!builtNatives().contains(native)) {
                ids.push_back(id);
                break;
            }
    }
    return ids;
}

}  // namespace corvane
