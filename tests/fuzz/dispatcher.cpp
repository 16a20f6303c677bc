// The request dispatcher and the areas behind it, fed whatever a paired phone may send once its
// session is open: the whole program's server with every area installed, in dry run against the
// simulated Mac, reached over a scripted link through a real Noise handshake and hello. Each input
// is one session: its lines are the messages, each sealed and framed as the phone would; the
// session ends with the input, after the main queue and the server queue have done what the
// messages asked. Whatever comes, the program neither crashes nor trips a sanitizer.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Security/Keychain.h"
#include "tests/fuzz/FuzzKeys.h"
#include "tests/support/ScriptedLink.h"

using namespace corvane;

namespace {

constexpr std::size_t maxMessagesPerInput = 64;

// Answers every approval with "Don't Allow" and shows nothing.
class DecliningUI final : public ServerUI {
public:
    void warn(const std::string&, const std::string&) override {}
    void askApproval(ApprovalID, const std::string&, const std::string&, const std::string&, double,
                     std::function<void(bool)> done) override {
        done(false);
    }
    void dismissApproval(ApprovalID) override {}
    void needsPermission() override {}
    void connectionsChanged(std::vector<std::string>) override {}
    void pairingEnded() override {}
};

// The program as the delegate builds it, in a folder of its own that HOME points at, made once
// and kept for the whole run.
struct FuzzedMac {
    std::string folder;
    ManualClock clock;
    std::unique_ptr<platform::FileKeychain> keychain;
    std::unique_ptr<Store> store;
    std::unique_ptr<Input> input;
    std::unique_ptr<Actions> actions;
    std::shared_ptr<DecliningUI> ui = std::make_shared<DecliningUI>();
    std::shared_ptr<Server> server;
    InstalledAreas areas;
    Bytes macKey;

    FuzzedMac() {
        char pattern[] = "/tmp/corvane-fuzz-dispatcher-XXXXXX";
        folder = ::mkdtemp(pattern);
        ::setenv("HOME", folder.c_str(), 1);
        DispatchQueue::setMainClock(clock);
        // The main queue runs the engine's steps and the user interface's blocks.
        std::thread([] { DispatchQueue::main().run(); }).detach();
        keychain = std::make_unique<platform::FileKeychain>(folder + "/keychain");
        store = std::make_unique<Store>(folder + "/data", "Corvane Remote fuzz", LogFunction{}, *keychain, clock);
        const Bytes phoneKey = fuzz::phoneStatic().publicKey();
        store->addPhone({deviceID(phoneKey), phoneKey, "Fuzzed phone", std::nullopt,
                         platform::Date::fromWallTime(clock.wallNow()), std::nullopt});
        store->flush();
        macKey = store->identityPublicKey();
        Config cfg;
        cfg.dryRun = true;
        cfg.port = 0;
        input = std::make_unique<Input>(true, LogFunction{}, clock);
        Actions::Services services;
        services.clock = &clock;
        services.appFolders = {{folder + "/Applications", 3}};
        actions = std::make_unique<Actions>(Catalogue::load(), *input, *store, true, LogFunction{},
                                            [](Duration) {}, std::move(services));
        server = Server::create(cfg, *store, *input, LogFunction{}, Server::Options{&clock, true});
        DispatchQueue::main().sync([&] {
            areas = installAreas(*server, *input, *actions);
            server->ui = ui;
            server->start();
        });
        settle();
    }

    // Everything the queues were asked to do so far is done: the engine's steps on the main
    // queue, then what they handed back to the server queue.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            DispatchQueue::main().sync([] {});
            server->queue().sync([] {});
        }
    }
};

FuzzedMac& mac() {
    static FuzzedMac* m = new FuzzedMac();  // kept for the whole run, like the program's
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedMac& m = mac();
    test::ScriptedPhone phone(m.macKey, fuzz::phoneStatic());
    auto link = std::make_shared<test::ScriptedLink>();
    std::shared_ptr<Conn> conn;
    const bool open = m.server->queue().sync([&] {
        conn = m.server->admit(link, std::nullopt);
        link->deliver(phone.hello1());
        if (link->written.empty() || !phone.finish(link->written.back())) return false;
        link->deliver(phone.seal({{"t", "hello"}, {"versions", Message::array({1})}, {"mode", "connect"}}));
        return conn->state == Conn::State::active;
    });
    if (!open) std::abort();  // a paired phone's session must open

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t sent = 0;
    for (std::size_t at = 0; at <= text.size() && sent < maxMessagesPerInput;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        Message msg;
        try {
            msg = Messages::decode(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        } catch (const std::exception&) {
            continue;  // the decoder has a target of its own; this one is about what follows it
        }
        ++sent;
        const Bytes frame = phone.seal(msg);
        m.server->queue().sync([&] { link->deliver(frame); });
        m.settle();
    }
    m.server->queue().sync([&] { conn->close("the link ended"); });
    m.settle();
    return 0;
}
