#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <span>
#include <utility>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Spec.h"

using corvane::Bytes;
using corvane::Message;
using corvane::bytesOf;
using corvane::textOf;
namespace Messages = corvane::Messages;
using Messages::MessageError;

namespace {

template <class F>
MessageError messageErrorOf(F&& f) {
    try {
        f();
    } catch (const Messages::Error& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no message error was thrown";
    return {};
}

std::string encoded(const Message& m) { return textOf(Messages::encode(m)); }

// A message {"t":"x","p":"aaa..."} of exactly `size` encoded bytes.
Message messageOfSize(std::size_t size) {
    const std::size_t overhead = std::string(R"({"p":"","t":"x"})").size();
    return Message{{"t", "x"}, {"p", std::string(size - overhead, 'a')}};
}

}  // namespace

TEST(MessagesEncode, CompactWithSortedKeysAtEveryLevel) {
    EXPECT_EQ(encoded({{"t", "ok"}, {"id", 7}}), R"({"id":7,"t":"ok"})");
    Message nested = {{"t", "state"}, {"z", {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}}}, {"a", {3, "s"}}};
    EXPECT_EQ(encoded(nested), R"({"a":[3,"s"],"t":"state","z":{"a":{"x":null,"y":true},"b":1}})");
}

TEST(MessagesEncode, KeysSortByTheirBytes) {
    // Upper case before lower case, and non-ASCII (UTF-8 lead bytes >= 0xC3) after both.
    Message m = {{"t", "x"}, {"\xc3\xa9", 1}, {"Z", 2}, {"a_b", 3}, {"a", 4}};
    EXPECT_EQ(encoded(m), "{\"Z\":2,\"a\":4,\"a_b\":3,\"t\":\"x\",\"\xc3\xa9\":1}");
}

TEST(MessagesEncode, EscapesOnlyQuotesBackslashesAndControls) {
    Message m = {{"t", "x"}, {"s", "a/b \"q\" \\ \n\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f"}};
    EXPECT_EQ(encoded(m), "{\"s\":\"a/b \\\"q\\\" \\\\ \\n\\t\\u0001 caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\",\"t\":\"x\"}");
}

TEST(MessagesEncode, WholeNumbersHaveNoFraction) {
    Message m = {{"t", "x"}, {"a", 3.0}, {"b", -0.0}, {"c", 2.5}, {"d", {1e15, 0.1}}, {"e", -42}};
    EXPECT_EQ(encoded(m), R"({"a":3,"b":0,"c":2.5,"d":[1000000000000000,0.1],"e":-42,"t":"x"})");
    // The caller's message is left as it was.
    EXPECT_TRUE(m["a"].is_number_float());
}

TEST(MessagesEncode, WriterErrorsPassThrough) {
    EXPECT_THROW(Messages::encode({{"t", "x"}, {"s", "\xff"}}), Message::type_error);
    EXPECT_THROW(Messages::encode({{"t", "x"}, {"n", std::nan("")}}), Message::type_error);
    EXPECT_THROW(Messages::encode({{"t", "x"}, {"n", {HUGE_VAL}}}), Message::type_error);
}

TEST(MessagesSize, LimitHoldsOnBothSides) {
    Message exact = messageOfSize(corvane::Spec::maxMessageBytes);
    Bytes wire = Messages::encode(exact);
    EXPECT_EQ(wire.size(), 16384u);
    EXPECT_EQ(Messages::decode(wire), exact);

    Message over = messageOfSize(corvane::Spec::maxMessageBytes + 1);
    EXPECT_EQ(messageErrorOf([&] { Messages::encode(over); }), MessageError::tooLarge);
    std::string overText = over.dump();
    ASSERT_EQ(overText.size(), 16385u);
    EXPECT_EQ(messageErrorOf([&] { Messages::decode(bytesOf(overText)); }), MessageError::tooLarge);
    // Checked before parsing: even malformed input over the limit is "too large".
    EXPECT_EQ(messageErrorOf([&] { Messages::decode(Bytes(20000, '{')); }), MessageError::tooLarge);
}

TEST(MessagesDecode, ReturnsTheWholeObject) {
    Message m = Messages::decode(bytesOf(R"({"t":"run","id":3,"steps":[{"a":1.5}],"x":"caf\u00e9 a\/b"})"));
    EXPECT_EQ(m["t"], "run");
    EXPECT_EQ(m["id"], 3);
    EXPECT_EQ(m["steps"][0]["a"], 1.5);
    EXPECT_EQ(m["x"], "caf\xc3\xa9 a/b");
    EXPECT_EQ(Messages::decode(bytesOf(R"({"t":""})"))["t"], "");
}

TEST(MessagesDecode, RefusesWhatIsNotAMessage) {
    for (const char* text : {"[]", R"([{"t":"x"}])", R"({"t":5})", R"({"t":null})", R"({"t":["x"]})",
                             R"({"type":"x"})", "{}"}) {
        EXPECT_EQ(messageErrorOf([&] { Messages::decode(bytesOf(text)); }), MessageError::notAMessage) << text;
    }
}

TEST(MessagesDecode, ReaderErrorsPassThrough) {
    for (const char* text : {"", "{", R"({"t":"x"} x)", R"({"t":"x",})", "\"t\"", "5", "null", "true",
                             "{\"t\":\"\xff\"}"}) {
        EXPECT_THROW(Messages::decode(bytesOf(text)), Message::parse_error) << text;
    }
}

TEST(MessagesDecode, RefusesNestingDeeperThanTheLimitBeforeParsing) {
    auto nested = [](std::size_t depth, const std::string& inner) {
        return R"({"t":"x","a":)" + std::string(depth - 1, '[') + inner + std::string(depth - 1, ']') + "}";
    };
    // The message counts as one level: 64 levels in all pass, 65 do not.
    EXPECT_NO_THROW(Messages::decode(bytesOf(nested(Messages::maxNesting, "1"))));
    EXPECT_EQ(messageErrorOf([&] { Messages::decode(bytesOf(nested(Messages::maxNesting + 1, "1"))); }),
              MessageError::tooDeep);
    // A message of nothing but brackets, as a phone could send to exhaust the stack.
    std::string deep = R"({"t":"x","a":)" + std::string(8000, '[') + std::string(8000, ']') + "}";
    EXPECT_EQ(messageErrorOf([&] { Messages::decode(bytesOf(deep)); }), MessageError::tooDeep);
    // Brackets inside texts, escaped quotes among them, are not structure.
    std::string quoted = R"({"t":"x","s":"\")" + std::string(100, '[') + R"("})";
    EXPECT_EQ(Messages::decode(bytesOf(quoted))["s"], "\"" + std::string(100, '['));
    // The check the streaming apps' and the helper's readers make first draws the same line.
    EXPECT_FALSE(Messages::nestsDeeperThan(nested(Messages::maxNesting, "1"), Messages::maxNesting));
    EXPECT_TRUE(Messages::nestsDeeperThan(nested(Messages::maxNesting + 1, "1"), Messages::maxNesting));
    EXPECT_TRUE(Messages::nestsDeeperThan(deep, Messages::maxNesting));
    EXPECT_FALSE(Messages::nestsDeeperThan(quoted, 1));
}

TEST(MessagesSize, EncodedTextSizeCountsEscapes) {
    for (std::string text : {std::string(""), std::string("caf\xc3\xa9 a/b"), std::string("\"q\" \\"),
                             std::string("\n\t\x01\x1f\x7f"), std::string(300, '"')}) {
        const std::string written = Message(text).dump(-1, ' ', false, Message::error_handler_t::strict);
        EXPECT_EQ(Messages::encodedTextSize(text), written.size() - 2) << written;
    }
}

namespace {

// Long texts take a shorter way through the reader and the writer; what comes out must be what
// nlohmann makes of the same text, wherever such a text stands and whatever surrounds it.
TEST(MessagesLongTexts, ReadAndWrittenExactlyAsNlohmannDoes) {
    const std::string plain(5000, 'Q');
    const std::string edge(256, '/');
    const std::string shortText(255, 'A');
    const std::vector<std::string> texts = {
        R"({"t":"file.chunk","id":3,"seq":0,"data":")" + plain + R"("})",
        R"({"data" : ")" + edge + R"(" , "t":"x","z":[")" + plain + R"(",{"k":")" + plain + R"("}]})",
        R"({"t":"x","a":")" + shortText + R"(","b":")" + plain + R"(\n"})",            // an escape keeps it in place
        R"({"t":"x","a":")" + plain + "\u00e9" + R"("})",                                  // and so does non-ASCII
        R"({"t":"x",")" + plain + R"(":1})",                                                // a long key
        R"({"t":"x","a":")" + plain + R"(","b":"\u0000"})",                                // a spelled NUL
        R"({"t":"x","a":")" + plain + R"(","a":"later"})",                                 // the last of a key wins
        R"({"t":"x","a":"later","a":")" + plain + R"("})",
        R"({"t":"x","a":"\"","b":")" + plain + R"("})",                                    // an escaped quote before
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const Message decoded = Messages::decode(bytesOf(text));
        EXPECT_EQ(decoded, Message::parse(text));
        EXPECT_EQ(encoded(decoded), decoded.dump(-1, ' ', false, Message::error_handler_t::strict));
    }
    // Malformed text is refused just the same.
    for (const std::string& bad : {R"({"t":"x","a":")" + plain + R"(" "b"})", R"({"t":"x","a":")" + plain,
                                   R"({"t":"x","a":")" + plain + "\x01" + R"("})", R"([")" + plain + R"(":1])"}) {
        EXPECT_THROW(Messages::decode(bytesOf(bad)), Message::parse_error) << bad.substr(0, 40);
    }
    // The writer's own errors still come through where a long text is not valid UTF-8.
    EXPECT_THROW(Messages::encode({{"t", "x"}, {"a", plain + "\xff"}}), Message::type_error);
}

}  // namespace

namespace {

// A file's chunk is read by a second parser, and a download's chunk written directly: both must
// give exactly what the general reader and writer give, and refuse exactly what they refuse.
TEST(MessagesChunks, ReadAndWrittenExactlyAsTheGeneralPathDoes) {
    const std::string data(12288, 'Q');
    const std::vector<std::string> texts = {
        R"({"t":"file.chunk","id":3,"seq":0,"data":")" + data + R"("})",
        R"({"data":")" + data + R"(","id":18446744073709551615,"seq":-4,"t":"file.chunk"})",
        " {\"t\" : \"file.chunk\",\n\"id\":-9223372036854775808, \"seq\":7,\"data\":\"" + data + "\",\"x\":\"\xc3\xa9\"} ",
        R"({"t":"file.chunk","id":1.0,"seq":0,"data":")" + data + R"("})",                 // not an integer
        R"({"t":"file.chunk","id":1,"seq":1e2,"data":")" + data + R"("})",
        R"({"t":"file.chunk","id":1,"seq":184467440737095516150,"data":")" + data + R"("})",  // beyond 64 bits
        R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"(","data":"later"})",   // a repeated key
        R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"(","o":{"a":[true,null]}})",
        R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"(\u00e9"})",             // an escape
        R"({"t":"file.chunks","id":1,"seq":0,"data":")" + data + R"("})",
        R"({"id":1,"seq":0,"data":")" + data + R"(","note":"file.chunk","t":5})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 70));
        try {
            EXPECT_EQ(Messages::decode(bytesOf(text)).dump(), Message::parse(text).dump());
        } catch (const Messages::Error& e) {
            EXPECT_EQ(e.kind, MessageError::notAMessage);
            EXPECT_FALSE(Message::parse(text).value("t", Message()).is_string());
        }
    }
    for (const std::string& bad : {
             R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"(" "x":1})",
             R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"("} trailing)",
             R"({"t":"file.chunk","id":01,"seq":0,"data":")" + data + R"("})",
             R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + "\xff" + R"("})",
             R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + "\x01" + R"("})",
             R"({"t":"file.chunk","id":1,"seq":0,"data":")" + data + R"(")",
             R"(["file.chunk",")" + data + R"("])",
         }) {
        SCOPED_TRACE(bad.substr(bad.size() - 20));
        bool refused = false;
        try {
            Messages::decode(bytesOf(bad));
        } catch (const Message::parse_error&) {
            refused = true;
        } catch (const Messages::Error& e) {
            refused = e.kind == MessageError::notAMessage && Message::parse(bad).is_array();
        }
        EXPECT_TRUE(refused);
    }

    for (std::size_t size : {0, 1, 2, 3, 4, 9215, 9216}) {
        Bytes content(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 37 + 11);
        for (auto [id, seq] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {7, 123456}, {-3, 9}, {INT64_MIN, INT64_MAX}}) {
            Message general{{"t", "dl.chunk"}, {"id", id}, {"seq", seq}, {"data", corvane::base64Encode(content)}};
            EXPECT_EQ(textOf(Messages::encodeDownloadChunk(id, seq, content)), encoded(general)) << size;
        }
    }
}

