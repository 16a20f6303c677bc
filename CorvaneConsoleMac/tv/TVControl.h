#pragma once
// TV control as the server holds it: one area, built with the server, whose state lives on the
// server queue. It loads the TV catalogue, tells which brands this Mac can add, lists the saved
// TVs, adds a TV once the user allowed this Mac on it, removes TVs, keeps one driver per saved
// TV, writes back what a driver learns, keeps the Mac awake while a TV timer waits, and serves
// the phones' "tv.find", "tv.add" and "tv.remove".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/LogFold.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/tv/TVRequests.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/tv/TVCatalogue.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class LGTV;
struct TVSaved;
struct TVEnvironment;

class TVControl final : public Area, public TVRequests {
public:
    // How adding a TV failed, as a phone sees it.
    struct Failure {
        std::string code;
        std::optional<std::string> detail;
        std::optional<std::string> msg;
        bool operator==(const Failure&) const = default;
    };

    // Without a readable catalogue TV control is off, and says so in the log. `catalogueFile`
    // replaces the shipped catalogue; `allowLoopback` lets tests reach a TV on 127.0.0.0/8.
    TVControl(ServerServices& server, std::optional<std::filesystem::path> catalogueFile = std::nullopt,
              bool allowLoopback = false);
    ~TVControl() override;

    const std::optional<TVCatalogue>& catalogue() const { return catalogue_; }
    // ["lg"] when the catalogue can reach LG TVs, else empty. Any thread.
    std::vector<std::string> brands() const;
    // One {"cert","brand","name"} per saved TV, in the store's order.
    Message list() const;
    // The driver of a saved TV, made on first use; nothing without a catalogue or such a TV.
    std::shared_ptr<LGTV> driver(const std::string& cert);
    void stayAwake(bool on);
    // Adds or re-adds a TV; `done` runs once on the server queue, with nothing on success.
    void add(const std::string& brand, const std::string& address, const std::string& cert,
             const std::optional<std::string>& name, std::function<void(std::optional<Failure>)> done);
    bool remove(const std::string& cert);
    static Failure failure(std::exception_ptr error);

    // The TV queue every link and session runs on.
    DispatchQueue& links() { return *links_; }
    // Whether an address is one TVs may be reached at.
    bool isHome(const std::string& address) const;
    // The environment drivers get; tests may replace it before the first driver is made.
    void setEnvironment(std::function<TVEnvironment(DispatchQueue&)> make);

    // How button timers learn that a TV went: they drop its timers (telling their phones) and say
    // how many; then the Mac may sleep again unless another TV timer waits.
    void onTVRemoved(std::function<std::size_t(const std::string& cert)> dropTimers, std::function<void()> refreshAwake) {
        dropTimers_ = std::move(dropTimers);
        refreshAwake_ = std::move(refreshAwake);
    }
    // Whether tests may reach TVs on 127.0.0.0/8.
    void allowLoopback(bool allow) { allowLoopback_ = allow; }

    // The steps of a due button timer with TV steps, as one task on the TV queue: TV steps through
    // the driver (nothing when none is left), wait steps on the clock, every other step through
    // `macStep` (which calls `done` once, from any thread). Failures end the run and are logged;
    // `failed` hears of those that are not the TV's. The driver is closed at the end.
    struct TimerRun {
        std::shared_ptr<LGTV> driver;
        std::vector<Message> steps;
        std::int64_t delayMs = 0;
        std::function<void(const Message& step, std::function<void(std::exception_ptr)> done)> macStep;
        std::function<void(std::exception_ptr)> failed;
    };
    void runTimer(TimerRun run);

    // ---- phones ------------------------------------------------------------------------------
    void find(Conn& conn, const Message& msg) override;
    void add(Conn& conn, const Message& msg) override;
    void removeTV(const std::string& cert) override;
    // The status menu's removal; any thread.
    void removeTVFromMenu(const std::string& cert);

    void addToWelcome(Message& welcome) override;
    void addToStartingState(const PairedPhone& phone, Message& state) override;
    void connectionClosed(Conn& conn) override;
    void stop() override;

    // "tv.find", "tv.add" and "tv.remove".
    void declare(MessageRoutes& routes) override;

private:
    void keep(const std::string& cert, const TVSaved& learned);
    TVEnvironment environment();

    ServerServices& server_;
    std::optional<TVCatalogue> catalogue_;
    bool allowLoopback_;
    bool dryRun_;
    std::unique_ptr<DispatchQueue> links_;
    // What a TV can make the program say again and again, folded once a minute per TV; TV queue.
    static constexpr std::size_t maxRepeatingTVs = 16;
    std::shared_ptr<LogFold> repeatedLines_;
    std::optional<std::string> adding_;
    std::map<std::string, std::shared_ptr<LGTV>> drivers_;
    std::uint32_t awake_ = 0;
    bool stayingAwake_ = false;
    std::set<const Conn*> finding_;
    std::function<std::size_t(const std::string&)> dropTimers_;
    std::function<void()> refreshAwake_;
    std::shared_ptr<void> timerUses_;  // which drivers timer runs use now, on the TV queue
    std::function<TVEnvironment(DispatchQueue&)> makeEnvironment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane
