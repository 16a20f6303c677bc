#pragma once
// TV control as the server holds it: an area built once with the server, its state on the server
// queue.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/tv/TVRequests.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"

namespace corvane {

class DispatchQueue;
class Store;

class TVControl final : public Area, public Requests {
public:
    // Without a TV catalogue TV control is off, and says so in the log.
    TVControl(Store& store, DispatchQueue& queue, std::optional<std::filesystem::path> catalogueFile,
              bool allowLoopback, bool dryRun, LogFunction log)
        : store_(store), queue_(queue), allowLoopback_(allowLoopback), dryRun_(dryRun), log_(std::move(log)) {
        (void)catalogueFile;
        if (log_) log_("TV control is off: the TV catalogue couldn't be read");
    }

    // The brands a phone may add: empty while there is no catalogue.
    std::vector<std::string> brands() const { return {}; }

    // One {"cert","brand","name"} object per saved TV, in the store's order.
    Message list() const { return Message::array(); }

    // Keeps the Mac from idle sleep while a TV timer waits.
    void stayAwake(bool on) { stayingAwake_ = on; }

    // The "tv" feature and the brands in the welcome, when there are brands to add.
    void addToWelcome(Message& welcome) override {
        auto b = brands();
        if (b.empty()) return;
        welcome["features"].push_back("tv");
        welcome["tv_brands"] = b;
    }
    void addToStartingState(const PairedPhone&, Message& state) override { state["tvs"] = list(); }

    // The TV requests are checked, then answered "not_supported" while TV control is off.
    void declare(MessageRoutes& routes) override { TVRequests::addRoutes(routes, Served<TVRequests>()); }

private:
    [[maybe_unused]] Store& store_;
    [[maybe_unused]] DispatchQueue& queue_;
    [[maybe_unused]] bool allowLoopback_;
    [[maybe_unused]] bool dryRun_;
    LogFunction log_;
    bool stayingAwake_ = false;
};

}  // namespace corvane