// Asked to, the chunk parser gives "data" as the bytes its Base64 stands for; text it cannot
// decode, or longer than it was asked to decode, stays text, as the general path gives it.
TEST(MessagesChunks, DataDecodedWhereAskedAndOnlyWhereItIsBase64) {
    Bytes content(9216);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string good = corvane::base64Encode(content);
    std::string bad = good;
    bad[100] = '!';
    const std::string withPadding = corvane::base64Encode(Bytes(content.begin(), content.end() - 1));
    auto decoded = [](const std::string& data, std::size_t upTo) {
        Bytes text = bytesOf(R"({"t":"file.chunk","id":3,"seq":0,"data":")" + data + R"("})");
        const std::size_t size = text.size();
        text.resize(size + Messages::decodePadding);
        return Messages::decodePadded(std::span(text).first(size), upTo);
    };
    EXPECT_EQ(decoded(good, good.size())["data"], Message::binary(content));
    EXPECT_EQ(decoded(withPadding, good.size())["data"], Message::binary(Bytes(content.begin(), content.end() - 1)));
    for (const auto& [data, upTo] : {std::pair{good, good.size() - 4}, {good, std::size_t{0}}, {bad, good.size()},
                                     {good.substr(0, good.size() - 1), good.size()}}) {
        EXPECT_EQ(decoded(data, upTo)["data"], data) << upTo;
    }

    // Wherever else "data" stands, what comes out is what the general path reads (or refuses),
    // with only a top-level "data" given as bytes.
    const std::vector<std::string> texts = {
        R"({"t":"file.chunk","id":3,"seq":0,"data" : ")" + good + R"("})",
        R"({"t":"file.chunk","id":3,"seq":0,"data":")" + good + R"(","data":""})",
        R"({"t":"file.chunk","id":3,"seq":0,"x":"data","data":")" + good + R"("})",
        R"({"t":"file.chunk","id":3,"seq":0,"x":{"data":")" + good + R"("}})",
        R"({"t":"file.chunk","id":3,"seq":0,"x":""data":")" + good + R"("})",
        R"({"t":"file.chunk","id":3,"seq":0,"x":"data":")" + good + R"("})",
        R"({"t":"file.chunk","id":3,"seq":0,"data":")" + good + R"(")",
        R"({"t":"file.chunk","id":3,"seq":0,"data":")" + good + R"("}x)",
        R"({"t":"file.chunks","id":3,"seq":0,"data":")" + good + R"("})",
        R"({"data":")" + good + R"(","t":"file.chunk","id":3,"seq":0,"n":"é"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(text.size() - 40));
        Bytes padded = bytesOf(text);
        padded.resize(text.size() + Messages::decodePadding);
        std::optional<Message> general, read;
        try {
            general = Messages::decode(bytesOf(text));
        } catch (const std::exception&) {
        }
        try {
            read = Messages::decodePadded(std::span(padded).first(text.size()), good.size());
        } catch (const std::exception&) {
        }
        ASSERT_EQ(general.has_value(), read.has_value());
        if (!read) continue;
        if (auto it = read->find("data"); it != read->end() && it->is_binary()) *it = corvane::base64Encode(it->get_binary());
        EXPECT_EQ(*read, *general);
    }
}

}  // namespace
