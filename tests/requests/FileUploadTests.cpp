// Files from a phone to the Mac over a real session: chunks into a temporary file, checked by size
// and SHA-256, then saved in Downloads under a safe name or put on the pasteboard as a PNG.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvaneConsoleMac/requests/FileReceiver.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/Foundation/FileManager.h"
#include "tests/requests/FileTransferSupport.h"
#include "tests/support/HeldQueue.h"

namespace corvane {
namespace {

using test::FileTransferTest;

Message ok(std::int64_t id) { return {{"t", "ok"}, {"id", id}}; }
Message err(std::int64_t id, const std::string& code, std::optional<std::string> msg = std::nullopt) {
    Message m{{"t", "err"}, {"id", id}, {"code", code}};
    if (msg) m["msg"] = *msg;
    return m;
}

// A 1 by 1 pixel PNG with an alpha channel.
const std::string onePixelPNG = [] {
    auto bytes = bytesFromBase64URL(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    return std::string(bytes->begin(), bytes->end());
}();

using FileUploads = FileTransferTest;

TEST_F(FileUploads, ChunksLandInDownloadsUnderASafeNameThatReplacesNothing) {
    const std::string content = test::pattern(2 * 9216 + 100);
    EXPECT_EQ(upload(1, "..\\..\\notes.txt", content), ok(1));
    EXPECT_EQ(test::contents(downloads + "/notes.txt"), content);
    EXPECT_TRUE(mac.waitForLog("saved a shared file to Downloads"));

    // The same name again, with the digest in capitals, and an empty file without an extension.
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 2}, {"name", "notes.txt"}, {"size", 3}}), ok(2));
    phone->send({{"t", "file.chunk"}, {"id", 2}, {"seq", 0}, {"data", test::base64Of("abc")}});
    std::string upper = test::sha256Hex("abc");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 2}, {"sha256", upper}}), ok(2));
    EXPECT_EQ(upload(3, "README", ""), ok(3));
    EXPECT_EQ(upload(4, "README", ""), ok(4));
    EXPECT_EQ(test::entriesOf(downloads), (std::vector<std::string>{"README", "README 2", "notes 2.txt", "notes.txt"}));
    EXPECT_EQ(test::contents(downloads + "/notes 2.txt"), "abc");
    EXPECT_TRUE(partials().empty());

    // Marked as downloaded, where the volume keeps extended attributes.
    if (auto mark = platform::extendedAttribute(downloads + "/notes.txt", "com.apple.quarantine")) {
        EXPECT_TRUE(mark->starts_with("0083;")) << *mark;
        EXPECT_TRUE(mark->ends_with(";Corvane Remote;")) << *mark;
    }
}

