// The store and the Mac's keys survive the program being killed at any moment. The real program
// runs in a network namespace of the test's own, with a HOME of its own and no session bus (so its
// keychain is the private file in that HOME). Paired phones keep changing their names and the user
// keeps renaming a phone and the Mac on the menu-bar page, each change rewriting "store.json",
// while the program is killed with SIGKILL at a random moment of its run, start-up included.
// After every kill the store on disk is whole and holds every change the program had confirmed;
// after every restart the Mac has the same computer ID and still accepts every paired phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/KilledProgram.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* macAddress = "10.213.9.1";
constexpr std::uint16_t macPort = 47393;
constexpr int killCount = 50;

// A value the test keeps changing, numbered: "Pixel 12" is change 12 of "Pixel". The store may
// hold any change from the last one the program is known to have saved to the last one handed
// to it, never an older one (a save lost) and nothing else (a save damaged). Change 0 is the
// value the store started with: the base name, or no value at all for a nickname.
struct Changes {
    std::string base;
    bool startsUnset = false;
    int asked = 0;      // the last change handed to the program, perhaps not carried out
    int ordered = 0;    // the last change known to come before any later ping on the server queue
    int confirmed = 0;  // the last change known to be saved

    std::optional<std::string> value(int n) const {
        if (n == 0 && startsUnset) return std::nullopt;
        return base + " " + std::to_string(n);
    }
    std::string next() { return *value(++asked); }

    // Checks what the store holds, then takes it as the state the next run starts from.
    void check(const std::optional<std::string>& stored, const std::string& what) {
        int held = -1;
        for (int n = confirmed; n <= asked && held < 0; ++n)
            if (stored == value(n)) held = n;
        EXPECT_GE(held, 0) << what << " holds " << stored.value_or("nothing") << ", not a change from " << confirmed
                           << " to " << asked;
        if (held >= 0) ordered = confirmed = held;
    }
};

// The menu-bar page as a person uses it: the menu opened, an item chosen, the alert it brings up
// answered. One keep-alive connection to the page on the loopback address of the namespace.
class MenuPage {
public:
    MenuPage(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)), socket_(io_) {
        socket_.connect({asio::ip::address_v4::loopback(), port_});
    }

    // The page's address as the program prints it for the person at the terminal.
    static std::unique_ptr<MenuPage> fromOutput(const std::string& output) {
        std::smatch m;
        static const std::regex address(R"(Menu bar: open http://127\.0\.0\.1:([0-9]+)/([0-9a-f]+)/ )");
        if (!std::regex_search(output, m, address)) throw std::runtime_error("no page address in the output");
        return std::make_unique<MenuPage>(static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str());
    }

    // Chooses the item named by `titles` (a menu title, then the titles of its submenus; a title
    // ending in "*" matches by its beginning) and answers its alert with Save and `text`. Returns
    // once the answer has been carried out on the main queue, so a change it makes on the server
    // queue comes before any message a phone sends afterwards.
    void answerItem(const std::vector<std::string>& titles, const std::string& text) {
        const json menu = openMenu();
        auto path = pathTo(menu["items"], titles);
        if (path.empty()) throw std::runtime_error("no menu item " + titles.back() + " in " + menu.dump());
        act({{"do", "chooseMenuItem"}, {"generation", generation_}, {"path", path}});
        const json state = waitForState([](const json& s) { return !s["alerts"].empty(); });
        const json& alert = state["alerts"].back();
        act({{"do", "answerAlert"}, {"alert", alert["id"]}, {"button", 0}, {"text", text}});
        openMenu();
        act({{"do", "closeMenu"}});
    }

private:
    json openMenu() {
        act({{"do", "openMenu"}});
        const std::uint64_t after = generation_;
        json state = waitForState([after](const json& s) {
            return s["menu"].is_object() && s["menu"]["generation"].get<std::uint64_t>() > after;
        });
        generation_ = state["menu"]["generation"].get<std::uint64_t>();
        return state["menu"];
    }

    static bool titled(const json& item, const std::string& title) {
        if (!item.contains("title")) return false;
        const std::string shown = item["title"];
        if (!title.empty() && title.back() == '*') return shown.rfind(title.substr(0, title.size() - 1), 0) == 0;
        return shown == title;
    }

    static std::vector<std::size_t> pathTo(const json& items, const std::vector<std::string>& titles) {
        static const json none = json::array();
        std::vector<std::size_t> path;
        const json* level = &items;
        for (const auto& title : titles) {
            if (!level->is_array()) return {};
            auto it = std::find_if(level->begin(), level->end(), [&](const json& item) { return titled(item, title); });
            if (it == level->end()) return {};
            path.push_back(static_cast<std::size_t>(it - level->begin()));
            level = it->contains("submenu") ? &(*it)["submenu"] : &none;
        }
        return path;
    }

    // States as the page reads them: each request after the first waits for a change.
    json waitForState(const std::function<bool(const json&)>& wanted) {
        for (;;) {
            std::string target = "/" + token_ + "/state";
            if (version_) target += "?since=" + std::to_string(*version_);
            json state = json::parse(exchange(http::verb::get, target, ""));
            version_ = state["version"].get<std::uint64_t>();
            if (wanted(state)) return state;
        }
    }

    void act(const json& action) { exchange(http::verb::post, "/" + token_ + "/action", action.dump()); }

    std::string exchange(http::verb verb, const std::string& target, const std::string& body) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        if (verb == http::verb::post) {
            req.set("X-Corvane-Token", token_);
            req.set(http::field::content_type, "application/json");
        }
        req.body() = body;
        req.prepare_payload();
        http::write(socket_, req);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        if (res.result_int() >= 300) throw std::runtime_error("the page answered " + std::to_string(res.result_int()));
        return res.body();
    }

    std::uint16_t port_;
    std::string token_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<std::uint64_t> version_;
    std::uint64_t generation_ = 0;
};

