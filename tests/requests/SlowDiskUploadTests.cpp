// Uploads onto a disk slower than the phone: the connection's reading waits for the disk, so what
// waits in memory stays within its bound, and an upload that ends early (the phone leaves, the
// program quits or was killed) leaves no partial file behind, however far behind the disk is.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/UploadBacklog.h"
#include "CorvaneConsoleMac/requests/FileReceiver.h"
#include "tests/requests/FileTransferSupport.h"

namespace corvane {
namespace {

// A disk that takes a chunk only when the test lets it: one at a time, or all from some moment on.
class GatedDisk {
public:
    GatedDisk() {
        FileReceiver::setBeforeWriteForTesting([this](std::size_t) {
            std::unique_lock lock(mutex_);
            ++arrived_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_ || allowed_ > 0; });
            if (!open_) --allowed_;
            ++written_;
        });
    }
    ~GatedDisk() {
        open();
        FileReceiver::setBeforeWriteForTesting(nullptr);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Chunks that reached the disk (including one waiting at it), and chunks written.
    std::size_t arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    std::size_t written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t allowed_ = 0;
    std::size_t arrived_ = 0;
    std::size_t written_ = 0;
};

class SlowDiskUploads : public test::FileTransferTest {
protected:
    GatedDisk disk;
    const std::size_t chunkBytes = 9216;

    std::shared_ptr<UploadBacklog> backlogOf(const test::PhoneClient& who) {
        return mac.onQueue([&] {
            auto sessions = mac.server().sessions(who.identity().pid());
            return sessions.empty() ? nullptr : sessions.front()->uploads;
        });
    }

    // Sends the chunks of `content` as upload `id` from a thread of its own: the phone blocks
    // when this Mac stops reading.
    std::thread sendChunks(std::int64_t id, const std::string& content, std::atomic<std::size_t>& sent) {
        return std::thread([this, id, &content, &sent] {
            std::int64_t seq = 0;
            try {
                for (std::size_t at = 0; at < content.size(); at += chunkBytes) {
                    phone->send({{"t", "file.chunk"},
                                 {"id", id},
                                 {"seq", seq++},
                                 {"data", test::base64Of(content.substr(at, chunkBytes))}});
                    ++sent;
                }
            } catch (const std::exception&) {
                // the connection went; the test says what it expects of that
            }
        });
    }
};

TEST_F(SlowDiskUploads, ReadingWaitsForTheDiskAndMemoryStaysWithinTheBound) {
    // Many times the bound, more than the kernel's buffers on both ends can hold.
    const std::string content = test::pattern(8 * UploadBacklog::bound / 12800 * chunkBytes);
    const std::size_t chunks = content.size() / chunkBytes;
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "big.bin"}, {"size", content.size()}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    auto backlog = backlogOf(*phone);
    ASSERT_TRUE(backlog);
    std::atomic<std::size_t> sent{0};
    std::thread sender = sendChunks(1, content, sent);

    // The disk has taken nothing, and the Mac stops reading once the bound is reached.
    EXPECT_TRUE(eventually([&] { return backlog->held(); }));
    std::size_t seen = 0, most = 0;
    for (int i = 0; i < 40; ++i) {  // the phone keeps pushing while the Mac does not read
        most = std::max(most, backlog->bytes());
        seen = sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(seen, chunks) << "the phone was never slowed";
    // The reading stops before a chunk could take it over the bound, however the reads fall,
    // and not before the next chunk would.
    EXPECT_LE(most, UploadBacklog::bound);
    EXPECT_GT(most, UploadBacklog::bound - 128 * 1024);
    EXPECT_EQ(disk.written(), 0u);

    // The server queue is not held up meanwhile: another phone is answered.
    auto other = mac.pairedPhone("Tablet");
    EXPECT_EQ(other->ping(4)["id"], 4);

    // Once the disk catches up, the rest comes, whole and in order.
    disk.open();
    sender.join();
    EXPECT_EQ(sent.load(), chunks);
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(content)}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    EXPECT_EQ(test::entriesOf(downloads), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(backlog->bytes(), 0u);
    EXPECT_FALSE(backlog->held());
}

// A phone that keeps sending to a disk too slow for it is not silent: the time this Mac itself
// stops reading is not counted, and silence counts again from when reading resumes.
TEST_F(SlowDiskUploads, AWaitForTheDiskIsNotSilence) {
    const std::string content = test::pattern(2 * UploadBacklog::bound / 12800 * chunkBytes);
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "slow.bin"}, {"size", content.size()}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    auto backlog = backlogOf(*phone);
    ASSERT_TRUE(backlog);
    std::atomic<std::size_t> sent{0};
    std::thread sender = sendChunks(1, content, sent);
    ASSERT_TRUE(eventually([&] { return backlog->held(); }));
    auto open = [&] {
        return mac.onQueue([&] { return !mac.server().sessions(phone->identity().pid()).empty(); });
    };
    mac.advance(120);  // far past the silence limit, with the disk still stuck
    EXPECT_TRUE(open()) << "closed while it was this Mac that did not read";

