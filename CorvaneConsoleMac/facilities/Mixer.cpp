/*
 * Finds the apps behind the audio system's process objects, lists them for the phones and keeps
 * one tap for each app whose setting differs from the default. A phone's request, a property
 * listener, the quiet timer and the permission answer all lead to update, which works the taps out
 * afresh from the settings, the processes found, the permission and the output device. Within it
 * the order matters: the apps are found first, then the taps are brought in line, and last the
 * listeners are matched to the taps that are left. Callbacks hold the mixer weakly, so one that
 * arrives after its end does nothing.
 */
#include "CorvaneConsoleMac/facilities/Mixer.h"

#include <algorithm>

#include <unistd.h>

#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/Foundation/ProcessInfo.h"
#include "Platform/Process/Responsibility.h"
#include "Platform/TCC/TCC.h"

namespace corvane {

namespace CA = platform::CoreAudio;

namespace {

constexpr std::size_t maxNameCharacters = 100;
// The quiet limit and a second more, so the check finds the app past it.
constexpr Duration quietCheckDelay = AppTap::quietLimit + std::chrono::seconds(1);

// A name fit to show: without invisible format characters, trimmed, at most 100 characters.
std::optional<std::string> shownName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // Format characters go first, so spaces hidden behind them are trimmed too and the cut doesn't
    // count characters nobody sees.
    auto shown = NameText::trimmedAndCut(NameText::withoutFormatCharacters(*name), maxNameCharacters);
    // A name made only of spaces or invisible characters ends up empty; findApps then shows the
    // bundle id instead.
    if (shown.empty()) return std::nullopt;
    return shown;
}

// The app a process object belongs to: the app with its pid, else the app responsible for it
// (a browser's renderers count as the browser), else the app whose bundle id its own extends.
const platform::RunningApplication* appFor(pid_t pid, const std::optional<std::string>& bundleID,
                                           const std::vector<platform::RunningApplication>& regular, pid_t me) {
    // The pointer points into `regular`, so it holds only while that vector lives unchanged;
    // findApps fills it completely before the first call.
    auto withPid = [&](pid_t p) -> const platform::RunningApplication* {
        for (const auto& app : regular)
            if (app.processIdentifier == p) return &app;
        return nullptr;
    };
    if (auto* app = withPid(pid)) return app;
    // A responsible pid equal to the process's own was already looked up, and this program's own
    // is passed over, so sound it is merely responsible for isn't listed under it.
    if (auto responsible = platform::Responsibility::responsiblePid(pid);
        responsible && *responsible > 0 && *responsible != pid && *responsible != me) {
        if (auto* app = withPid(*responsible)) return app;
    }
    if (bundleID) {
        // The added dot keeps the match at a whole part of the id: com.example.app takes in
        // com.example.app.helper but not com.example.apple. The id is dereferenced unchecked, so
        // `regular` may hold only apps that have one.
        for (const auto& app : regular)
            if (bundleID->starts_with(*app.bundleIdentifier + ".")) return &app;
    }
    return nullptr;
}

Message problem(const char* what) {
    return Message{{"t", "mixer"}, {"apps", Message::array()}, {"problem", what}};
}

}  // namespace

// The constructor is private, which rules out make_shared. A shared owner is needed all the same,
// because the callbacks are built on weak_from_this.
std::shared_ptr<Mixer> Mixer::make(Options options) { return std::shared_ptr<Mixer>(new Mixer(std::move(options))); }

Mixer::Mixer(Options options)
    : queue_(options.queue ? *options.queue : DispatchQueue::main()),
      defaults_(std::move(options.defaults)),
      connectedStreamingApp_(std::move(options.connectedStreamingApp)) {}

// Removing the listeners stops new calls; one that is already queued fails to lock its weak
// pointer and does nothing.
Mixer::~Mixer() {
    quietCheck_.cancel();
    for (auto token : systemListeners_) CA::removePropertyListener(token);
    for (const auto& [process, token] : watchedProcesses_) CA::removePropertyListener(token);
}

bool Mixer::supported() { return platform::ProcessInfo::shared().isOperatingSystemAtLeast(14, 2); }

