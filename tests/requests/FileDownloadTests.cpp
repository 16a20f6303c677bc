// Files from the Mac to a phone over a real session: the Downloads listing, fetching by name with
// acknowledgements pacing the chunks, the downloads that pausing and locking end, and the files
// the user offers from the menu.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <limits>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "tests/requests/FileTransferSupport.h"

namespace corvane {
namespace {

using test::FileTransferTest;

class FileDownloads : public FileTransferTest {
protected:
    void setModified(const std::string& path, std::int64_t seconds) {
        struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::lutimes(path.c_str(), times), 0);
    }
    // Reads chunks of download `id` until "dl.end", acknowledging each; returns the content (after
    // `content`, what came before) once the digest matches.
    std::string receiveDownload(std::int64_t id, std::int64_t firstSeq = 0, std::string content = {}) {
        for (std::int64_t seq = firstSeq;; ++seq) {
            auto msg = next();
            if (msg["t"] == "dl.end") {
                EXPECT_EQ(msg["sha256"], test::sha256Hex(content));
                return content;
            }
            EXPECT_EQ(msg["t"], "dl.chunk") << msg.dump();
            EXPECT_EQ(msg["id"], id);
            EXPECT_EQ(msg["seq"], seq);
            auto bytes = base64Decode(msg["data"].get<std::string>());
            content.append(bytes->begin(), bytes->end());
            phone->send({{"t", "dl.ack"}, {"id", id}, {"seq", seq}});
        }
    }
};

TEST_F(FileDownloads, OnlyOrdinaryFilesAreListedNewestFirst) {
    write(downloads + "/b.txt", "bb");
    write(downloads + "/a.pdf", "a");
    write(downloads + "/old.txt", "old");
    write(downloads + "/.secret", "s");
    write(root / "outside.txt", "outside");
    std::filesystem::create_directory(downloads + "/folder");
    std::filesystem::create_directory(downloads + "/Some.app");
    std::filesystem::create_symlink(root / "outside.txt", downloads + "/link.txt");
    setModified(downloads + "/b.txt", 2000);
    setModified(downloads + "/a.pdf", 2000);
    setModified(downloads + "/old.txt", 1000);

    auto listed = ask({{"t", "files.list"}, {"id", 4}});
    EXPECT_EQ(listed, (Message{{"t", "files"},
                               {"id", 4},
                               {"files",
                                {{{"name", "a.pdf"}, {"size", 1}, {"modified", 2000}},
                                 {{"name", "b.txt"}, {"size", 2}, {"modified", 2000}},
                                 {{"name", "old.txt"}, {"size", 3}, {"modified", 1000}}}}}));
    EXPECT_EQ(ask({{"t", "files.list"}, {"offset", 2}})["files"].size(), 1u);
    EXPECT_EQ(ask({{"t", "files.list"}, {"id", 5}, {"offset", 5000}}),
              (Message{{"t", "files"}, {"id", 5}, {"files", Message::array()}}));

    // Nothing but those three can be fetched, whatever the name tries.
    for (std::string name : {".secret", "folder", "Some.app", "link.txt", "../outside.txt", "a/b", "", "..", "missing"})
        EXPECT_EQ(ask({{"t", "file.get"}, {"id", 6}, {"name", name}}),
                  (Message{{"t", "err"}, {"id", 6}, {"code", "not_found"}}))
            << name;
    EXPECT_EQ(ask({{"t", "file.get"}, {"id", 6}}), (Message{{"t", "err"}, {"id", 6}, {"code", "bad_request"}}));
}

TEST_F(FileDownloads, AListPageStopsAtItsBudget) {
    for (int i = 0; i < 300; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "file-%03d-padded-to-forty-bytes-long.text", i);  // 40 bytes
        write(downloads + "/" + name, "x");
    }
    auto page = ask({{"t", "files.list"}, {"id", 1}});
    EXPECT_EQ(page["files"].size(), 128u);
    EXPECT_EQ(page["next"], 128);
    auto last = ask({{"t", "files.list"}, {"id", 1}, {"offset", 256}});
    EXPECT_EQ(last["files"].size(), 44u);
    EXPECT_FALSE(last.contains("next"));
}

