#include "Platform/Process/PipedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::platform {

namespace asio = boost::asio;

struct PipedProcess::Io {
    explicit Io(asio::io_context& context) : output(context), pidfd(context) {}
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor pidfd;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::mutex mutex;  // guards `reaped` between the I/O queue and terminate()
    bool reaped = false;
};

namespace {

std::system_error lastError(const char* what) { return {errno, std::generic_category(), what}; }

struct Descriptors {
    int fds[2] = {-1, -1};
    ~Descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int release(int i) { return std::exchange(fds[i], -1); }
};

}  // namespace

std::shared_ptr<PipedProcess> PipedProcess::launch(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment, Handlers handlers) {
    // Writing to a pipe whose reader has gone must fail with EPIPE rather than end the program.
    static std::once_flag ignorePipeSignal;
    std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });

    Descriptors in, out;
    if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0) throw lastError("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Only the three standard descriptors reach the child, whatever else is open here and
    // whether or not it was marked close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");

    // Not reaped by anyone yet, so the number is still this child's.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        auto error = lastError("pidfd_open");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw error;
    }

    auto process = std::shared_ptr<PipedProcess>(new PipedProcess());
    process->queue_ = std::make_shared<DispatchQueue>("corvaneconsole.process");
    process->io_ = std::make_unique<Io>(process->queue_->context());
    process->pid_ = pid;
    process->handlers_ = std::move(handlers);
    process->input_ = in.release(1);
    ::fcntl(process->input_, F_SETFL, ::fcntl(process->input_, F_GETFL) | O_NONBLOCK);
    process->io_->output.assign(out.release(0));
    process->io_->pidfd.assign(pidfd);
    process->queue_->async([process] {
        process->readOutput();
        process->waitForEnd();
    });
    return process;
}

PipedProcess::~PipedProcess() {
    if (input_ >= 0) ::close(input_);
    if (!queue_ || !io_) return;
    // The descriptors belong to the queue's I/O context: they are closed and freed on its thread,
    // before the queue goes. The queue is released by that last block, never joined from its own
    // thread; nothing here keeps either.
    auto* queue = queue_.get();
    queue->async([io = std::shared_ptr<Io>(std::move(io_)), queue = std::move(queue_)]() mutable {
        boost::system::error_code ignored;
        io->output.close(ignored);
        io->pidfd.close(ignored);
        io.reset();
        auto last = std::move(queue);
    });
}

void PipedProcess::readOutput() {
    std::weak_ptr<PipedProcess> weak = shared_from_this();
    io_->output.async_read_some(asio::buffer(io_->buffer), [weak](boost::system::error_code error, std::size_t n) {
        auto self = weak.lock();
        if (!self) return;
        if (error || n == 0) {
            // The output has ended: nothing more is read.
            boost::system::error_code ignored;
            self->io_->output.close(ignored);
            return;
        }
        if (self->handlers_.output) self->handlers_.output(std::span<const std::uint8_t>(self->io_->buffer.data(), n));
        self->readOutput();
    });
}

void PipedProcess::waitForEnd() {
    // Held until the child is reaped, even when its owner let go, so no child is left a zombie.
    io_->pidfd.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](
                                                                        boost::system::error_code error) {
        if (error) return;
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self->io_->pidfd.native_handle()), &info,
                     WEXITED) != 0) {
            if (errno == EINTR) self->waitForEnd();
            return;
        }
        {
            std::lock_guard lock(self->io_->mutex);
            self->io_->reaped = true;
        }
        if (self->handlers_.ended) self->handlers_.ended(info.si_status);
    });
}

bool PipedProcess::write(std::string_view text) {
    if (input_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of a line went: whatever came next would finish it into another line, so the
            // input ends here instead.
            if (done > 0) closeInput();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void PipedProcess::closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

void PipedProcess::terminate() {
    std::lock_guard lock(io_->mutex);
    if (io_->reaped) return;
    // The pidfd names this child only; had it been reaped meanwhile, the call fails harmlessly.
    ::syscall(SYS_pidfd_send_signal, io_->pidfd.native_handle(), SIGTERM, nullptr, 0);
}

}  // namespace corvane::platform