Mixer::Permission Mixer::permission() {
    // Without the framework there is nobody to ask, and the system doesn't hold taps back.
    auto answer = platform::TCC::accessPreflight(platform::TCC::audioCaptureService);
    // An answer of 0 counts as allowed and 1 as denied; any other value means the user hasn't
    // decided yet.
    if (!answer || *answer == 0) return Permission::allowed;
    return *answer == 1 ? Permission::denied : Permission::notAsked;
}

void Mixer::start(bool dryRun, LogFunction log) {
    dryRun_ = dryRun;
    log_ = std::move(log);
    if (!dryRun_) {
        if (auto data = defaults_.dataForKey(savedKey)) {
            if (auto saved = AppMixer::decode(textOf(*data))) {
                // Default entries are dropped on loading, because a non-empty settings_ is enough
                // to make update read the audio system while no phone watches.
                std::erase_if(*saved, [](const auto& entry) { return entry.second.isDefault(); });
                settings_ = std::move(*saved);
            }
        }
    }
    refresh();
}

void Mixer::refresh() { update(false); }

void Mixer::update(bool evenUnwatched) {
    if (!supported()) return;
    // taps_ is part of the test so that the refresh after the last setting was erased still runs
    // through and drops its tap. Only the refresh after that one stops here.
    if (!evenUnwatched && !watching_ && settings_.empty() && taps_.empty()) {
        apps_.clear();
        return;
    }
    const auto found = findApps();
    std::vector<AppMixer::Running> running;
    running.reserve(found.size());
    for (const auto& [id, app] : found) running.push_back({id, app.name, app.playing});
    // Byte order of UTF-8 is the order of the code points.
    std::stable_sort(running.begin(), running.end(),
                     [](const AppMixer::Running& a, const AppMixer::Running& b) { return a.name < b.name; });
    apps_ = roster_.list(running, settings_);
    // listen has to come after applyTaps, as it takes the processes to watch from the taps that
    // are left.
    applyTaps(found);
    listen();
}

std::map<std::string, Mixer::Found> Mixer::findApps() const {
    const pid_t me = ::getpid();
    // Only regular apps with a bundle id are kept; appFor and the map's key below rely on the id
    // being there.
    std::vector<platform::RunningApplication> regular;
    for (auto& app : platform::Workspace::shared().runningApplications())
        if (app.activationPolicy == platform::ActivationPolicy::regular && app.bundleIdentifier)
            regular.push_back(std::move(app));

    std::map<std::string, Found> found;
    // A list that can't be read counts as empty. applyTaps then finds no app for its taps and
    // drops them.
    const auto objects = CA::objectListProperty(CA::systemObject, {CA::Property::processObjects});
    for (CA::ObjectID object : objects.value_or(std::vector<CA::ObjectID>{})) {
        auto rawPid = CA::uint32Property(object, {CA::Property::processPID});
        if (!rawPid) continue;
        // The property arrives unsigned, and the cast through int32 gives the sign back:
        // 0xFFFFFFFF becomes -1, which the next line skips.
        const auto pid = static_cast<pid_t>(static_cast<std::int32_t>(*rawPid));
        if (pid <= 0 || pid == me) continue;
        auto bundleID = CA::stringProperty(object, {CA::Property::processBundleID});
        if (bundleID && bundleID->empty()) bundleID.reset();
        const auto* app = appFor(pid, bundleID, regular, me);
        if (!app) continue;
        const std::string& id = *app->bundleIdentifier;
        // Processes of one app share an entry: a browser with three renderers becomes one id with
        // three objects, named once and playing as soon as one of them plays.
        auto [entry, added] = found.try_emplace(id);
        if (added) entry->second.name = shownName(app->localizedName).value_or(id);
        entry->second.processes.push_back(object);
        if (auto running = CA::uint32Property(object, {CA::Property::processIsRunningOutput}); running && *running != 0)
            entry->second.playing = true;
    }
    // applyTaps compares this list with the tap's own by ==. Unsorted, the same processes in
    // another order would look like a change and rebuild the tap.
    for (auto& [id, app] : found) std::sort(app.processes.begin(), app.processes.end());
    return found;
}

