#pragma once
// The program's phone server in a benchmark's process, with the feature areas it installs: its
// store and keychain in a temporary folder, a thread running the main queue as the application
// does, loopback phones let in, the Mac unlocked, and the phones given to it already paired.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane::bench {

struct ServerRig {
    test::TempFolder dir;
    test::MainQueueThread mainQueue;
    std::unique_ptr<platform::FileKeychain> keychain;
    std::unique_ptr<Store> store;
    Input input{false, {}};
    Actions actions;
    std::shared_ptr<Server> server;

    explicit ServerRig(const std::vector<test::PhoneIdentity>& phones) {
        keychain = std::make_unique<platform::FileKeychain>(dir / "keychain");
        store = std::make_unique<Store>(dir / "data", "Corvane bench identity", LogFunction{}, *keychain);
        for (const auto& p : phones)
            store->addPhone({p.pid(), p.publicKey, "Bench phone", std::nullopt, Date{}, std::nullopt});
        Config cfg;
        cfg.port = 0;
        Server::Options options;
        options.allowLoopback = true;
        server = Server::create(cfg, *store, [](const std::string&) {}, options);
        installAreas(*server, input, actions);
        server->start();
        for (int i = 0; i < 500 && port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (port() == 0) throw std::runtime_error("the server did not listen");
        server->queue().sync([&] { server->setLocked(false); });
    }
    std::uint16_t port() { return server->queue().sync([&] { return server->listeningPort(); }); }
};

}  // namespace corvane::bench
