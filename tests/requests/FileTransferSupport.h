#pragma once
// A paired phone and a Mac whose home (and so Downloads) and temporary folder belong to the test.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneConsoleMac/requests/FileTransfers.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

inline std::string sha256Hex(const std::string& bytes) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexEncode(digest);
}

inline std::string base64Of(std::string_view bytes) { return base64Encode(Bytes(bytes.begin(), bytes.end())); }

// Bytes that differ from chunk to chunk, so a chunk out of place shows.
inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 9216) & 0xFF);
    return out;
}

inline std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileTransferTest : public ::testing::Test {
protected:
    static std::string made(const std::string& folder) {
        std::filesystem::create_directories(folder);
        return folder;
    }

    TempFolder root;
    std::string downloads = made(root / "Downloads");
    std::string temps = made(root / "tmp");
    ScopedEnv home{"HOME", root.path()};
    ScopedEnv tmp{"TMPDIR", temps};
    ServerHarness mac;
    std::unique_ptr<PhoneClient> phone;

    void SetUp() override { phone = mac.pairedPhone("Pixel"); }

    // Chunks the link gathers for the disk go on within milliseconds of the server's clock, so
    // the clock moves a little while a test waits for what they bring.
    void gatherTimePasses() { mac.advance(0.002, 0.002); }
    // The next message that is not a "state".
    Message next(Millis wait = kDefaultWait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto msg = phone->receive(Millis(20));
            if (msg && (*msg)["t"] != "state") return *msg;
            if (msg) continue;
            if (std::chrono::steady_clock::now() >= until) throw PhoneError("nothing arrived");
            gatherTimePasses();
        }
    }
    // Whether `condition` comes true within a few seconds.
    bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            gatherTimePasses();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
    // The receiver's temporary files.
    std::vector<std::string> partials() {
        std::vector<std::string> names;
        for (auto& name : entriesOf(temps))
            if (name.starts_with("corvaneconsole-")) names.push_back(name);
        return names;
    }
    Message ask(const Message& request) {
        phone->send(request);
        return next();
    }
    // The file queue has nothing more to say: a listing, queued behind everything sent so far,
    // is the next message.
    void expectSilence() {
        phone->send({{"t", "files.list"}, {"id", 999}});
        auto msg = next();
        EXPECT_EQ(msg["t"], "files") << msg.dump();
    }
    // The whole upload in chunks of the largest size; the reply to "file.end".
    Message upload(std::int64_t id, const std::string& name, const std::string& content) {
        EXPECT_EQ(ask({{"t", "file.begin"}, {"id", id}, {"name", name}, {"size", content.size()}}),
                  (Message{{"t", "ok"}, {"id", id}}));
        std::int64_t seq = 0;
        for (std::size_t at = 0; at < content.size(); at += 9216)
            phone->send({{"t", "file.chunk"}, {"id", id}, {"seq", seq++}, {"data", base64Of(content.substr(at, 9216))}});
        return ask({{"t", "file.end"}, {"id", id}, {"sha256", sha256Hex(content)}});
    }
    void write(const std::string& path, const std::string& content) {
        ASSERT_FALSE(platform::writeFileAtomically(path, content, 0644)) << path;
    }
};

}  // namespace corvane::test
