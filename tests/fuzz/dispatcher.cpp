// The request dispatcher fed the messages of a paired phone's session: the program's server with
// every area it installs, in dry run, on the simulated Mac, with its time on a manual clock.
//
// Once, at start: the process moves into a network namespace of its own (nothing it does can
// reach a network but its own loopback), its home and temporary folders move to a fresh folder,
// and a phone pairs by code over an in-process link, as a phone over TCP would: key request,
// Noise IK, the pairing hello, the reveal and the user's Allow.
//
// Each input is a stretch of that phone's session (a Noise handshake and "hello" open it, and a
// new one opens after an input that ended it): one message per line of the input (a line the
// message reader refuses is left out, as the connection drops it), each encrypted and framed as
// the phone sends it, then a "ping" whose "pong" says the server queue has dispatched everything
// before it. The work the handlers left on the main queue and the store's writes are waited for,
// the clock moves on by one housekeeping tick, and the files finished uploads left are removed.
// The session lives on from one input to the next, as a phone's does between its messages: a
// fresh session for every input would cost more than the input itself.
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Catalogue.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneConsoleMac/facilities/SoundFacilities.h"
#include "CorvaneConsoleMac/link/Link.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/tv/TVKeys.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/Keychain.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;

namespace {

using test::Millis;

// Every wait here has this bound in real time; a server that keeps a phone waiting longer has hung.
constexpr Millis patience{8000};

// The id of the closing "ping"; a phone's own pings may use it too, which only makes the wait end
// at the phone's, before the drain that follows.
constexpr std::int64_t barrierID = 7'340'033;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "dispatcher fuzz target: %s\n", why.c_str());
    std::abort();
}

// A link the phone's bytes are handed to on the server queue; what the server writes is kept
// for the phone's side to take.
class InProcessLink final : public Link {
public:
    const std::string& transport() const override { return transport_; }
    void start(std::function<void(Bytes)> onData, std::function<void()> onClose) override {
        onData_ = std::move(onData);
        onClose_ = std::move(onClose);
    }
    void write(Bytes bytes) override {
        std::lock_guard lock(mutex_);
        written_.insert(written_.end(), bytes.begin(), bytes.end());
    }
    std::size_t queued() const override { return 0; }
    void close() override {
        std::lock_guard lock(mutex_);
        closedByMac_ = true;
    }

    // Server queue.
    void deliver(Bytes bytes) {
        if (!ended_ && onData_) onData_(std::move(bytes));
    }
    void end() {
        if (ended_) return;
        ended_ = true;
        if (onClose_) onClose_();
    }

    // Any thread: what has been written since the last call, and whether the Mac has closed.
    std::pair<Bytes, bool> take() {
        std::lock_guard lock(mutex_);
        Bytes out;
        out.swap(written_);
        return {std::move(out), closedByMac_};
    }

private:
    const std::string transport_ = "tcp";
    std::function<void(Bytes)> onData_;
    std::function<void()> onClose_;
    bool ended_ = false;  // server queue
    std::mutex mutex_;
    Bytes written_;
    bool closedByMac_ = false;
};

// The phone's end of a new in-process link, admitted as the Bluetooth intake admits a link.
class InProcessTransport final : public test::PhoneTransport {
public:
    explicit InProcessTransport(Server& server) : server_(server) {}
    ~InProcessTransport() override { close(); }

    std::string name() const override { return "tcp"; }
    void open() override {
        if (link_) return;
        link_ = std::make_shared<InProcessLink>();
        server_.queue().sync([this] { server_.admit(link_, std::nullopt); });
    }
    bool isOpen() const override { return link_ && !closed_ && !macClosed_; }
    void send(const Bytes& bytes) override {
        if (!isOpen()) return;
        server_.queue().sync([&] { link_->deliver(bytes); });
    }
    std::optional<Bytes> receive(Millis wait) override {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto [bytes, closed] = link_->take();
            if (!bytes.empty()) return bytes;
            if (closed) {
                macClosed_ = true;
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) return Bytes{};
            // Frames may wait for the store's write; that takes a moment on its own queue.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    void close() override {
        if (!link_ || closed_) return;
        closed_ = true;
        server_.queue().sync([link = link_] { link->end(); });
    }

private:
    Server& server_;
    std::shared_ptr<InProcessLink> link_;
    bool closed_ = false;
    bool macClosed_ = false;
};