TEST_F(FileUploads, BadUploadsAreRefusedAndLeaveNoPartialFile) {
    struct Case {
        Message begin;
        Message reply;
    };
    const std::vector<Case> refusedAtBegin{
        {{{"name", "a"}}, err(10, "bad_request")},
        {{{"size", 1}}, err(10, "bad_request")},
        {{{"name", "a"}, {"size", -1}}, err(10, "bad_request")},
        {{{"name", "a"}, {"size", 2147483649LL}}, err(10, "bad_request")},
        {{{"name", "a"}, {"size", 1}, {"dest", "desktop"}}, err(10, "bad_request")},
        {{{"name", "a"}, {"size", 1}, {"dest", "clipboard"}, {"mime", "image/jpeg"}},
         err(10, "bad_request", "Only PNG images go on the clipboard")},
        {{{"name", "a"}, {"size", 4194305}, {"dest", "clipboard"}},
         err(10, "too_large", "The image is too big for the clipboard")},
        {{{"name", "a"}, {"size", std::int64_t(1) << 31}}, Message()},  // the largest size: refused only for space
    };
    for (const auto& c : refusedAtBegin) {
        Message begin = c.begin;
        begin["t"] = "file.begin";
        begin["id"] = 10;
        auto reply = ask(begin);
        if (c.reply.is_null())
            EXPECT_TRUE(reply == ok(10) || reply == err(10, "too_large", "Not enough disk space")) << reply.dump();
        else
            EXPECT_EQ(reply, c.reply) << begin.dump();
    }
    phone->send({{"t", "file.cancel"}, {"id", 10}});

    // A chunk out of order ends the upload; so does one past the announced size.
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 11}, {"name", "a.bin"}, {"size", 4}}), ok(11));
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 11}, {"seq", 1}, {"data", test::base64Of("ab")}}), err(11, "bad_request"));
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 11}, {"seq", 0}, {"data", test::base64Of("ab")}}), err(11, "bad_request"));
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 12}, {"name", "a.bin"}, {"size", 4}}), ok(12));
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 12}, {"seq", 0}, {"data", "not base64!"}}), err(12, "bad_request"));
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 13}, {"name", "a.bin"}, {"size", 4}}), ok(13));
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 13}, {"seq", 0}, {"data", test::base64Of("abcde")}}), err(13, "too_large"));
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 14}, {"name", "a.bin"}, {"size", 4}}), ok(14));
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 14}, {"seq", 0}, {"data", std::string(12292, 'A')}}), err(14, "bad_request"));

    // "file.end" without a digest leaves the upload open; a wrong digest or length ends it.
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 15}, {"name", "a.bin"}, {"size", 4}}), ok(15));
    phone->send({{"t", "file.chunk"}, {"id", 15}, {"seq", 0}, {"data", test::base64Of("abc")}});
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 15}}), err(15, "bad_request"));
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 15}, {"sha256", test::sha256Hex("abc")}}),
              err(15, "failed", "The file didn't arrive complete"));
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 15}, {"sha256", test::sha256Hex("abc")}}), err(15, "bad_request"));

    // Without an "id" nothing can be answered.
    phone->send({{"t", "file.begin"}, {"name", "a"}, {"size", 1}});
    expectSilence();
    EXPECT_TRUE(test::entriesOf(downloads).empty());
    EXPECT_TRUE(partials().empty());
}

TEST_F(FileUploads, CancelAndCloseDropThePartialFileSilently) {
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 5}, {"name", "big.bin"}, {"size", 10}}), ok(5));
    phone->send({{"t", "file.chunk"}, {"id", 5}, {"seq", 0}, {"data", test::base64Of("01234")}});
    phone->send({{"t", "file.cancel"}, {"id", 5}});
    // The next chunk is answered from the file queue, after the cancel has run there.
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 5}, {"seq", 1}, {"data", test::base64Of("56789")}}), err(5, "bad_request"));
    EXPECT_TRUE(partials().empty());

    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 6}, {"name", "big.bin"}, {"size", 10}}), ok(6));
    phone->send({{"t", "file.chunk"}, {"id", 6}, {"seq", 0}, {"data", test::base64Of("01234")}});
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 7}, {"name", "other.bin"}, {"size", 10}}), ok(7));
    EXPECT_EQ(partials().size(), 2u);
    phone->close();
    EXPECT_TRUE(mac.ui().waitUntil([&] { return partials().empty(); }));
    EXPECT_TRUE(test::entriesOf(downloads).empty());
}

// The disk refuses the bytes (here the limit on the size of a file this process may write): the
// upload fails whether the refusal comes while chunks arrive or with the last bytes at its end,
// and no partial file reaches Downloads or stays behind.
TEST_F(FileUploads, BytesTheDiskRefusesFailTheUploadWhenEverTheyAreWritten) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_FSIZE, &limit); }
    } restore{before};
    rlimit small = before;
    small.rlim_cur = 40 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Message couldNotSave{{"t", "err"}, {"id", 0}, {"code", "failed"}, {"msg", "Couldn't save the file"}};
    std::int64_t id = 0;
    for (const std::size_t size : {std::size_t{300} * 1024, std::size_t{60} * 1024}) {
        Message expected = couldNotSave;
        expected["id"] = ++id;
        EXPECT_EQ(upload(id, "refused.bin", test::pattern(size)), expected) << size;
        // The chunks after a refused one, and the end, are answered as for an upload that is gone.
        phone->send({{"t", "files.list"}, {"id", 999}});
        for (Message m = next(); m["t"] != "files"; m = next()) EXPECT_EQ(m["code"], "bad_request") << m.dump();
    }
    EXPECT_TRUE(test::entriesOf(downloads).empty());
    EXPECT_TRUE(mac.ui().waitUntil([&] { return partials().empty(); }));
}