TEST_F(FileDownloads, NamesThatCannotTravelNeverBreakAPage) {
    // A name that is not UTF-8 is legal here, but no message can carry it, nor a "file.get" name
    // it: it is left out. Quotes are written escaped, and the budget counts them so.
    auto quick = [](const std::string& path) { std::ofstream(path) << "x"; };  // no need to sync these
    quick(downloads + "/caf\xE9.txt");
    for (int i = 0; i < 120; ++i) quick(downloads + "/" + std::to_string(1000 + i) + std::string(96, '"'));
    auto page = ask({{"t", "files.list"}, {"id", 1}});
    ASSERT_EQ(page["t"], "files") << page.dump().substr(0, 80);
    // Each costs 4 + 192 written bytes + 60: 200 + 50 x 256 = 13000.
    EXPECT_EQ(page["files"].size(), 50u);
    EXPECT_EQ(page["next"], 50);
    std::size_t listed = page["files"].size();
    while (page.contains("next")) {
        page = ask({{"t", "files.list"}, {"id", 2}, {"offset", page["next"]}});
        listed += page["files"].size();
    }
    EXPECT_EQ(listed, 120u);
}

TEST_F(FileDownloads, AFetchedFileFlowsUnderTheAcknowledgements) {
    const std::string content = test::pattern(64 * 9216 + 10);
    write(downloads + "/movie.mp4", content);
    phone->send({{"t", "file.get"}, {"id", 3}, {"name", "movie.mp4"}});
    EXPECT_EQ(next(), (Message{{"t", "dl.begin"}, {"id", 3}, {"name", "movie.mp4"}, {"size", content.size()}, {"mime", "video/mp4"}}));
    std::string got;
    for (int seq = 0; seq < 64; ++seq) {
        auto chunk = next();
        ASSERT_EQ(chunk["seq"], seq);
        auto bytes = base64Decode(chunk["data"].get<std::string>());
        got.append(bytes->begin(), bytes->end());
    }
    expectSilence();  // the window is full
    phone->send({{"t", "dl.ack"}, {"id", 3}, {"seq", 70}});  // names a chunk not yet sent
    phone->send({{"t", "dl.ack"}, {"id", 4}, {"seq", 0}});   // no such download
    expectSilence();
    phone->send({{"t", "dl.ack"}, {"id", 3}, {"seq", 0}});
    EXPECT_EQ(receiveDownload(3, 64, got), content);
    EXPECT_TRUE(mac.waitForLog("sending a file to the phone"));

    // An empty file is its "dl.begin" and "dl.end" at once.
    write(downloads + "/empty", "");
    phone->send({{"t", "file.get"}, {"id", 4}, {"name", "empty"}});
    EXPECT_EQ(next(), (Message{{"t", "dl.begin"}, {"id", 4}, {"name", "empty"}, {"size", 0}}));
    EXPECT_EQ(next(), (Message{{"t", "dl.end"}, {"id", 4}, {"sha256", test::sha256Hex("")}}));
}

TEST_F(FileDownloads, PausingLockingAndCancellingEndDownloads) {
    write(downloads + "/big.bin", test::pattern(70 * 9216));
    auto startAndFillTheWindow = [&](std::int64_t id) {
        phone->send({{"t", "file.get"}, {"id", id}, {"name", "big.bin"}});
        EXPECT_EQ(next()["t"], "dl.begin");
        for (int i = 0; i < 64; ++i) EXPECT_EQ(next()["t"], "dl.chunk");
    };
    startAndFillTheWindow(1);
    mac.server().setPaused(true);
    EXPECT_EQ(phone->receive(), (Message{{"t", "state"}, {"paused", true}}));
    EXPECT_EQ(phone->receive(), (Message{{"t", "err"}, {"id", 1}, {"code", "paused"}}));
    phone->send({{"t", "dl.ack"}, {"id", 1}, {"seq", 63}});
    EXPECT_EQ(ask({{"t", "file.get"}, {"id", 2}, {"name", "big.bin"}}), (Message{{"t", "err"}, {"id", 2}, {"code", "paused"}}));
    mac.server().setPaused(false);
    phone->waitFor("state");

    startAndFillTheWindow(3);
    mac.onQueue([&] { mac.server().setLocked(true); });
    EXPECT_EQ(phone->receive(), (Message{{"t", "state"}, {"locked", true}}));
    EXPECT_EQ(phone->receive(), (Message{{"t", "err"}, {"id", 3}, {"code", "locked"}}));
    mac.onQueue([&] { mac.server().setLocked(false); });
    phone->waitFor("state");

    // A cancelled download stops without a word; a second "file.get" under one id starts over.
    startAndFillTheWindow(5);
    phone->send({{"t", "file.cancel"}, {"id", 5}});
    phone->send({{"t", "dl.ack"}, {"id", 5}, {"seq", 63}});
    expectSilence();
    startAndFillTheWindow(6);
    startAndFillTheWindow(6);
    phone->send({{"t", "dl.ack"}, {"id", 6}, {"seq", 63}});
    EXPECT_EQ(receiveDownload(6, 64, test::pattern(64 * 9216)), test::pattern(70 * 9216));
}