class StoreDurability : public ::testing::Test {
protected:
    TempFolder home;
    const std::string dataDir = home / "Library/Application Support/Corvane Remote";
    const std::string keychainDir = home / ".corvane-keychain";
    const std::string service = AppDelegate::keychainService;

    std::vector<PhoneIdentity> phones;
    std::vector<Changes> names;  // what each phone calls itself
    Changes nickname{"Couch", true};  // the user's name for the first phone
    Changes macNickname{"Studio", true};
    Bytes identity, discovery, macKey;
    std::string computerID;
    std::int64_t pingID = 0;
    int roundsConfirmed = 0, pageChanges = 0;

    // Three phones paired before the first launch, as an earlier run of the program left them.
    void SetUp() override {
        platform::FileKeychain keychain(keychainDir);
        Store store(dataDir, service, {}, keychain);
        for (const char* base : {"Pixel", "Galaxy", "Fairphone"}) {
            phones.push_back(PhoneIdentity::generate());
            names.push_back(Changes{base});
            store.addPhone({deviceID(phones.back().publicKey), phones.back().publicKey, *names.back().value(0),
                            std::nullopt, platform::Date::fromWallTime(std::chrono::system_clock::now()),
                            std::nullopt});
        }
        identity = store.identity();
        discovery = store.discoveryKey();
        macKey = store.identityPublicKey();
        computerID = deviceID(macKey);
    }