// A full chunk moves the session's reading off the server queue; either end closing still ends
// the connection, and the phone's messages still pass the same gates in the same order.
TEST_F(FileUploads, ASessionReadElsewhereStillEndsFromEitherSide) {
    const std::string chunk = test::pattern(9216);
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "big.bin"}, {"size", 3 * chunk.size()}}), ok(1));
    phone->send({{"t", "file.chunk"}, {"id", 1}, {"seq", 0}, {"data", test::base64Of(chunk)}});
    EXPECT_EQ(phone->ping(2)["id"], 2);
    EXPECT_EQ(partials().size(), 1u);
    phone->close();
    EXPECT_TRUE(mac.waitForLog("phone left: Pixel (Wi-Fi): the link ended"));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return partials().empty(); }));

    auto other = mac.pairedPhone("Tablet");
    other->send({{"t", "file.begin"}, {"id", 1}, {"name", "big.bin"}, {"size", 3 * chunk.size()}});
    other->send({{"t", "file.chunk"}, {"id", 1}, {"seq", 0}, {"data", test::base64Of(chunk)}});
    other->send({{"t", "bye"}, {"reason", "done"}});
    EXPECT_TRUE(other->waitClosed());
    EXPECT_TRUE(mac.ui().waitUntil([&] { return partials().empty(); }));
}

// Once a session is moving a file, its chunks go from its reading queue to its file queue: they
// neither wait behind nor hold the queue every phone shares, never overtake the "file.begin" before
// them nor are overtaken by the "file.end" after them, and still pass the gates of "file.chunk".
TEST_F(FileUploads, ChunksGoStraightToTheFileQueueInOrderAndThroughTheGates) {
    const std::string content = test::pattern(4 * 9216);
    auto chunk = [&](std::int64_t id, std::int64_t seq) {
        return Message{{"t", "file.chunk"}, {"id", id}, {"seq", seq}, {"data", test::base64Of(content.substr(seq * 9216, 9216))}};
    };
    // What the file queue has taken in (it writes in batches, so the file's size says less).
    std::atomic<std::size_t> taken{0};
    FileReceiver::setBeforeWriteForTesting([&](std::size_t size) { taken += size; });
    struct Unhook {
        ~Unhook() { FileReceiver::setBeforeWriteForTesting(nullptr); }
    } unhook;
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "one.bin"}, {"size", content.size()}}), ok(1));
    phone->send(chunk(1, 0));  // a full chunk: the reading moves off the server queue
    EXPECT_EQ(phone->ping(2)["id"], 2);
    ASSERT_EQ(partials().size(), 1u);
    // The pong leaves before the block that routed the ping ends, and a chunk decoded before that
    // end rightly waits behind it.
    mac.onQueue([] {});
    {
        test::HeldQueue serverBusy(mac.server().queue());
        for (std::int64_t seq = 1; seq < 4; ++seq) phone->send(chunk(1, seq));
        EXPECT_TRUE(eventually([&] { return taken == content.size(); }))
            << "the chunks waited for the server queue";
    }
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(content)}}), ok(1));

    // Uploads sent without waiting for any answer, with other messages between their chunks.
    for (std::int64_t id = 2; id <= 4; ++id) {
        phone->send({{"t", "file.begin"}, {"id", id}, {"name", "many.bin"}, {"size", content.size()}});
        for (std::int64_t seq = 0; seq < 4; ++seq) {
            phone->send(chunk(id, seq));
            if (seq == id - 1) phone->send({{"t", "ping"}, {"id", 100 + id}});
        }
        phone->send({{"t", "file.end"}, {"id", id}, {"sha256", test::sha256Hex(content)}});
    }
    // The pongs come from the server queue, the "ok"s from the file queue, each in its own order.
    std::vector<Message> oks;
    int pongs = 0;
    for (int i = 0; i < 9; ++i) {
        auto m = next();
        if (m["t"] == "pong") ++pongs;
        else oks.push_back(m);
    }
    EXPECT_EQ(pongs, 3);
    EXPECT_EQ(oks, (std::vector<Message>{ok(2), ok(2), ok(3), ok(3), ok(4), ok(4)}));
    EXPECT_EQ(test::entriesOf(downloads),
              (std::vector<std::string>{"many 2.bin", "many 3.bin", "many.bin", "one.bin"}));
    for (const auto& name : test::entriesOf(downloads)) EXPECT_EQ(test::contents(downloads + "/" + name), content);

    // The gates, and a chunk of no upload.
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 5}, {"name", "gated.bin"}, {"size", content.size()}}), ok(5));
    mac.onQueue([&] { mac.server().setLocked(true); });
    phone->waitFor("state");
    EXPECT_EQ(ask(chunk(5, 0)), err(5, "locked"));
    mac.onQueue([&] { mac.server().setLocked(false); });
    phone->waitFor("state");
    mac.server().setPaused(true);
    phone->waitFor("state");
    EXPECT_EQ(ask(chunk(5, 0)), err(5, "paused"));
    mac.server().setPaused(false);
    phone->waitFor("state");
    EXPECT_EQ(ask(chunk(9, 0)), err(9, "bad_request"));
    for (std::int64_t seq = 0; seq < 4; ++seq) phone->send(chunk(5, seq));
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 5}, {"sha256", test::sha256Hex(content)}}), ok(5));
    EXPECT_EQ(test::contents(downloads + "/gated.bin"), content);

    // Chunks on this way come decoded from where they were read, and get the same errors.
    std::string notBase64 = chunk(6, 0)["data"];
    notBase64[100] = '!';
    const std::vector<std::tuple<std::int64_t, std::string, std::string>> refused = {
        {content.size(), notBase64, "bad_request"},
        {content.size(), std::string(FileReceiver::maxChunkText + 4, 'A'), "bad_request"},
        {100, chunk(6, 0)["data"], "too_large"},
    };
    for (const auto& [size, data, code] : refused) {
        EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 6}, {"name", "refused.bin"}, {"size", size}}), ok(6));
        EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 6}, {"seq", 0}, {"data", data}}), err(6, code)) << code;
    }
    EXPECT_FALSE(std::filesystem::exists(downloads + "/refused.bin"));
}

