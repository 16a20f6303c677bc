// Quitting at random moments shortly after start, many times, while paired phones connect, ping,
// start long runs and leave, against the real program in a network namespace of the test's own. Whenever it is
// asked, the program ends within a few seconds: before its signal handler is set up by the
// signal itself, afterwards by its own way out, with the quitting line last.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/KilledProgram.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {
namespace {

using QuitClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* quitMac = "10.213.41.1";
constexpr std::uint16_t quitPort = 47397;
constexpr int quitPhones = 11;
// Launches, and the time they may take together: two cores and a sanitizer build included.
constexpr int quitLaunches = 40;
constexpr auto quitBudget = std::chrono::seconds(45);
// The moment of the signal after the launch, and how long the program may take to end.
constexpr auto quitLatest = std::chrono::microseconds(1500000);
constexpr auto quitWithin = milliseconds(5000);

// A run a phone may leave behind: ten "wait" steps of 5 s.
Message quitWaitingRun() {
    Message steps = Message::array();
    for (int i = 0; i < 10; ++i) steps.push_back({{"wait", 5000}});
    return {{"t", "run"}, {"id", 1}, {"steps", steps}};
}

// Paired phones that connect, open a session, ping and leave, over and over, each on a thread
// of its own, until stopped; a program that is not there yet or has gone is tried again. Every
// other phone starts a long run before it leaves.
class ComingAndGoing {
public:
    ComingAndGoing(const std::vector<PhoneIdentity>& phones, const Bytes& macKey) {
        for (std::size_t i = 0; i < phones.size(); ++i)
            threads_.emplace_back([this, phone = phones[i], macKey, runs = i % 2 == 1] {
                while (!stop_) {
                    try {
                        PhoneClient client(quitMac, quitPort, phone);
                        client.connectSession(macKey, milliseconds(1000));
                        if (runs) client.send(quitWaitingRun());
                        client.ping(2, milliseconds(1000));
                        ++sessions_;
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(milliseconds(5));
                    }
                }
            });
    }
    ~ComingAndGoing() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int sessions() const { return sessions_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    std::vector<std::thread> threads_;
};

TEST(QuitWhileBusy, QuittingAtRandomMomentsAfterStartAlwaysEndsTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    TempFolder home;
    std::vector<PhoneIdentity> phones;
    Bytes macKey;
    {
        platform::FileKeychain keychain(home / ".corvane-keychain");
        Store store(home / "Library/Application Support/Corvane Remote", AppDelegate::keychainService, {}, keychain);
        for (int i = 0; i < quitPhones; ++i) {
            phones.push_back(PhoneIdentity::generate());
            store.addPhone({deviceID(phones.back().publicKey), phones.back().publicKey, "Phone " + std::to_string(i),
                            std::nullopt, platform::Date::fromWallTime(std::chrono::system_clock::now()),
                            std::nullopt});
        }
        macKey = store.identityPublicKey();
    }
    KillMoments moments("CORVANE_QUIT_SEED");
    bool made = inPrivateNetwork(quitMac, [&] {
        ComingAndGoing traffic(phones, macKey);
        const auto began = QuitClock::now();
        int launches = 0, quitByItself = 0, endedBySignal = 0;
        while (launches < quitLaunches && QuitClock::now() - began < quitBudget) {
            ++launches;
            KilledProgram program(home.path(), {"--dry-run", "--port", std::to_string(quitPort)},
                                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
            const auto delay = moments.upTo(quitLatest);
            std::this_thread::sleep_until(program.started() + delay);
            const auto status = program.quitWithin(quitWithin);
            ASSERT_TRUE(status) << "launch " << launches << ": still running " << quitWithin.count()
                                << " ms after SIGTERM, sent " << delay.count() << " us after start\n"
                                << program.output();
            if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) {
                ++endedBySignal;  // before the program took the signal over
                continue;
            }
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << "launch " << launches << ": status " << *status << "\n" << program.output();
            ++quitByItself;
            const std::string out = program.output();
            if (out.find("Corvane Remote quitting") != std::string::npos) {
                // Nothing of this launch is logged after the quitting line.
                const auto tail = out.substr(out.rfind("Corvane Remote quitting"));
                EXPECT_EQ(tail.find("\n["), std::string::npos) << "launch " << launches << ":\n" << out;
            }
        }
        traffic.stop();
        std::printf("%d launches quit at random moments: %d quit by themselves, %d ended by the signal before "
                    "taking it over; %d phone sessions meanwhile\n",
                    launches, quitByItself, endedBySignal, traffic.sessions());
        EXPECT_GT(quitByItself, 0);
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
}  // namespace corvane::test
