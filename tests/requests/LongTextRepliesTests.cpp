// A phone's request may fill the largest message with its text; the reply that names that text
// (an app that isn't installed, an action that doesn't exist, a key that can't be typed) must
// still reach the phone, with the text cut, or as "too_large" with the request's id.
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Spec.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

Message runOf(Message step) { return Message{{"t", "run"}, {"steps", Message::array({std::move(step)})}}; }

// The answer to the request with this id, past any pushes; nothing when none comes.
std::optional<Message> replyWithID(PhoneClient& phone, std::int64_t id) {
    while (auto message = phone.receive()) {
        if (message->contains("id") && (*message)["id"] == id) return message;
    }
    return std::nullopt;
}

TEST(LongTextReplies, EveryRequestAnswersTheLongestTextItTakes) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    using Make = std::function<Message(const std::string&)>;
    const std::pair<const char*, Make> cases[] = {
        {"an app not installed, by name",
         [](const std::string& s) { return runOf({{"open_app", "com.example.none"}, {"app_name", s}}); }},
        {"an app not installed, by id", [](const std::string& s) { return runOf({{"open_app", s}}); }},
        {"an action that doesn't exist", [](const std::string& s) { return runOf({{"action", s}}); }},
        {"a native's text parameter",
         [](const std::string& s) { return runOf({{"action", "audio.set_output"}, {"params", {{"device", s}}}}); }},
        {"an app's volume", [](const std::string& s) {
             return runOf({{"action", "audio.set_app_volume"}, {"params", {{"app", s}, {"level", 50}}}});
         }},
        {"keys", [](const std::string& s) { return runOf({{"keys", s}}); }},
        {"a link", [](const std::string& s) { return runOf({{"open_url", s}}); }},
        {"a folder", [](const std::string& s) { return runOf({{"open_folder", "/" + s}}); }},
        {"a file", [](const std::string& s) { return runOf({{"open_file", "/" + s}}); }},
        {"a command button", [](const std::string& s) { return runOf({{"cmd", s}}); }},
        {"a mouse button", [](const std::string& s) { return runOf({{"click", s}}); }},
        {"an unknown request", [](const std::string& s) { return Message{{"t", "x" + s}}; }},
        {"a timer", [](const std::string& s) { return Message{{"t", "timer.cancel"}, {"timer", s}}; }},
        {"a key", [](const std::string& s) { return Message{{"t", "key.tap"}, {"k", s}}; }},
        {"a command proposal",
         [](const std::string& s) { return Message{{"t", "cmd.propose"}, {"cmd", s}, {"label", "x"}}; }},
        {"a file to fetch", [](const std::string& s) { return Message{{"t", "file.get"}, {"path", "/" + s}}; }},
    };
    std::int64_t id = 100;
    for (const auto& [what, make] : cases) {
        ++id;
        Message request = make("");
        request["id"] = id;
        const std::size_t room = Spec::maxMessageBytes - Messages::encode(request).size();
        request = make(std::string(room, 'a'));
        request["id"] = id;
        ASSERT_EQ(Messages::encode(request).size(), Spec::maxMessageBytes) << what;
        phone->send(request);
        auto reply = replyWithID(*phone, id);
        ASSERT_TRUE(reply) << what << ": no reply";
        EXPECT_LE(Messages::encode(*reply).size(), Spec::maxMessageBytes) << what;
        if (id == 101) {
            // The phone still learns why, and what of its text it was.
            EXPECT_EQ((*reply)["code"], "app_not_installed");
            EXPECT_TRUE((*reply)["detail"].get<std::string>().starts_with("aaaa"));
            EXPECT_LT((*reply)["detail"].get<std::string>().size(), 2000u);
        }
    }
    // The connection is still in order.
    phone->ping(7);
}

}  // namespace
}  // namespace corvane::test