TEST_F(FileUploads, APhoneClosingWhileItsFileWorkWaitsHoldsNoOtherPhoneUp) {
    auto other = mac.pairedPhone("Tablet");
    // The main queue is busy (a run, a dialog): putting a received image on the pasteboard waits
    // for it, and so does everything behind it on this phone's file queue.
    test::HeldQueue mainBusy(DispatchQueue::main());
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "p.png"}, {"size", onePixelPNG.size()}, {"dest", "clipboard"}}),
              ok(1));
    phone->send({{"t", "file.chunk"}, {"id", 1}, {"seq", 0}, {"data", test::base64Of(onePixelPNG)}});
    phone->send({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(onePixelPNG)}});
    phone->send({{"t", "file.begin"}, {"id", 2}, {"name", "later.bin"}, {"size", 10}});
    phone->close();
    EXPECT_TRUE(mac.waitForLog("phone left: Pixel (Wi-Fi): the link ended"));
    // The server queue never waits for the closed phone's file queue.
    EXPECT_EQ(other->ping(9)["id"], 9);
    mainBusy.release();
    EXPECT_TRUE(mac.ui().waitUntil([&] { return partials().empty(); }));
}

TEST_F(FileUploads, AConnectionHasAtMostFourUploadsUnderWay) {
    for (std::int64_t id = 1; id <= 20; ++id)
        phone->send({{"t", "file.begin"}, {"id", id}, {"name", "f" + std::to_string(id)}, {"size", 10}});
    for (std::int64_t id = 1; id <= 20; ++id) EXPECT_EQ(next(), id <= 4 ? ok(id) : err(id, "busy"));
    EXPECT_EQ(partials().size(), 4u);
    // Starting one over under its own id needs no room; one that ended makes room.
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 4}, {"name", "f4"}, {"size", 2}}), ok(4));
    phone->send({{"t", "file.cancel"}, {"id", 1}});
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 5}, {"name", "f5"}, {"size", 10}}), ok(5));
    EXPECT_EQ(partials().size(), 4u);
}