    std::unique_ptr<KilledProgram> launch() {
        // No session bus: a Secret Service of this machine would hold the keys instead of the file.
        return std::make_unique<KilledProgram>(
            home.path(), std::vector<std::string>{"--dry-run", "--port", std::to_string(macPort)},
            std::vector<std::pair<std::string, std::string>>{
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
    }

    // A launch up to every phone's session: the start-up lines say the store was read and name
    // the same computer ID, and each paired phone gets its welcome from the same Mac. Returns the
    // phones' open sessions; throws when the program is gone.
    std::vector<std::unique_ptr<PhoneClient>> connect(KilledProgram& program) {
        if (!program.waitFor("listening on port ")) throw std::runtime_error("the program did not start");
        const std::string out = program.output();
        EXPECT_NE(out.find("computer ID " + computerID +
                           "; identity key in data protection keychain (private file, no Secret Service running)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("The saved list of devices and approved commands couldn't be read"), std::string::npos)
            << out;
        // A kill inside a write leaves its temporary file behind; the next launch clears it away.
        EXPECT_EQ(temporaries(dataDir), std::vector<std::string>{}) << "left by a kill inside a write";
        std::vector<std::unique_ptr<PhoneClient>> sessions;
        for (const auto& phone : phones) {
            sessions.push_back(std::make_unique<PhoneClient>(macAddress, macPort, phone));
            auto welcome = sessions.back()->connectSession(macKey);
            EXPECT_EQ(welcome["cid"], computerID);
        }
        return sessions;
    }

    // Rounds of changes until the program is gone: every phone tells a new name, every other round
    // the user renames the first phone or the Mac on the page, and then every phone pings. A pong
    // confirms what came before it on the server queue, which saves before it goes on.
    void rewrite(std::vector<std::unique_ptr<PhoneClient>>& sessions, MenuPage& page) {
        for (int round = 0;; ++round) {
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                sessions[i]->send({{"t", "phone.info"}, {"name", names[i].next()}});
                names[i].ordered = names[i].asked;
            }
            if (round % 4 == 1) {
                // The menu shows the phone by its nickname once it has one.
                const std::string shown = nickname.ordered > 0 ? nickname.base : names[0].base;
                page.answerItem({"Devices", shown + " *", "Rename…"}, nickname.next());
                nickname.ordered = nickname.asked;
                ++pageChanges;
            } else if (round % 4 == 3) {
                page.answerItem({"Change computer nickname"}, macNickname.next());
                macNickname.ordered = macNickname.asked;
                ++pageChanges;
            }
            std::vector<int> ordered;
            for (const auto& n : names) ordered.push_back(n.ordered);
            const int nick = nickname.ordered, macNick = macNickname.ordered;
            for (auto& session : sessions) session->ping(++pingID);
            for (std::size_t i = 0; i < names.size(); ++i) names[i].confirmed = ordered[i];
            nickname.confirmed = nick;
            macNickname.confirmed = macNick;
            ++roundsConfirmed;
        }
    }

    // Files of the store's writes that a kill left behind (".store.json.XXXXXX"): every file
    // named after the store but the store itself and a copy moved aside.
    std::vector<std::string> temporaries(const std::string& folder) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename();
            if (name.find("store.json") != std::string::npos && name != "store.json" &&
                name.rfind("store.json.bad-", 0) != 0)
                found.push_back(name);
        }
        return found;
    }

    // What the kill left on disk: a whole store holding every confirmed change, the same keys.
    void checkDisk(const std::string& when) {
        SCOPED_TRACE(when);
        std::string text = contents(dataDir + "/store.json");
        StoreFile file;
        try {
            file = decodeStoreFile(text);
        } catch (const StoreDecodeError& e) {
            FAIL() << "store.json is damaged (" << e.what() << "): " << text;
        }
        EXPECT_EQ(modeOf(dataDir + "/store.json"), 0600u);
        ASSERT_EQ(file.phones.size(), phones.size()) << text;
        for (std::size_t i = 0; i < phones.size(); ++i) {
            EXPECT_EQ(file.phones[i].publicKey, phones[i].publicKey);
            EXPECT_EQ(file.phones[i].pid, deviceID(phones[i].publicKey));
            names[i].check(file.phones[i].name, "the name of phone " + std::to_string(i));
        }
        nickname.check(file.phones[0].nickname, "the first phone's nickname");
        macNickname.check(file.nickname, "the Mac's nickname");
        for (const auto& entry : fs::directory_iterator(dataDir))
            EXPECT_EQ(entry.path().filename().string().find("store.json.bad-"), std::string::npos) << entry.path();

        platform::FileKeychain keychain(keychainDir);
        EXPECT_EQ(keychain.read(service, Store::identityAccount).data, identity);
        EXPECT_EQ(keychain.read(service, Store::discoveryAccount).data, discovery);
    }
};

TEST_F(StoreDurability, StoreAndKeysOutliveFiftyKillsAtRandomMoments) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    KillMoments moments("CORVANE_KILL_SEED");
    int duringStartUp = 0, duringChanges = 0, insideAWrite = 0;

    bool made = inPrivateNetwork(macAddress, [&] {
        // A first run, not killed, measures how long a launch takes up to the phones' sessions.
        auto first = launch();
        auto sessions = connect(*first);
        const auto startUp = duration_cast<microseconds>(SteadyClock::now() - first->started());
        sessions.clear();
        ASSERT_EQ(first->stop(), 0) << first->output();
        checkDisk("after the first run");

        std::set<std::string> left;  // temporaries seen after the kills so far
        for (int kill = 1; kill <= killCount && !HasFatalFailure(); ++kill) {
            auto program = launch();
            // Anywhere from the start to twice a launch's time into the changes.
            program->killAt(program->started() + moments.upTo(3 * startUp));
            bool changing = false;
            try {
                auto sessions = connect(*program);
                auto page = MenuPage::fromOutput(program->output());
                changing = true;
                rewrite(sessions, *page);
            } catch (const std::exception& e) {
                if (!program->killed()) ADD_FAILURE() << "before the kill: " << e.what() << "\n" << program->output();
            }
            int status = program->waitForKill();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ++(changing ? duringChanges : duringStartUp);
            bool newOne = false;
            for (const auto& name : temporaries(dataDir)) newOne |= left.insert(name).second;
            insideAWrite += newOne;
            checkDisk("after kill " + std::to_string(kill));
        }

        // The last restart, not killed, still has it all and quits cleanly.
        auto last = launch();
        auto after = connect(*last);
        after.clear();
        EXPECT_EQ(last->stop(), 0) << last->output();
        checkDisk("after the last run");
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
    std::printf("%d kills: %d during start-up, %d during changes, %d inside a write of the store; %d rounds of "
                "changes confirmed, %d changes made on the page\n",
                killCount, duringStartUp, duringChanges, insideAWrite, roundsConfirmed, pageChanges);
    // Kills end the changes wherever they are, so the changes are shown to have gone through.
    EXPECT_GT(roundsConfirmed, 0);
    EXPECT_GT(pageChanges, 0);
}

}  // namespace
}  // namespace corvane::test