// Works in two passes: the first drops or updates the taps there are, the second makes the missing
// ones. In dry run, without permission or without a usable output device, outputUID stays empty,
// so the first pass drops every tap and the second is skipped.
void Mixer::applyTaps(const std::map<std::string, Found>& found) {
    std::optional<std::string> outputUID;
    if (!dryRun_ && permission() == Permission::allowed) {
        auto device = CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice});
        if (device && *device != CA::noObject) {
            auto uid = CA::stringProperty(*device, {CA::Property::uid});
            if (uid && !uid->empty()) outputUID = std::move(*uid);
        }
    }

    for (auto it = taps_.begin(); it != taps_.end();) {
        AppTap& tap = *it->second;
        auto app = found.find(tap.appID());
        auto setting = settings_.find(tap.appID());
        // A changed process list isn't patched into the tap. The tap is erased here, and the
        // second pass makes a new one for the same app right away.
        const bool stays = outputUID && app != found.end() && setting != settings_.end() &&
                           !setting->second.isDefault() && app->second.processes == tap.processes();
        if (!stays) {
            it = taps_.erase(it);
            continue;
        }
        // A tap whose device could not be made on the last try gets another one here, or its
        // app would stay silenced with nothing playing it.
        if (tap.outputUID() != *outputUID || !tap.hasDevice()) tap.moveTo(*outputUID);
        tap.apply(setting->second, app->second.playing);
        ++it;
    }

    if (outputUID) {
        for (const auto& [id, setting] : settings_) {
            auto app = found.find(id);
            if (setting.isDefault() || taps_.contains(id) || app == found.end()) continue;
            // A failure leaves no entry in taps_, so the other apps still get their taps and a
            // later refresh tries this one again.
            try {
                auto tap = std::make_unique<AppTap>(id, app->second.processes, *outputUID, log_, queue_.clock());
                tap->apply(setting, app->second.playing);
                taps_.emplace(id, std::move(tap));
            } catch (const RunFailure& failure) {
                log_("couldn't set " + app->second.name + "'s volume: " + AppTap::describe(failure));
            }
        }
    }

    scheduleQuietCheck();
}

void Mixer::scheduleQuietCheck() {
    // The pending check is replaced, so at most one is out and its delay counts from the latest
    // refresh.
    quietCheck_.cancel();
    quietCheck_ = TimerHandle();
    // A device that runs on for an app that fell silent must be stopped once the quiet limit
    // passes, even if nothing else refreshes by then. That holds as well for an app that fell
    // silent within a second of the last refresh that heard it.
    const bool due = std::any_of(taps_.begin(), taps_.end(), [](const auto& entry) {
        const AppTap& tap = *entry.second;
        return tap.running() && (!tap.playing() || tap.quietFor(std::chrono::seconds(1)));
    });
    if (!due) return;
    std::weak_ptr<Mixer> weak = weak_from_this();
    quietCheck_ = queue_.asyncAfter(quietCheckDelay, [weak] {
        if (auto mixer = weak.lock()) mixer->refresh();
    });
}

void Mixer::listen() {
    std::weak_ptr<Mixer> weak = weak_from_this();
    auto refresher = [weak] {
        if (auto mixer = weak.lock()) mixer->refresh();
    };
    // These two are added once and stay until the mixer is destroyed. While nothing is watched,
    // set or tapped they cost little, since refresh returns early.
    if (systemListeners_.empty()) {
        for (auto selector : {CA::Property::processObjects, CA::Property::defaultOutputDevice})
            systemListeners_.push_back(CA::addPropertyListener(CA::systemObject, {selector}, queue_, refresher));
    }

    // Starting and stopping sound in a tapped app starts and stops its device.
    std::set<CA::ObjectID> wanted;
    for (const auto& [id, tap] : taps_) wanted.insert(tap->processes().begin(), tap->processes().end());
    // Watches no longer wanted go first, then missing ones are added; a process that stays wanted
    // keeps its listener from one refresh to the next.
    for (auto it = watchedProcesses_.begin(); it != watchedProcesses_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        CA::removePropertyListener(it->second);
        it = watchedProcesses_.erase(it);
    }
    for (CA::ObjectID process : wanted) {
        // A second listener for the same process would overwrite the first token, and the first
        // could then no longer be removed.
        if (watchedProcesses_.contains(process)) continue;
        watchedProcesses_[process] =
            CA::addPropertyListener(process, {CA::Property::processIsRunningOutput}, queue_, refresher);
    }
}

