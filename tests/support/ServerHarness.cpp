#include "tests/support/ServerHarness.h"

#include <thread>

namespace corvane::test {

ServerHarness::ServerHarness(const std::string* folder)
    : input_(false, {}) {
    if (folder) {
        folderPath_ = *folder;
    } else {
        ownFolder_.emplace();
        folderPath_ = ownFolder_->path();
    }
    start(folderPath_ + "/data", folderPath_ + "/keychain");
}

ServerHarness::ServerHarness(const std::string& dataDir, const std::string& keychainDir) : input_(false, {}) {
    folderPath_ = dataDir;
    start(dataDir, keychainDir);
}

void ServerHarness::start(const std::string& dataDir, const std::string& keychainDir) {
    keychain_ = std::make_unique<platform::FileKeychain>(keychainDir);
    store_ = std::make_unique<Store>(dataDir, "Corvane Console identity", LogFunction{}, *keychain_, clock_);
    ui_ = std::make_shared<RecordingServerUI>();

    Config cfg;
    cfg.port = 0;  // any free port
    auto book = log_;
    LogFunction log = [book](const std::string& line) {
        std::lock_guard lock(book->mutex);
        book->lines.push_back(line);
    };
    auto pauses = pauses_;
    // The engine's timers run on the test's clock; its installed apps are those the test puts in
    // the harness's own "Applications" folder.
    Actions::Services services;
    services.clock = &clock_;
    services.appFolders = {{folderPath_ + "/Applications", 3}};
    actions_ = std::make_unique<Actions>(
        Catalogue::load(), input_, *store_, false, log,
        [pauses](Duration d) {
            std::lock_guard lock(pauses->mutex);
            pauses->list.push_back(d);
        },
        std::move(services));
    server_ = Server::create(cfg, *store_, input_, *actions_, log, Server::Options{&clock_, true});
    server_->ui = ui_;
    server_->start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((port_ = onQueue([this] { return server_->port; })) == 0) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ServerHarness::~ServerHarness() {
    // Connections are closed here first: a connection that closes later on the server queue
    // would otherwise hold the last reference to the server while the test lets go of it.
    onQueue([this] {
        std::vector<std::shared_ptr<Conn>> all;
        for (auto& [key, conn] : server_->conns) all.push_back(conn);
        for (auto& conn : all) conn->close("the test ended");
    });
    server_.reset();
    // Answers still on their way to the main queue run before the interface goes.
    mainThread_.drain();
}

std::vector<Duration> ServerHarness::pauses() const {
    std::lock_guard lock(pauses_->mutex);
    return pauses_->list;
}

PhoneClient ServerHarness::phone(PhoneIdentity identity) const { return PhoneClient("127.0.0.1", port_, std::move(identity)); }

void ServerHarness::advance(double secondsTotal, double step) {
    double left = secondsTotal;
    while (left > 1e-9) {
        double now = std::min(step, left);
        clock_.advance(seconds(now));
        left -= now;
    }
}

std::unique_ptr<PhoneClient> ServerHarness::pairedPhone(const std::string& name, PhoneIdentity identity) {
    auto [link, code] = openPairing();
    auto phone = std::make_unique<PhoneClient>("127.0.0.1", port_, std::move(identity));
    auto asked = ui_->approvals().size();
    phone->startPairing(PairAdmission::byCode(code), link.computerKey, name);
    auto approval = ui_->waitForApproval(asked);
    if (!approval || !ui_->answer(approval->id, true)) throw PhoneError("no approval for the pairing");
    phone->finishPairing();
    return phone;
}

std::vector<std::string> ServerHarness::logLines() const {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
}

bool ServerHarness::waitForLog(const std::string& text, Millis wait) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (const auto& line : logLines())
            if (line.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvane::test
