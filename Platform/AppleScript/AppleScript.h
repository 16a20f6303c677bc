#pragma once
// AppleScript texts run in this process, as the system's AppleScript class runs them: a script is
// made from its source, compiled, and executed, which gives either a result or an error with a
// number and a message. Execution is synchronous: it blocks until the target app has answered.
//
// The stand-in runs nothing. Tests tell it, by the exact source text, what a script answers (a
// result, an error, or that it does not compile) and read back the sources executed, in order (the
// newest 1,024). The simulated Mac's parts (its sound, its apps) answer the scripts they know
// through responders, and fail with AppleScript's own errors a script aimed at them in a form they
// don't know. A source that nobody set up and no responder takes is aimed at what the simulated Mac
// doesn't model: it compiles and executes without error and without a result, noted among the
// sources executed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

// The value a script returns: a text, a list of values, raw data, or none of them.
struct AppleEventDescriptor {
    std::optional<std::string> stringValue;
    std::vector<AppleEventDescriptor> items;  // the elements of a list; empty otherwise
    std::vector<std::uint8_t> data;           // the bytes of a data value (an artwork's); empty otherwise
};

struct AppleScriptError {
    std::optional<int> number;  // absent when the system gives none
    std::string message;
};

class AppleScript {
public:
    struct Outcome {
        AppleEventDescriptor result;
        std::optional<AppleScriptError> error;
    };

    explicit AppleScript(std::string source) : source_(std::move(source)) {}

    // False, with the compiler's error when `error` is given, when the source isn't valid
    // AppleScript.
    bool compile(AppleScriptError* error = nullptr);
    // Runs the script, compiling it first when that hasn't been done; a compile error comes back
    // as the error of the run.
    Outcome execute();

    const std::string& source() const { return source_; }

    // Stand-in: what the script with exactly this source answers from now on.
    static void setResult(const std::string& source, AppleEventDescriptor result);
    static void setError(const std::string& source, AppleScriptError error);
    static void setUncompilable(const std::string& source, AppleScriptError error);
    // Stand-in: a part of the simulated Mac that answers the scripts it knows, and nothing for
    // the others. Answers set up by source come first; then responders in the order added.
    // A responder runs under the stand-in's lock: it must not run scripts itself.
    using Responder = std::function<std::optional<Outcome>(const std::string& source)>;
    static void addResponder(Responder responder);
    // Stand-in: a run's failure with one of AppleScript's own errors, as a responder answers.
    static Outcome failure(int number, std::string message) { return {{}, AppleScriptError{number, std::move(message)}}; }
    static constexpr int errorCantMakeType = -1700;  // a value can't be made into the type asked for
    static constexpr int errorNotUnderstood = -1708;  // the target doesn't understand the message
    static constexpr int errorNoSuchObject = -1728;  // what the script names isn't there
    // Stand-in: the sources executed so far, oldest first (compiling alone is not executing).
    static std::vector<std::string> executed();
    // Stand-in: forgets every answer, every responder and every execution.
    static void reset();

private:
    std::string source_;
};

}  // namespace corvane::platform