TEST_F(FileDownloads, AConnectionHasAtMostFourDownloadsUnderWay) {
    write(downloads + "/big.bin", test::pattern(70 * 9216));
    for (std::int64_t id = 1; id <= 4; ++id) {
        phone->send({{"t", "file.get"}, {"id", id}, {"name", "big.bin"}});
        EXPECT_EQ(next()["t"], "dl.begin");
        for (int i = 0; i < 64; ++i) EXPECT_EQ(next()["t"], "dl.chunk");
    }
    EXPECT_EQ(ask({{"t", "file.get"}, {"id", 5}, {"name", "big.bin"}}), (Message{{"t", "err"}, {"id", 5}, {"code", "busy"}}));
    // Starting one over under its own id needs no room; one that ended makes room.
    phone->send({{"t", "file.get"}, {"id", 4}, {"name", "big.bin"}});
    EXPECT_EQ(next()["t"], "dl.begin");
    for (int i = 0; i < 64; ++i) EXPECT_EQ(next()["t"], "dl.chunk");
    phone->send({{"t", "file.cancel"}, {"id", 1}});
    phone->send({{"t", "file.get"}, {"id", 5}, {"name", "big.bin"}});
    EXPECT_EQ(next(), (Message{{"t", "dl.begin"}, {"id", 5}, {"name", "big.bin"}, {"size", 70 * 9216}}));
}

TEST_F(FileDownloads, TheWindowsOfEveryDownloadFitWhatALinkMayHoldUnsent) {
    // However slowly a phone reads, downloads under acknowledgements never close its connection.
    Message chunk{{"t", "dl.chunk"},
                  {"id", std::numeric_limits<std::int64_t>::min()},
                  {"seq", std::numeric_limits<std::int64_t>::max()},
                  {"data", std::string(DownloadsRules::chunkBytes * 4 / 3, 'A')}};
    const std::size_t frame = Messages::encode(chunk).size() + 16 + 2;  // the tag and the length
    EXPECT_GE(Conn::maxQueuedBytes, DownloadsRules::maxDownloads * DownloadsRules::window * frame + 512 * 1024);
    EXPECT_LE(Conn::maxQueuedBytes, 8u << 20);
}

TEST_F(FileDownloads, AFileNameThatIsNotUTF8IsOfferedMended) {
    write(root / "caf\xE9.txt", "menu");
    mac.areas().files->offer({root / "caf\xE9.txt"}, phone->identity().pid());
    EXPECT_EQ(next(), (Message{{"t", "file.offer"}, {"push", 1}, {"name", "caf\uFFFD.txt"}, {"size", 4}, {"mime", "text/plain"}}));
    phone->send({{"t", "file.take"}, {"id", 2}, {"push", 1}});
    EXPECT_EQ(next()["name"], "caf\uFFFD.txt");
    EXPECT_EQ(receiveDownload(2), "menu");
}

