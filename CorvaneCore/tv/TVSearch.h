#pragma once
// What a phone may ask of a TV search and a wake signal, what counts as the home network and as
// an SSDP answer, and the magic packet. Pure; never throws: a refusal is an empty optional.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

namespace TVSearch {

inline constexpr std::size_t maxKinds = 4;
inline constexpr std::size_t maxAnswers = 12;
inline constexpr std::size_t maxAnswerBytes = 1024;

// The search targets of a request's "ssdp", repeats dropped.
std::optional<std::vector<std::string>> kinds(const nlohmann::json* value);
// The search time of a request's "seconds": 2 when absent, 1 to 5 when given.
std::optional<int> seconds(const nlohmann::json* value);
// Four decimal numbers 0 to 255 in a private or link-local IPv4 range. Each part is read as
// decimal, so "010.0.0.1" is 10.0.0.1 and never an octal number.
bool isHomeIPv4(std::string_view text);
// The four bytes of a dotted decimal IPv4 text (decimal parts only, leading zeros allowed).
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text);
// The target an answer's "ST" line names, when it is one of `targets` and the answer is a 200.
std::optional<std::string> kind(std::string_view answer, const std::vector<std::string>& targets);
// The first 1024 bytes of an answer, not splitting a character, as repaired UTF-8.
std::string text(std::span<const std::uint8_t> answer);
// The M-SEARCH datagram for one target.
std::string request(const std::string& target, int seconds);

// The answers of one search, {"address","text"} in the order they came: a home address's first
// answer for each target searched for. Anyone on the network can answer from any address it
// likes, so an address holds one of the `maxAnswers` places however many targets it answers
// for, and an address in `kept` (a TV this Mac saved) is taken whenever it answers, places or
// not: a flood from other addresses cannot hide a known TV.
class Answers {
public:
    explicit Answers(std::vector<std::string> targets, std::set<std::string> kept = {});
    // Whether the datagram, from `address` (dotted decimal), was taken.
    bool offer(const std::string& address, std::span<const std::uint8_t> datagram);
    const std::vector<nlohmann::json>& list() const { return list_; }

private:
    std::vector<std::string> targets_;
    std::set<std::string> kept_;
    std::set<std::string> placed_;
    std::set<std::pair<std::string, std::string>> seen_;
    std::vector<nlohmann::json> list_;
};

}  // namespace TVSearch

namespace WakeFor {

// 1 to 4 hardware addresses, lowercased with ":" and repeats dropped; nothing when one is bad.
std::optional<std::vector<std::string>> macs(const nlohmann::json* value);
// Up to 4 home IPv4 addresses among the strings of a list.
std::vector<std::string> hosts(const nlohmann::json* value);
// 6 bytes 0xFF then the address 16 times.
std::vector<std::uint8_t> packet(const std::string& mac);
// A hardware address written any common way, as six lowercase groups joined by ":", or
// nothing when it isn't one or is all zeros.
std::optional<std::string> normalised(const std::string& mac);

}  // namespace WakeFor

// What an LG TV's answers mean.
namespace LGReading {

// "on", "off" or "screen_off" from the power-state answer.
std::string power(const nlohmann::json* answer);
// Up to three hardware addresses: the wired, the Wi-Fi, and the software's device id.
std::vector<std::string> macs(const nlohmann::json* network, const nlohmann::json* software);

}  // namespace LGReading

// The error of a TV driver, its session and its link.
struct TVError : std::exception {
    TVError(std::string c, std::string m, std::optional<std::string> d = std::nullopt)
        : code(std::move(c)), message(std::move(m)), detail(std::move(d)) {
        described = code + ": " + message + (detail ? " (" + *detail + ")" : "");
    }
    std::string code;
    std::string message;
    std::optional<std::string> detail;
    std::string described;
    const std::string& description() const { return described; }
    const char* what() const noexcept override { return described.c_str(); }
};

}  // namespace corvane
