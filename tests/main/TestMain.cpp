// The main of every test executable: GoogleTest's own, with its output written line by line and
// a watchdog. A test that hangs is stopped with its name, so a run that is cut off by its time
// limit says where it stood instead of ending silent (output still in a buffer is lost then).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog final : public testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    // GoogleTest deletes its listeners as the executable exits; the watch ends before this one goes.
    ~Watchdog() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

private:
    using Clock = std::chrono::steady_clock;

    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard lock(mutex_);
        running_ = std::string(info.test_suite_name()) + "." + info.name();
        started_ = Clock::now();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lock(mutex_);
        running_.clear();
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            woken_.wait_for(lock, std::chrono::seconds(1));
            if (stopping_ || running_.empty() || Clock::now() - started_ < limit_) continue;
            std::fprintf(stderr, "\n%s has run for more than %lld s: stopping the tests here\n", running_.c_str(),
                         static_cast<long long>(limit_.count()));
            std::fflush(nullptr);
            std::_Exit(3);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::string running_;
    Clock::time_point started_{};
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything it reads is made
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testing::InitGoogleTest(&argc, argv);
    // Far above the slowest test on a loaded two-core machine with the sanitizers; set
    // CORVANE_TEST_LIMIT (seconds) to change it.
    long limit = 240;
    if (const char* text = std::getenv("CORVANE_TEST_LIMIT")) limit = std::strtol(text, nullptr, 10);
    if (limit > 0) testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(std::chrono::seconds(limit)));
    return RUN_ALL_TESTS();
}