TEST_F(FileUploads, LockedAndPausedRefuseUploadsWithoutTouchingThem) {
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 7}, {"name", "x.txt"}, {"size", 2}}), ok(7));
    mac.server().setPaused(true);
    phone->waitFor("state");
    EXPECT_EQ(ask({{"t", "file.chunk"}, {"id", 7}, {"seq", 0}, {"data", test::base64Of("hi")}}), err(7, "paused"));
    mac.server().setPaused(false);
    phone->waitFor("state");
    phone->send({{"t", "file.chunk"}, {"id", 7}, {"seq", 0}, {"data", test::base64Of("hi")}});
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 7}, {"sha256", test::sha256Hex("hi")}}), ok(7));
    EXPECT_EQ(test::contents(downloads + "/x.txt"), "hi");
}

TEST_F(FileUploads, APNGGoesOnThePasteboardAndAnythingElseIsRefused) {
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString("before");
    const int changes = pasteboard.changeCount();
    const std::string notPNG = "GIF89a, not a PNG at all";
    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 1}, {"name", "x"}, {"size", notPNG.size()}, {"dest", "clipboard"}}), ok(1));
    phone->send({{"t", "file.chunk"}, {"id", 1}, {"seq", 0}, {"data", test::base64Of(notPNG)}});
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex(notPNG)}}),
              err(1, "failed", "That isn't a PNG image"));
    EXPECT_EQ(pasteboard.changeCount(), changes);
    EXPECT_EQ(pasteboard.string(), std::optional<std::string>("before"));

    EXPECT_EQ(ask({{"t", "file.begin"}, {"id", 2}, {"name", "x.png"}, {"size", onePixelPNG.size()}, {"dest", "clipboard"}}),
              ok(2));
    phone->send({{"t", "file.chunk"}, {"id", 2}, {"seq", 0}, {"data", test::base64Of(onePixelPNG)}});
    EXPECT_EQ(ask({{"t", "file.end"}, {"id", 2}, {"sha256", test::sha256Hex(onePixelPNG)}}), ok(2));
    EXPECT_EQ(pasteboard.data(platform::Pasteboard::Type::png), std::optional<std::string>(onePixelPNG));
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_TRUE(mac.waitForLog("put an image from the phone on the clipboard"));
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(test::entriesOf(downloads).empty());
}

// The receiver by itself, for what a session cannot reach: a dry run and the naming rules.
class Receiver : public ::testing::Test {
protected:
    test::TempFolder root;
    test::ScopedEnv home{"HOME", root.path()};
    test::ScopedEnv tmp{"TMPDIR", root.path()};
    std::vector<std::string> lines;
    std::vector<Message> replies;
    FileReceiver receiver{true, [this](const std::string& line) { lines.push_back(line); }};

    void handle(const Message& msg) {
        receiver.handle(msg, [this](const Message& reply) { replies.push_back(reply); });
    }
};

TEST_F(Receiver, ADryRunChecksEverythingAndSavesNothing) {
    handle({{"t", "file.begin"}, {"id", 1}, {"name", "a.txt"}, {"size", 5}});
    handle({{"t", "file.chunk"}, {"id", 1}, {"seq", 0}, {"data", test::base64Of("hello")}});
    handle({{"t", "file.end"}, {"id", 1}, {"sha256", test::sha256Hex("hello")}});
    EXPECT_EQ(replies, (std::vector<Message>{ok(1), ok(1)}));
    EXPECT_EQ(lines, (std::vector<std::string>{"received file (5 bytes); dry run, not saved"}));
    EXPECT_TRUE(test::entriesOf(root.path()).empty());

    handle({{"t", "file.begin"}, {"id", 2}, {"name", "p.png"}, {"size", onePixelPNG.size()}, {"dest", "clipboard"}});
    handle({{"t", "file.chunk"}, {"id", 2}, {"seq", 0}, {"data", test::base64Of(onePixelPNG)}});
    handle({{"t", "file.end"}, {"id", 2}, {"sha256", test::sha256Hex(onePixelPNG)}});
    EXPECT_EQ(lines.back(), "clipboard image 1\u00D71, alpha true (dry run, not set)");
    EXPECT_TRUE(test::entriesOf(root.path()).empty());

    // An upload still open when the receiver goes leaves nothing behind.
    {
        FileReceiver other(false, nullptr);
        other.handle({{"t", "file.begin"}, {"id", 3}, {"name", "b"}, {"size", 5}}, [](const Message&) {});
        EXPECT_EQ(test::entriesOf(root.path()).size(), 1u);
    }
    EXPECT_TRUE(test::entriesOf(root.path()).empty());
}