    disk.open();
    sender.join();
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(content)}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    EXPECT_FALSE(backlog->held());
    mac.advance(44);
    EXPECT_TRUE(open());
    mac.advance(1.5);
    EXPECT_FALSE(open());
    EXPECT_TRUE(mac.waitForLog("nothing heard for 45 s"));
}

TEST_F(SlowDiskUploads, APhoneLeavingDropsItsUnwrittenChunksAndPartialFileAtOnce) {
    const std::string content = test::pattern(64 * chunkBytes);
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "big.bin"}, {"size", content.size()}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    auto backlog = backlogOf(*phone);
    ASSERT_TRUE(backlog);
    std::atomic<std::size_t> sent{0};
    sendChunks(1, content, sent).join();
    // The first chunk is at the disk, which takes nothing; the others wait behind it.
    ASSERT_TRUE(eventually([&] { return disk.arrived() == 1 && backlog->bytes() > 60 * chunkBytes; }));
    EXPECT_EQ(partials().size(), 1u);

    phone->close();
    // The partial file goes while the disk is still stuck on that chunk.
    EXPECT_TRUE(eventually([&] { return partials().empty(); }));
    EXPECT_EQ(disk.written(), 0u);
    // The chunks behind it are dropped unwritten, and what they held is given back.
    disk.open();
    EXPECT_TRUE(eventually([&] { return backlog->bytes() == 0; }));
    EXPECT_EQ(disk.written(), 1u);
    EXPECT_EQ(disk.arrived(), 1u);
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(test::entriesOf(downloads).empty());
}

TEST_F(SlowDiskUploads, QuittingRemovesThePartialFilesOfOpenUploads) {
    const std::string content = test::pattern(8 * chunkBytes);
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "big.bin"}, {"size", content.size()}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    std::atomic<std::size_t> sent{0};
    sendChunks(1, content, sent).join();
    ASSERT_TRUE(eventually([&] { return disk.arrived() == 1; }));
    EXPECT_EQ(partials().size(), 1u);

    FileTransfers::removeTemporaryFiles();  // what the program does as it quits
    EXPECT_TRUE(partials().empty());
    // The upload cannot complete any more: the phone hears it failed, nothing lands in Downloads.
    disk.open();
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(content)}}),
              (Message{{"t", "err"}, {"id", 1}, {"code", "failed"}, {"msg", "The file didn't arrive complete"}}));
    EXPECT_TRUE(test::entriesOf(downloads).empty());
    EXPECT_TRUE(partials().empty());
}

// A launch sweeps away the partial files a killed run left, and only those: not a running copy's
// (which holds its files locked), not other names, not other programs' files.
TEST(UploadLeftovers, ALaunchRemovesOnlyWhatAKilledRunLeft) {
    test::TempFolder root;
    const std::string temps = root / "tmp";
    std::filesystem::create_directories(temps);
    test::ScopedEnv home("HOME", root.path()), tmp("TMPDIR", temps);
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    auto make = [&](const std::string& name) {
        int fd = ::open((temps + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << name;
        return fd;
    };
    ::close(make("corvaneconsole-" + uuid));  // left by a killed run
    int held = make("corvaneconsole-1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");  // a running copy's, locked
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    for (const auto& other : {std::string("corvaneconsole-notes"), "corvaneconsole-" + uuid + ".part",
                              std::string("corvaneconsole-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), std::string("other-file")})
        ::close(make(other));
    ASSERT_EQ(::symlink((temps + "/other-file").c_str(),
                        (temps + "/corvaneconsole-2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0").c_str()),
              0);

    test::ServerHarness launched;
    EXPECT_TRUE(launched.waitForLog("removed 1 unfinished file that an earlier run left"));
    const auto left = test::entriesOf(temps);
    EXPECT_EQ(std::count(left.begin(), left.end(), "corvaneconsole-" + uuid), 0);
    for (const auto& kept : {"corvaneconsole-1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "corvaneconsole-notes",
                             "corvaneconsole-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.part",
                             "corvaneconsole-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "other-file",
                             "corvaneconsole-2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})
        EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
    ::close(held);
}

}  // namespace
}  // namespace corvane