// The user: allows the one pairing the target starts and turns down everything else a phone asks
// for (approving a command would let a later input run it in a shell).
class FuzzUser final : public ServerUI {
public:
    std::atomic<bool> allowing{false};

    void warn(const std::string&, const std::string&) override {}
    void askApproval(ApprovalID, const std::string&, const std::string&, const std::string&, double,
                     std::function<void(bool)> done) override {
        DispatchQueue::main().async([done = std::move(done), yes = allowing.load()] { done(yes); });
    }
    void dismissApproval(ApprovalID) override {}
    void needsPermission() override {}
    void connectionsChanged(std::vector<std::string>) override {}
    void pairingEnded() override {}
};

std::string makeFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

struct Rig {
    std::string root;
    std::thread mainThread;
    ManualClock clock;
    std::unique_ptr<platform::FileKeychain> keychain;
    std::unique_ptr<Store> store;
    std::unique_ptr<Input> input;
    SoundFacilities sound;
    std::unique_ptr<Actions> actions;
    std::shared_ptr<FuzzUser> user = std::make_shared<FuzzUser>();
    std::shared_ptr<Server> server;
    InstalledAreas areas;
    test::PhoneIdentity phone = test::PhoneIdentity::generate();
    Bytes computerKey;

    Rig() {
        // Nothing this process does reaches a network but its own loopback, which stays down:
        // streaming apps and TVs are found nowhere, at once. Only where namespaces can be made
        // (as root, as the tests run); otherwise TV links may try home addresses in vain.
        if (::unshare(CLONE_NEWNET) != 0) std::fprintf(stderr, "dispatcher fuzz target: no network namespace\n");

        std::string templ = (std::filesystem::temp_directory_path() / "corvane-fuzz-dispatcher-XXXXXX").string();
        if (!::mkdtemp(templ.data())) fail("no temporary folder");
        root = templ;
        // Downloads, preferences, the keychain file and temporary files all land in here.
        ::setenv("HOME", makeFolder(root + "/home").c_str(), 1);
        ::setenv("TMPDIR", makeFolder(root + "/tmp").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", makeFolder(root + "/home/.config").c_str(), 1);
        makeFolder(root + "/home/Downloads");

        mainThread = std::thread([] { DispatchQueue::main().run(); });
        auto& app = platform::Application::shared();
        DispatchQueue::main().sync([&app] { platform::SimulatedMac::setUp(app); });

        const LogFunction log = [](const std::string& line) {
            if (std::getenv("CORVANE_FUZZ_LOG")) std::fprintf(stderr, "%s\n", line.c_str());
        };
        const std::string data = makeFolder(root + "/data");
        keychain = std::make_unique<platform::FileKeychain>(root + "/keychain");
        TVKeys::useKeychain(keychain.get());
        TVKeys::setFolder(data);
        store = std::make_unique<Store>(data, "Corvane Console identity", log, *keychain, clock);
        input = std::make_unique<Input>(true, log, clock);

        sound = SoundFacilities::make(platform::UserDefaults::standard());
        Actions::Services services;
        services.facilities = sound.services();
        // The displays answer DDC/CI without the waits a real monitor needs.
        services.facilities.screens =
            std::make_shared<Screens>(clock, [](std::chrono::milliseconds) {}, platform::UserDefaults::standard());
        services.clock = &clock;
        actions = std::make_unique<Actions>(Catalogue::load(), *input, *store, true, log, [](Duration) {},
                                            std::move(services));
        DispatchQueue::main().sync([this, log] { sound.mixer->start(true, log); });

        Config cfg;
        cfg.dryRun = true;
        cfg.port = 0;
        server = Server::create(cfg, *store, log, Server::Options{&clock, false});
        areas = installAreas(*server, *input, *actions);
        server->setUI(user);
        server->start();
        computerKey = store->identityPublicKey();
        pair();
        // The program ends with std::_Exit: its queues' threads run on to the end, some on the
        // system clock (the mixer's polling), and use what static objects hold. This process ends
        // the same way once libFuzzer is done, with libFuzzer's status, before the static objects
        // made so far are destroyed under those threads; its folder goes with it.
        ::on_exit(
            [](int status, void* self) {
                std::error_code ignored;
                std::filesystem::remove_all(static_cast<Rig*>(self)->root, ignored);
                std::fflush(nullptr);
                std::_Exit(status);
            },
            this);
    }

    void pair() {
        auto [link, code] = server->openPairing();
        user->allowing = true;
        test::PhoneClient client(std::make_shared<InProcessTransport>(*server), phone);
        try {
            client.startPairing(test::PairAdmission::byCode(code), link.computerKey, "Fuzz phone");
            client.finishPairing(patience);
        } catch (const std::exception& e) {
            fail(std::string("the pairing failed: ") + e.what());
        }
        user->allowing = false;
        client.close();
        drain();
    }

    // Waits for the work queued so far on the server and main queues and for the store's writes;
    // twice, for work that one queue hands the other.
    void drain() {
        for (int round = 0; round < 2; ++round) {
            server->queue().sync([] {});
            DispatchQueue::main().sync([] {});
            store->flush();
        }
    }

    // The files finished uploads left in Downloads (those of uploads under way are in the
    // temporary folder until they end).
    void tidy() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/home/Downloads", ec))
            std::filesystem::remove_all(entry.path(), ec);
    }