// In a child with a mount namespace of its own, whose temporary folder is a small tmpfs while
// Downloads stays on the large disk.
int uploadsIntoAFullTemporaryFolder() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    test::TempFolder root;
    const std::string temps = root / "tmp", downloads = root / "Downloads";
    std::filesystem::create_directories(temps);
    std::filesystem::create_directories(downloads);
    if (::mount("tmpfs", temps.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    int result = 0;
    try {
        test::ScopedEnv home("HOME", root.path()), tmp("TMPDIR", temps);
        test::ServerHarness mac;
        auto phone = mac.pairedPhone("Pixel");
        // The content waits in the temporary folder, which has no room for it.
        auto reply = phone->ask({{"t", "file.begin"}, {"id", 1}, {"name", "a.bin"}, {"size", 10}});
        if (reply != err(1, "too_large", "Not enough disk space")) result = 1;
        for (const auto& name : test::entriesOf(temps))
            if (name.starts_with("corvaneconsole-")) result = 2;
    } catch (const std::exception&) {
        result = 3;
    }
    ::umount(temps.c_str());
    return result;
}

// The child that needs a mount namespace of its own: a fresh run of this test program, since a
// copy of this one made by fork alone would carry the locks its other threads held at that moment.
TEST(UploadSpace, InAMountNamespaceOfItsOwn) {
    if (!std::getenv("CORVANE_UPLOAD_SPACE_CHILD")) GTEST_SKIP() << "run only as the child of the test below";
    ::_exit(uploadsIntoAFullTemporaryFolder());
}

TEST(UploadSpace, TheFolderTheUploadWaitsInMustHaveRoomForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("CORVANE_UPLOAD_SPACE_CHILD", "1", 1);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=UploadSpace.InAMountNamespaceOfItsOwn", nullptr);
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    if (result == 77) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_EQ(result, 0);
}

TEST(ReceivedFileNames, AreCutToOneSafeEntryOfTheFolder) {
    const auto now = test::localTime(2026, 3, 4, 5, 6, 7);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"..\\..\\notes.txt", "notes.txt"},
        {"/etc/passwd", "passwd"},
        {"a/b/", "b"},
        {"12:30 report.pdf", "12-30 report.pdf"},
        {"con.txt", "_con.txt"},
        {"LPT9", "_LPT9"},
        {"COM10", "COM10"},
        {"...hidden. . ", "hidden"},
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},  // a right-to-left override that would disguise the extension
        {"tab\there", "tabhere"},
        {". . .", "Shared file 2026-03-04 05.06.07"},
        {"", "Shared file 2026-03-04 05.06.07"},
        {std::string(199, 'a') + "\u00E9", std::string(199, 'a')},
    };
    for (const auto& [phoneName, saved] : cases) EXPECT_EQ(FileReceiver::cleanName(phoneName, now), saved) << phoneName;
}

TEST(ReceivedFileNames, ATakenNameGetsTheNextFreeNumber) {
    test::TempFolder folder;
    EXPECT_EQ(FileReceiver::uniqueURL(folder.path(), "photo.jpg"), folder / "photo.jpg");
    ASSERT_FALSE(platform::writeFileAtomically(folder / "photo.jpg", "", 0644));
    ASSERT_FALSE(platform::writeFileAtomically(folder / "photo 2.jpg", "", 0644));
    std::filesystem::create_directory(folder / "notes");
    EXPECT_EQ(FileReceiver::uniqueURL(folder.path(), "photo.jpg"), folder / "photo 3.jpg");
    EXPECT_EQ(FileReceiver::uniqueURL(folder.path(), "notes"), folder / "notes 2");
    EXPECT_EQ(FileReceiver::uniqueURL(folder.path(), "archive.tar.gz"), folder / "archive.tar.gz");
}

}  // namespace
}  // namespace corvane
