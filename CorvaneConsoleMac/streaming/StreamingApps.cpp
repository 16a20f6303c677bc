/*
 * Tells which streaming app runs by looking through the process folder once a second for the
 * user's own OBS, and by listening for app activations. The timer's scans update obs_ on a private
 * queue; running() reads it under the mutex, and tell() brings changes to the single observer on
 * the main queue. systemStreamingApps() has to call begin() after construction, since the
 * callbacks need a weak pointer to the finished object.
 */
#include "CorvaneConsoleMac/streaming/StreamingApps.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "Platform/AppKit/Workspace.h"

namespace corvane {

namespace {

const char* const obsBundle = "com.obsproject.obs-studio";
const char* const streamlabsBundle = "com.streamlabs.slobs";

std::optional<std::string> appOfBundle(const std::optional<std::string>& bundle) {
    if (bundle == obsBundle) return "obs";
    if (bundle == streamlabsBundle) return "streamlabs";
    return std::nullopt;
}

// Gives an empty text when the file can't be opened, as when a process ends during the scan; such
// an entry then fails the name test and is skipped.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class ProcStreamingApps final : public StreamingApps, public std::enable_shared_from_this<ProcStreamingApps> {
public:
    ProcStreamingApps(Clock& clock, std::string procRoot)
        : clock_(clock), procRoot_(std::move(procRoot)), queue_("app.corvaneconsole.apps", clock) {
        // A first scan right away lets running() answer before the timer's first tick. An OBS
        // found here is not reported as a launch.
        obs_ = scan();
    }

    void begin() {
        std::weak_ptr<ProcStreamingApps> weak = weak_from_this();
        timer_ = RepeatingTimer(queue_, clock_, std::chrono::seconds(1), [weak] {
            if (auto self = weak.lock()) self->rescan();
        });
        activation_ = platform::Workspace::shared().observeDidActivateApplication(
            [weak](const std::optional<platform::RunningApplication>& app) {
                auto self = weak.lock();
                if (!self || !app) return;
                // An activation is reported with false, as it is no launch: the observer may act
                // on it without waiting for the app to come up.
                if (auto name = appOfBundle(app->bundleIdentifier)) self->tell(*name, false);
            });
    }

    ~ProcStreamingApps() override { stop(); }

    // Only OBS is looked for among the processes, so "streamlabs" is never reported as running
    // here.
    std::optional<StreamingAppRun> running(const std::string& app) override {
        if (app != "obs") return std::nullopt;
        std::lock_guard lock(mutex_);
        return obs_;
    }

    std::optional<std::string> frontmost() override {
        auto front = platform::Workspace::shared().frontmostApplication();
        return front ? appOfBundle(front->bundleIdentifier) : std::nullopt;
    }

    // No window list of another process can be asked for here; an app counts as showing one.
    bool hasWindow(const std::string&) override { return true; }

    // There is one observer; a second call replaces the first.
    void observe(std::function<void(const std::string&, bool)> changed) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }

    // May be called more than once, and the destructor calls it again. Clearing changed_ also
    // silences a tell() that is still waiting on the main queue.
    void stop() override {
        timer_.cancel();
        if (activation_) platform::Workspace::shared().removeObserver(*activation_);
        activation_.reset();
        std::lock_guard lock(mutex_);
        changed_ = nullptr;
    }

private:
    // The oldest process named "obs" of this user, with its launch time: another user's OBS
    // serves that user's session, not the phones paired here.
    std::optional<StreamingAppRun> scan() const {
        DIR* dir = ::opendir(procRoot_.c_str());
        if (!dir) return std::nullopt;
        std::optional<StreamingAppRun> found;
        std::optional<unsigned long long> oldest;
        while (dirent* entry = ::readdir(dir)) {
            const std::string pid = entry->d_name;
            // Process folders are named by number alone, so entries such as "." and "self" are
            // passed over.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string base = procRoot_ + "/" + pid;
            if (firstLine(base + "/comm") != "obs") continue;
            struct stat owner {};
            if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
            auto started = startTicks(base + "/stat");
            // With start ticks 500, 900 and 300 in this order, 900 is skipped and 300 replaces
            // 500.
            if (found && started && oldest && *started >= *oldest) continue;
            StreamingAppRun run;
            if (started) run.launched = launchTime(*started);
            found = run;
            oldest = started;
        }
        ::closedir(dir);
        return found;
    }

    // Field 22 of /proc/<pid>/stat, after the command name in parentheses.
    static std::optional<unsigned long long> startTicks(const std::string& statPath) {
        std::string stat = firstLine(statPath);
        // The command name may itself hold spaces or parentheses, so the last ")" is the one that
        // ends it.
        auto close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(stat.substr(close + 1));
        std::string field;
        // The first word after the parenthesis is field 3, so the loop reads twenty words and
        // leaves field 22 in `field`.
        for (int i = 3; i <= 22; ++i) {
            if (!(rest >> field)) return std::nullopt;
        }
        try {
            return std::stoull(field);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The start is counted in clock ticks since boot, and btime is the boot time in seconds. With
    // btime 1700000000, 12345 ticks and 100 ticks a second, the launch is at 1700000123.45.
    StreamTime launchTime(unsigned long long ticks) const {
        std::ifstream in(procRoot_ + "/stat");
        std::string key;
        long long boot = 0;
        while (in >> key) {
            if (key == "btime") {
                in >> boot;
                break;
            }
        }
        const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
        return StreamTime(std::chrono::seconds(boot)) +
               std::chrono::duration_cast<StreamTime::duration>(std::chrono::duration<double>(double(ticks) / hz));
    }

    void rescan() {
        auto now = scan();
        bool was, is = now.has_value();
        {
            std::lock_guard lock(mutex_);
            was = obs_.has_value();
            // Another process took the name's place: a quit and a launch in one look.
            if (was && is && obs_->launched != now->launched) was = false;
            obs_ = now;
        }
        // obs_ is already up to date and the lock released, so an observer that asks running()
        // gets the new answer.
        if (was != is) tell("obs", is);
    }

    void tell(const std::string& app, bool launched) {
        std::weak_ptr<ProcStreamingApps> weak = weak_from_this();
        DispatchQueue::main().async([weak, app, launched] {
            auto self = weak.lock();
            if (!self) return;
            std::function<void(const std::string&, bool)> changed;
            {
                std::lock_guard lock(self->mutex_);
                // The function is copied under the lock but called outside it: observers call
                // running(), which takes the same mutex and would otherwise deadlock.
                changed = self->changed_;
            }
            if (changed) changed(app, launched);
        });
    }

    Clock& clock_;
    const std::string procRoot_;
    DispatchQueue queue_;
    RepeatingTimer timer_;
    std::optional<platform::Workspace::Observer> activation_;
    // Guards obs_ and changed_, which the scan queue and the main queue share.
    std::mutex mutex_;
    std::optional<StreamingAppRun> obs_;
    std::function<void(const std::string&, bool)> changed_;
};

}  // namespace

std::shared_ptr<StreamingApps> systemStreamingApps(Clock& clock, std::string procRoot) {
    auto apps = std::make_shared<ProcStreamingApps>(clock, std::move(procRoot));
    apps->begin();
    return apps;
}

}  // namespace corvane
