#pragma once
// The TV catalogue: which TV steps exist, which of them a computer may run and with which
// parameters, and per TV brand how a driver reaches and drives a TV of that brand. Read once from
// the document the program ships; never written back. Also the pure rules that judge TV steps
// against it. Everything here is pure and may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

using TVValue = nlohmann::json;

// A TV step that breaks a rule: a sentence for people and a code for phones.
struct TVRuleProblem : std::exception {
    TVRuleProblem(std::string m, std::string c) : message(std::move(m)), code(std::move(c)) {}
    std::string message;
    std::string code;
    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const TVRuleProblem& other) const { return message == other.message && code == other.code; }
};

struct TVCatalogue {
    struct Param {
        std::string type;  // "integer", "string" or "boolean"; anything else fits no value
        std::optional<std::int64_t> min, max, maxBytes;
        bool required = false;
    };
    struct Step {
        std::string id;
        std::string name;
        std::map<std::string, Param> params;
    };
    struct Brand {
        std::string id;
        std::string name;
        std::optional<std::string> connectURL;  // "{address}" stands for the TV's address
        std::optional<std::string> ssdp;
        std::optional<std::string> pairingType;
        std::vector<std::string> permissions;
        std::optional<std::string> pointer;
        std::map<std::string, std::string> queries;
        std::map<std::string, TVValue> steps;  // step id -> template object
    };

    std::string version;
    std::map<std::string, Step> steps;
    std::vector<std::string> computerSteps;
    std::int64_t lateSeconds = 300;
    std::int64_t maxTVs = 10;
    std::map<std::string, Brand> brands;

    // Throws TVRuleProblem "bad_catalogue" for a refused document, nlohmann's parse error for
    // bytes that are not JSON.
    static TVCatalogue parse(std::string_view json);

    struct Checked {
        std::string id;
        TVValue values;  // an object
    };
    // One step object of a button against the computer's steps. Throws TVRuleProblem.
    Checked computerStep(const TVValue& step) const;
    // The step's parameter values from the step object. Throws TVRuleProblem "bad_value".
    static TVValue values(const Step& step, const TVValue& object);

    // The template with every "$name" value replaced by that value (or left out without one).
    static std::optional<TVValue> fill(const std::optional<TVValue>& templ, const TVValue& values);
    // The text with every "{name}" placeholder replaced by its value's text, or "?".
    static std::string fillName(const std::string& text, const TVValue& values);
    // Outside text made one short line: controls become spaces, white space runs become one
    // space, at most 200 characters.
    static std::string text(const TVValue* value);
    static std::string text(const TVValue& value) { return text(&value); }
};

namespace TVRun {

// A lowercase hexadecimal SHA-256: the identity of a TV.
bool isCert(const TVValue* value);
bool isCert(const std::string& text);

// The certificate the run's TV steps address, or nothing when it has none. Throws TVRuleProblem.
using BrandOf = std::function<const TVCatalogue::Brand*(const std::string& cert)>;
std::optional<std::string> tvCert(const std::vector<TVValue>& steps, const TVCatalogue& catalogue,
                                  const BrandOf& brandOf);

// Whether a timer due at `ends` may still run its TV steps at `now`.
template <class Time>
bool inTime(Time ends, Time now, std::int64_t lateSeconds) {
    return std::chrono::duration<double>(now - ends).count() <= static_cast<double>(lateSeconds);
}

}  // namespace TVRun

}  // namespace corvane