    // The paired phone's session: the one open, else a new one (Noise IK and "hello").
    test::PhoneClient& session() {
        if (phoneSession) return *phoneSession;
        phoneSession = std::make_unique<test::PhoneClient>(std::make_shared<InProcessTransport>(*server), phone);
        try {
            phoneSession->connectSession(computerKey, patience);
        } catch (const std::exception& e) {
            fail(std::string("the paired phone's session did not open: ") + e.what());
        }
        return *phoneSession;
    }
    void endSession() {
        phoneSession.reset();
        drain();
    }
    std::unique_ptr<test::PhoneClient> phoneSession;
};

Rig& rig() {
    // Never destroyed: queues and connections end with the process.
    static Rig* made = new Rig();
    return *made;
}

// The messages of one input: one per line, each as the message reader reads it.
std::vector<Message> messagesOf(std::string_view text) {
    std::vector<Message> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            out.push_back(Messages::decode(
                std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
        } catch (const std::exception&) {
            // Not a message: a connection drops it and reads on.
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    const auto messages = messagesOf(std::string_view(reinterpret_cast<const char*>(data), size));
    test::PhoneClient& phone = r.session();
    for (const auto& msg : messages) {
        try {
            phone.send(msg);
        } catch (const std::exception&) {
            // Too large for a frame once encrypted: the phone could not send it either.
        }
    }
    phone.send({{"t", "ping"}, {"id", barrierID}, {"ts", 0}});
    // Every message is answered or dropped before the "pong": the replies are read (they must
    // decrypt and decode) and let go.
    for (;;) {
        std::optional<Message> reply;
        try {
            reply = phone.receive(patience);
        } catch (const std::exception& e) {
            fail(std::string("a reply that the phone cannot read: ") + e.what());
        }
        if (!reply) {
            if (!phone.closed()) fail("no pong within the time");
            r.endSession();  // the phone said bye, or the Mac closed: the next input opens another
            break;
        }
        const auto id = reply->find("id");
        if (reply->value("t", "") == "pong" && id != reply->end() && *id == barrierID) break;
    }
    r.drain();
    // Time moves on by one housekeeping tick with every input: what the session left for later
    // (a button timer, a time-out) runs when its time comes, and the clock lets go of what was
    // cancelled.
    r.clock.advance(seconds(Server::tickInterval));
    r.drain();
    r.tidy();
    return 0;
}