// Every refusal is thrown before settings_ is touched, so a refused request leaves the settings as
// they were.
void Mixer::set(const std::string& text, std::optional<std::int64_t> level, std::optional<bool> muted) {
    if (!supported())
        throw RunFailure("not_supported", std::nullopt, "Setting each app's volume needs macOS 14.2 or later.");
    // An app that plays right now can be set although no phone watches the list and nothing is
    // set yet, when the ordinary refresh would not even look.
    update(true);
    auto app = AppMixer::find(text, apps_);
    if (!app) throw RunFailure("not_found", std::nullopt, "\u201c" + text + "\u201d isn't making sound.");
    if (!dryRun_ && permission() == Permission::denied)
        throw RunFailure("needs_permission", "system_audio",
                         "Allow Corvane Remote in System Settings \u203a Privacy & Security \u203a Screen & System "
                         "Audio Recording, under System Audio Recording Only.");

    AppMixer::Setting current;
    if (auto it = settings_.find(app->id); it != settings_.end()) current = it->second;
    AppMixer::Setting next;
    next.level = level ? std::clamp<std::int64_t>(*level, 0, AppMixer::maxLevel) : current.level;
    // With 40% and muted stored, a level of 250 alone gives 200% unmuted, and a mute flag of false
    // alone gives 40% unmuted. When both are given, the flag decides and the level doesn't unmute.
    next.muted = muted ? *muted : (level ? false : current.muted);
    // Erasing instead of storing a default keeps settings_ free of defaults, and the refresh at
    // the end then drops the app's tap.
    if (next.isDefault())
        settings_.erase(app->id);
    else
        settings_[app->id] = next;
    save();

    const std::string what = next.muted ? "muted" : std::to_string(next.level) + "%";
    log_(dryRun_ ? "would set " + app->name + " to " + what : app->name + ": " + what);

    // The setting is already stored, so once the user allows it, the refresh in permissionAnswered
    // makes the tap without a second request from the phone.
    if (!dryRun_ && permission() == Permission::notAsked && !waitingForPermission_) askPermission();
    refresh();
}

void Mixer::askPermission() {
    // Set before the request goes out, so further calls of set don't ask again while the question
    // is open.
    waitingForPermission_ = true;
    std::weak_ptr<Mixer> weak = weak_from_this();
    DispatchQueue* queue = &queue_;
    auto answered = [weak, queue](bool granted) {
        queue->async([weak, granted] {
            if (auto mixer = weak.lock()) mixer->permissionAnswered(granted);
        });
    };
    // A system that can't ask has nothing to refuse with.
    if (!platform::TCC::accessRequest(platform::TCC::audioCaptureService, answered)) answered(true);
}

// `granted` is only logged. Whether taps are made depends on permission(), which the refresh reads
// anew.
void Mixer::permissionAnswered(bool granted) {
    waitingForPermission_ = false;
    log_(std::string("permission to set each app's volume: ") + (granted ? "allowed" : "not allowed"));
    refresh();
}

Message Mixer::message() {
    if (!supported()) return problem("system_too_old");
    refresh();
    // Checked after the refresh, so taps left from before the permission was withdrawn are already
    // gone when the problem is reported.
    if (!dryRun_ && permission() == Permission::denied) return problem("needs_permission");
    Message apps = Message::array();
    for (const auto& app : apps_) apps.push_back(app.json());
    Message message{{"t", "mixer"}, {"max", AppMixer::maxLevel}, {"apps", std::move(apps)}};
    if (connectedStreamingApp_) {
        if (auto streaming = connectedStreamingApp_()) message["stream_app"] = *streaming;
    }
    return message;
}

std::string Mixer::changeKey(const Message& message) {
    try {
        // dump throws on text that isn't valid UTF-8; the caller then gets an empty key instead of
        // an exception.
        return message.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

void Mixer::save() {
    if (dryRun_) return;
    try {
        defaults_.setData(bytesOf(AppMixer::encode(settings_)), savedKey);
    } catch (const nlohmann::json::exception&) {
        // Settings that can't be written stay in effect for this launch.
    }
}

}  // namespace corvane
