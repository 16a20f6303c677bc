/*
 * Adapts the phone server to the interface that the menu and the pairing window call. Most calls
 * pass straight through to the server, while text, files and TVs go to the installed areas. The
 * two nickname setters do their work here, as blocks on the server's queue, because they change
 * the store and live sessions that belong to that queue.
 */
#pragma once
#include <memory>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/app/ServerControls.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/requests/FileTransfers.h"
#include "CorvaneConsoleMac/requests/TextOffers.h"
#include "CorvaneConsoleMac/tv/TVControl.h"

namespace corvane {

// The phone server as the menu drives it.
class ServerMenuControls final : public ServerControls {
public:
    ServerMenuControls(std::shared_ptr<Server> server, InstalledAreas areas)
        : server_(std::move(server)), areas_(std::move(areas)) {}

    void setPaused(bool paused) override { server_->setPaused(paused); }
    void removePhone(const std::string& pid) override { server_->removePhone(pid); }
    void setPhoneNickname(const std::string& pid, std::optional<std::string> nickname) override {
        // The block holds the server itself, not this adapter, so it still runs correctly if the
        // adapter is destroyed first. Without a nickname the same path clears the old one.
        server_->queue().async([server = server_, pid, nickname = std::move(nickname)] {
            server->store().setPhoneNickname(pid, nickname);
            // A session keeps the phone as it was when it began: its sessions take the new name now,
            // so the menu, the tooltip, the panels and the log name it at once, not at its next
            // connection.
            for (const auto& conn : server->sessions(pid))
                if (conn->phone) conn->phone->nickname = nickname;
            // Comes after the sessions have the new name, so that whatever it refreshes reads the
            // new one.
            server->connectionsChanged();
        });
    }
    void setComputerNickname(std::optional<std::string> nickname) override {
        server_->queue().async([server = server_, nickname = std::move(nickname)] {
            server->store().change([&](StoreFile& data) { data.nickname = nickname; });
        });
    }
    OpenedPairing openPairing() override {
        auto [link, code] = server_->openPairing();
        return {std::move(link), std::move(code)};
    }
    void closePairingFromUI() override { server_->closePairingFromUI(); }
    void sendText(std::string text, bool truncated, const std::string& pid) override {
        areas_.textOffers->sendText(std::move(text), truncated, pid);
    }
    void offer(std::vector<std::string> paths, const std::string& pid) override {
        areas_.files->offer(std::move(paths), pid);
    }
    std::vector<ActivePhone> activePhones() override {
        std::vector<ActivePhone> phones;
        for (auto& [pid, name] : server_->activePhones()) phones.push_back({pid, name});
        return phones;
    }
    std::string computerName() override { return server_->computerName(); }
    // Without a TV area the list is empty, and the status menu then leaves out its TVs entry
    // altogether.
    std::vector<std::string> tvBrands() override { return areas_.tvs ? areas_.tvs->brands() : std::vector<std::string>{}; }
    void removeTV(const std::string& cert) override {
        if (areas_.tvs) areas_.tvs->removeTVFromMenu(cert);
    }

private:
    std::shared_ptr<Server> server_;
    // Only `tvs` may be null here; `textOffers` and `files` are used without a check and must be
    // set.
    InstalledAreas areas_;
};

}  // namespace corvane
