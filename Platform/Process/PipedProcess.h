#pragma once
// A child process with pipes to its standard input and output, as Foundation's Process runs one:
// an executable by path, an exact argument vector and an exact environment (nothing inherited),
// standard error to the null device, and no other descriptor of this program (the listener and
// the phones' sockets stay here). Real on Linux: the helper of now playing runs in /usr/bin/perl.
//
// The output and the end of the process are watched on an I/O queue of the process's own; the
// handlers run there. The process is known by a pidfd, so it is never signalled once reaped,
// whatever process later gets its number. Writing to the input of a process that has ended fails
// instead of raising SIGPIPE.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform {

class PipedProcess : public std::enable_shared_from_this<PipedProcess> {
public:
    struct Handlers {
        // Bytes as they arrive; nothing more once the output has ended.
        std::function<void(std::span<const std::uint8_t>)> output;
        // Once, after the process was reaped: its exit status, or the number of the signal that
        // ended it.
        std::function<void(int status)> ended;
    };

    // Starts the process; throws std::system_error when it cannot be started.
    static std::shared_ptr<PipedProcess> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment, Handlers handlers);
    ~PipedProcess();

    int pid() const { return pid_; }
    // Writes all of `text` to the input without blocking; false when the pipe is closed, full or
    // broken. A write cut short closes the input, so no torn line is ever completed by the next.
    bool write(std::string_view text);
    // Closes the input; the helper ends by itself when it sees that.
    void closeInput();
    // SIGTERM, unless it has been reaped already.
    void terminate();

private:
    PipedProcess() = default;
    void readOutput();
    void waitForEnd();

    struct Io;
    std::shared_ptr<DispatchQueue> queue_;
    std::unique_ptr<Io> io_;
    int pid_ = -1;
    int input_ = -1;
    Handlers handlers_;
};

}  // namespace corvane::platform
