/*
 * Assembles a complete phone server in the test process and takes it apart in a set order.
 * Keychain, store, engine, server and areas are made one after another because the later ones are
 * handed the earlier ones. Tests then reach the server over TCP with phone() and pairedPhone(), or
 * by hand with admit(), admitSecured() and admitSession(), each of which builds on the one before.
 * advance() moves the one manual clock that store, engine and server are given, while the waiting
 * helpers measure real time.
 */
#include "tests/support/ServerHarness.h"

#include "CorvaneConsoleMac/tv/TVKeys.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneCore/link/Identifiers.h"
#include "tests/support/ServerProbe.h"

namespace corvane::test {

namespace {

// The other options keep their defaults, so a harness made from folders listens at once.
HarnessOptions inFolder(const std::string& dataDir, const std::string& keychainDir) {
    HarnessOptions options;
    options.dataDir = dataDir;
    options.keychainDir = keychainDir;
    return options;
}

}  // namespace

ServerHarness::ServerHarness(const std::string* folder)
    : ServerHarness(folder ? inFolder(*folder + "/data", *folder + "/keychain") : HarnessOptions{}) {
    if (folder) folderPath_ = *folder;
}

ServerHarness::ServerHarness(const std::string& dataDir, const std::string& keychainDir)
    : ServerHarness(inFolder(dataDir, keychainDir)) {}

ServerHarness::ServerHarness(HarnessOptions options) : input_(options.dryRun, {}) {
    // An empty dataDir decides for both folders: a keychainDir given without it is replaced.
    if (options.dataDir.empty()) {
        ownFolder_.emplace();
        folderPath_ = ownFolder_->path();
        options.dataDir = folderPath_ + "/data";
        options.keychainDir = folderPath_ + "/keychain";
    } else {
        folderPath_ = options.dataDir;
    }
    keychain_ = std::make_unique<platform::FileKeychain>(options.keychainDir);
    // TV client keys go to the harness's keychain too, never to the user's.
    TVKeys::useKeychain(keychain_.get());
    TVKeys::setFolder(options.dataDir);
    store_ = std::make_unique<Store>(options.dataDir, "Corvane Console identity", LogFunction{}, *keychain_, clock_);
    ui_ = std::make_shared<RecordingServerUI>();

    Config cfg;
    cfg.port = options.port;
    cfg.dryRun = options.dryRun;
    // The callback shares ownership of the log book instead of holding `this`, so a line logged
    // late in the teardown still has somewhere to go.
    auto book = log_;
    LogFunction log = [book](const std::string& line) {
        std::lock_guard lock(book->mutex);
        book->lines.push_back(line);
    };
    auto pauses = pauses_;
    // The engine's timers run on the test's clock; its installed apps are those the test puts in
    // the harness's own "Applications" folder.
    sound_ = SoundFacilities::make(platform::UserDefaults(folderPath_ + "/Library/Preferences/Corvane Remote.json"));
    Actions::Services services;
    services.facilities = sound_.services();
    // The displays' DDC/CI waits pass at once; their night settings are the harness's own.
    services.facilities.screens = std::make_shared<Screens>(
        clock_, [](std::chrono::milliseconds) {},
        platform::UserDefaults(folderPath_ + "/Library/Preferences/Corvane Remote.json"));
    services.facilities.nowPlaying = options.nowPlaying;
    services.clock = &clock_;
    services.appFolders = {{folderPath_ + "/Applications", 3}};
    // Notes the length and returns at once, so even a long pause costs no test time and leaves the
    // manual clock where it was.
    Actions::Sleep recordPause = [pauses](Duration d) {
        std::lock_guard lock(pauses->mutex);
        pauses->list.push_back(d);
    };
    actions_ = std::make_unique<Actions>(Catalogue::load(), input_, *store_, options.dryRun, log,
                                         options.realPauses ? Actions::Sleep{} : std::move(recordPause),
                                         std::move(services));
    // The mixer belongs to the main queue, where the program starts it after the engine.
    DispatchQueue::main().sync([this, dryRun = options.dryRun, log] { sound_.mixer->start(dryRun, log); });
    server_ = Server::create(cfg, *store_, log, Server::Options{&clock_, options.allowLoopback});
    areas_ = installAreas(*server_, input_, *actions_);
    server_->setUI(ui_);
    // Listening comes last, so that the first phone to connect finds the areas and the user
    // interface in place.
    if (options.start) startListening();
}

ServerHarness::~ServerHarness() {
    // Connections are closed here first: a connection that closes later on the server queue
    // would otherwise hold the last reference to the server while the test lets go of it.
    onQueue([this] {
        // The connections are copied out first, so that a close that changes the server's map
        // cannot upset the loop, and each stays alive until the block ends.
        std::vector<std::shared_ptr<Conn>> all;
        for (auto& [key, conn] : ServerProbe(*server_).conns()) all.push_back(conn);
        for (auto& conn : all) conn->close("the test ended");
    });
    areas_ = {};
    server_.reset();
    // Answers still on their way to the main queue run before the interface goes.
    mainThread_.drain();
    // TVKeys was handed a bare pointer to keychain_, which is about to be destroyed with the
    // harness.
    TVKeys::useKeychain(nullptr);
}

std::uint16_t ServerHarness::startListening() {
    server_->start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The port reads 0 until the listener is up. It is polled in real time, every 5 ms for about 5
    // seconds, since nothing moves the manual clock here.
    while ((port_ = onQueue([this] { return server_->listeningPort(); })) == 0) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return port_;
}

std::vector<Duration> ServerHarness::pauses() const {
    std::lock_guard lock(pauses_->mutex);
    return pauses_->list;
}

PhoneClient ServerHarness::phone(PhoneIdentity identity) const { return PhoneClient("127.0.0.1", port_, std::move(identity)); }

// advance(0.6) moves the clock by 0.25, 0.25 and 0.1. `step` must be above zero or the loop never
// ends; a total of zero or less does nothing.
void ServerHarness::advance(double secondsTotal, double step) {
    double left = secondsTotal;
    // The margin absorbs rounding: taking 0.1 from 1.0 ten times leaves about 1e-16, which would
    // otherwise cause an eleventh step.
    while (left > 1e-9) {
        double now = std::min(step, left);
        clock_.advance(seconds(now));
        left -= now;
    }
}

std::unique_ptr<PhoneClient> ServerHarness::pairedPhone(const std::string& name, PhoneIdentity identity) {
    auto [link, code] = openPairing();
    auto phone = std::make_unique<PhoneClient>("127.0.0.1", port_, std::move(identity));
    // Counted before pairing starts, so it is the index of the approval to come: with two already
    // recorded, the wait is for index 2. Counted later, it could include the new one and wait for
    // a third that never comes.
    auto asked = ui_->approvals().size();
    phone->startPairing(PairAdmission::byCode(code), link.computerKey, name);
    auto approval = ui_->waitForApproval(asked);
    // answer() is false for an approval that has already ended, so the interface's policy must
    // leave approvals on screen for this to work.
    if (!approval || !ui_->answer(approval->id, true)) throw PhoneError("no approval for the pairing");
    phone->finishPairing();
    return phone;
}

Bytes ServerHarness::pairForProgram(const std::string& home, PhoneIdentity identity, const std::string& name) {
    // This harness lives only for the call and leaves its store and keychain folders behind for
    // the program. Its destructor hands TVKeys a null keychain, so call this before making a
    // harness whose TV keys matter.
    ServerHarness pairing(home + "/Library/Application Support/Corvane Remote", home + "/.corvane-keychain");
    pairing.pairedPhone(name, std::move(identity));
    return pairing.store().identityPublicKey();
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerHarness::admit(std::string transport) {
    auto link = std::make_shared<ScriptedLink>(std::move(transport));
    auto conn = onQueue([&] { return server_->admit(link, std::nullopt); });
    return {conn, link};
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerHarness::admitSecured(ScriptedPhone& phone,
                                                                                            const std::string& name) {
    const Bytes key = phone.key().publicKey();
    // A key already in the store keeps its entry, so `name` counts only the first time a phone is
    // admitted.
    if (!store_->phone(key)) {
        store_->addPhone({deviceID(key), key, name, std::nullopt, platform::Date::fromWallTime(clock_.wallNow()),
                          std::nullopt});
        store_->flush();
    }
    auto [conn, link] = admit();
    bool ok = onQueue([&, link = link] {
        link->deliver(phone.hello1());
        // A server that turns the phone away without writing leaves `written` empty, which must be
        // checked before back().
        return !link->written.empty() && phone.finish(link->written.back());
    });
    if (!ok) throw std::runtime_error("the scripted handshake failed");
    return {conn, link};
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerHarness::admitSession(ScriptedPhone& phone,
                                                                                            Conn::State state,
                                                                                            const std::string& name) {
    auto pair = admitSecured(phone, name);
    onQueue([&, conn = pair.first] {
        // The state is set by hand, so whatever else a real hello or pairing does on the way there
        // has not happened.
        conn->state = state;
        PairedPhone p;
        p.publicKey = phone.key().publicKey();
        p.pid = deviceID(p.publicKey);
        p.name = name;
        if (state == Conn::State::active) conn->phone = p;
    });
    return pair;
}

std::vector<std::string> ServerHarness::logLines() const {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
}

std::size_t ServerHarness::countLog(const std::string& line) const {
    auto all = logLines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// Matches any part of a line, unlike countLog(), which compares whole lines. Lines logged before
// the call count too.
bool ServerHarness::waitForLog(const std::string& text, Millis wait) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (const auto& line : logLines())
            if (line.find(text) != std::string::npos) return true;
        // Checked after the search, so even a wait of zero looks through the log once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvane::test