TEST_F(FileDownloads, OfferedFilesAreTakenOrDeclined) {
    const std::string pid = phone->identity().pid();
    write(root / "report.pdf", "report");
    write(root / "photo.png", "photo");
    std::filesystem::create_directory(root / "Folder");
    mac.areas().files->offer({root / "report.pdf", root / "Folder", root / "photo.png"}, pid);
    EXPECT_EQ(next(), (Message{{"t", "file.offer"}, {"push", 1}, {"name", "report.pdf"}, {"size", 6}, {"mime", "application/pdf"}}));
    EXPECT_EQ(next(), (Message{{"t", "file.offer"}, {"push", 2}, {"name", "photo.png"}, {"size", 5}, {"mime", "image/png"}}));
    auto folder = mac.ui().waitForWarning(0);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->title, "Couldn't send the file");
    EXPECT_EQ(folder->text, "\u201C" "Folder\u201D isn't a file that can be sent");

    phone->send({{"t", "file.take"}, {"id", 8}, {"push", 1}});
    EXPECT_EQ(next(), (Message{{"t", "dl.begin"}, {"id", 8}, {"name", "report.pdf"}, {"size", 6}, {"mime", "application/pdf"}}));
    EXPECT_EQ(receiveDownload(8), "report");
    EXPECT_EQ(ask({{"t", "file.take"}, {"id", 9}, {"push", 1}}), (Message{{"t", "err"}, {"id", 9}, {"code", "not_found"}}));
    EXPECT_EQ(ask({{"t", "file.take"}, {"id", 9}}), (Message{{"t", "err"}, {"id", 9}, {"code", "bad_request"}}));

    phone->send({{"t", "file.decline"}, {"push", 2}});
    phone->send({{"t", "file.decline"}, {"push", 2}});  // already gone
    phone->send({{"t", "file.decline"}, {"push", 7}});  // never offered
    expectSilence();
    auto declined = mac.ui().waitForWarning(1);
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->title, "\u201Cphoto.png\u201D wasn't sent");
    EXPECT_EQ(declined->text, "Pixel didn't take the file.");
    EXPECT_FALSE(mac.ui().waitForWarning(2, std::chrono::milliseconds(200)));

    // An offer lasts two minutes.
    mac.areas().files->offer({root / "report.pdf"}, pid);
    EXPECT_EQ(next()["push"], 3);
    for (int i = 0; i < 4; ++i) {
        mac.advance(30.25, 1);
        phone->ping();  // the session stays alive meanwhile
    }
    EXPECT_EQ(ask({{"t", "file.take"}, {"id", 10}, {"push", 3}}), (Message{{"t", "err"}, {"id", 10}, {"code", "not_found"}}));

    mac.areas().files->offer({root / "report.pdf"}, "somebody else");
    auto absent = mac.ui().waitForWarning(2);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->title, "The phone isn't connected");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Chunks are sealed on the session's own queue; the replies and pushes sent from the server queue
// share that one order and counter, and a phone turned away mid-download still hears why.
TEST_F(FileDownloads, ChunksAndEverythingElseShareTheSessionsOneOrder) {
    write(downloads + "/big.bin", test::pattern(70 * 9216));
    phone->send({{"t", "file.get"}, {"id", 1}, {"name", "big.bin"}});
    EXPECT_EQ(next()["t"], "dl.begin");
    // Answered from the server queue while the window goes out: every frame decrypts in turn.
    phone->send({{"t", "ping"}, {"id", 9}});
    int pongs = 0;
    for (int seq = 0; seq < 64;) {
        auto msg = next();
        if (msg["t"] == "pong") {
            ++pongs;
            continue;
        }
        EXPECT_EQ(msg["seq"], seq++) << msg.dump();
    }
    if (pongs == 0) {
        EXPECT_EQ(next()["t"], "pong");
    }
    phone->send({{"t", "dl.ack"}, {"id", 1}, {"seq", 63}});
    for (int i = 64; i < 70; ++i) EXPECT_EQ(next()["seq"], i);
    EXPECT_EQ(next()["t"], "dl.end");

    phone->send({{"t", "file.get"}, {"id", 2}, {"name", "big.bin"}});
    EXPECT_EQ(next()["t"], "dl.begin");
    mac.server().removePhone(phone->identity().pid());
    // The chunks already on their way may come first; the "bye" still arrives, then the end.
    Message msg = next();
    while (msg["t"] == "dl.chunk") msg = next();
    EXPECT_EQ(msg, (Message{{"t", "bye"}, {"reason", "removed"}}));
    EXPECT_TRUE(phone->waitClosed());
}

}  // namespace
}  // namespace corvane
