/*
 * Runs an asynchronous WebSocket server on one thread and lets a test steer it from another. An
 * accepted socket has its upgrade request read and its path checked, then becomes an open session
 * with a read loop that hands messages to the subclass. Outgoing messages wait in a queue per
 * session, and a close waits behind them. Session state belongs to the server's thread, so the
 * public controls post their work there through onServer() and wait; only the count of opened
 * sessions is shared under a mutex.
 */
#include "tests/support/FakeAppServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace corvane::test {

namespace fasio = boost::asio;
namespace fbeast = boost::beast;
namespace fws = fbeast::websocket;
using ftcp = fasio::ip::tcp;

// Pending handlers hold a shared pointer to their session, so it outlives its removal from the
// server's list until the last handler has run.
struct FakeAppServer::Session : std::enable_shared_from_this<FakeAppServer::Session> {
    explicit Session(ftcp::socket socket) : ws(std::move(socket)) {}
    fws::stream<fbeast::tcp_stream> ws;
    fbeast::flat_buffer buffer;
    // Messages still to send, each with a flag that is true for a binary frame.
    std::deque<std::pair<std::string, bool>> outbox;
    bool writing = false;
    bool open = false;
    bool ended = false;
    std::optional<std::uint16_t> closeWith;
};

struct FakeAppServer::Impl {
    fasio::io_context context;
    std::optional<ftcp::acceptor> acceptor;
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<ftcp::socket>> silent;
    bool beSilent = false;
    std::size_t opened = 0;
    mutable std::mutex mutex;  // guards `opened` for readers on other threads
    std::thread thread;
    // Keeps run() from returning while no operation is pending; stop() resets it so the thread can
    // finish.
    std::optional<fasio::executor_work_guard<fasio::io_context::executor_type>> guard;

    // Sends the queue one message at a time, since a Beast stream allows a single write in flight.
    // Calling it at any moment on the server's thread is fine: it returns when a write is running,
    // and that write's handler calls it again.
    void write(const std::shared_ptr<Session>& s) {
        if (s->writing || s->ended || !s->open) return;
        if (s->outbox.empty()) {
            // The close frame goes out only once the queue is empty, so messages queued before it
            // still arrive.
            if (s->closeWith) {
                s->ended = true;
                s->ws.async_close(fws::close_reason(*s->closeWith), [s](const fbeast::error_code&) {});
            }
            return;
        }
        s->writing = true;
        s->ws.binary(s->outbox.front().second);
        s->ws.async_write(fasio::buffer(s->outbox.front().first), [this, s](const fbeast::error_code& ec, std::size_t) {
            s->writing = false;
            if (ec) {
                s->ended = true;
                return;
            }
            // Removed only now because the write's buffer points into this string. Appending to a
            // deque leaves references to its elements valid, so send() may queue more meanwhile.
            s->outbox.pop_front();
            write(s);
        });
    }
};

// Listens before the thread starts, so nothing runs concurrently with listen() here and port() is
// known when the constructor returns.
FakeAppServer::FakeAppServer(std::string path) : impl_(std::make_unique<Impl>()), path_(std::move(path)) {
    impl_->guard.emplace(impl_->context.get_executor());
    listen();
    impl_->thread = std::thread([this] { impl_->context.run(); });
}

FakeAppServer::~FakeAppServer() { stop(); }

// Closing the sockets makes pending operations finish with errors, and without the guard run()
// then returns. A second call finds the thread already joined and does nothing. The handlers call
// the subclass's virtual methods, so the thread must end before the subclass is destroyed.
void FakeAppServer::stop() {
    if (!impl_->thread.joinable()) return;
    fasio::post(impl_->context, [this] {
        fbeast::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        for (auto& s : impl_->sessions) s->ws.next_layer().socket().close(ignored);
        for (auto& s : impl_->silent) s->close(ignored);
        impl_->guard.reset();
    });
    impl_->thread.join();
}

void FakeAppServer::listen() {
    // The port is 0 the first time, so the system picks a free one; later calls bind the number
    // stored below.
    ftcp::endpoint at(fasio::ip::address_v4::loopback(), port_);
    impl_->acceptor.emplace(impl_->context);
    impl_->acceptor->open(at.protocol());
    // Lets the same port be bound again while old connections on it still linger in TIME_WAIT.
    impl_->acceptor->set_option(fasio::socket_base::reuse_address(true));
    impl_->acceptor->bind(at);
    impl_->acceptor->listen();
    port_ = impl_->acceptor->local_endpoint().port();
    accept();
}

void FakeAppServer::accept() {
    impl_->acceptor->async_accept([this](const fbeast::error_code& ec, ftcp::socket socket) {
        if (ec) return;
        if (impl_->beSilent) {
            // Holding the socket keeps the connection open though nothing reads or answers it.
            impl_->silent.push_back(std::make_shared<ftcp::socket>(std::move(socket)));
        } else {
            auto s = std::make_shared<Session>(std::move(socket));
            impl_->sessions.push_back(s);
            s->ws.read_message_max(64 * 1024 * 1024);
            s->ws.set_option(fws::stream_base::decorator([](fws::response_type&) {}));
            // Read the upgrade request first so the path can be checked.
            auto request = std::make_shared<fbeast::http::request<fbeast::http::string_body>>();
            fbeast::http::async_read(s->ws.next_layer(), s->buffer, *request,
                                     [this, s, request](const fbeast::error_code& ec2, std::size_t) {
                // The match is exact, so a query string after the path is refused too.
                if (ec2 || request->target() != path_) {
                    fbeast::error_code ignored;
                    s->ws.next_layer().socket().close(ignored);
                    return;
                }
                s->ws.async_accept(*request, [this, s](const fbeast::error_code& ec3) {
                    if (ec3) return;
                    // Set before opened() runs, because write() sends nothing for a session that
                    // is not open.
                    s->open = true;
                    {
                        std::lock_guard lock(impl_->mutex);
                        ++impl_->opened;
                    }
                    opened(*s);
                    impl_->write(s);
                    // The loop holds itself only through the read it has pending, so it goes
                    // with that read however the session ends, also when the server stops first.
                    auto readLoop = std::make_shared<std::function<void()>>();
                    *readLoop = [this, s, weakLoop = std::weak_ptr(readLoop)] {
                        auto loop = weakLoop.lock();
                        if (!loop) return;
                        s->ws.async_read(s->buffer, [this, s, loop](const fbeast::error_code& ec4, std::size_t) {
                            if (ec4) {
                                s->ended = true;
                                return;
                            }
                            std::string message = fbeast::buffers_to_string(s->buffer.data());
                            // Without this the next read would append its message to the old one.
                            s->buffer.consume(s->buffer.size());
                            if (!s->ended) received(*s, message);
                            impl_->write(s);
                            if (!s->ended) (*loop)();
                        });
                    };
                    (*readLoop)();
                });
            });
        }
        // quit() empties the optional acceptor, so it is tested before accept() uses it.
        if (impl_->acceptor && impl_->acceptor->is_open()) accept();
    });
}

// Must not be called from the server's thread, which would wait for itself, nor after stop(), when
// nothing runs the posted work. The caller waits until the work is done, so capturing by reference
// is sound.
void FakeAppServer::onServer(std::function<void()> work) const {
    std::promise<void> done;
    fasio::post(impl_->context, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<FakeAppServer::Session*> FakeAppServer::openSessions() {
    std::vector<Session*> open;
    for (auto& s : impl_->sessions)
        if (s->open && !s->ended) open.push_back(s.get());
    return open;
}

void FakeAppServer::send(Session& session, std::string text) {
    if (session.ended) return;
    session.outbox.emplace_back(std::move(text), false);
    impl_->write(session.shared_from_this());
}

// Only notes the code; write() sends the close frame when the queue has drained.
void FakeAppServer::close(Session& session, std::uint16_t code) {
    session.closeWith = code;
    impl_->write(session.shared_from_this());
}

void FakeAppServer::quit() {
    onServer([this] {
        fbeast::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        impl_->acceptor.reset();
        for (auto& s : impl_->sessions) {
            // Marked first, so handlers still to come neither write nor start another read.
            s->ended = true;
            s->ws.next_layer().socket().close(ignored);
        }
        impl_->sessions.clear();
        for (auto& s : impl_->silent) s->close(ignored);
        impl_->silent.clear();
    });
}

void FakeAppServer::listenAgain() {
    onServer([this] { listen(); });
}

void FakeAppServer::setSilent(bool silent) {
    onServer([this, silent] { impl_->beSilent = silent; });
}

void FakeAppServer::closeAll(std::uint16_t code) {
    onServer([this, code] {
        for (auto* s : openSessions()) close(*s, code);
    });
}

std::size_t FakeAppServer::sessionsOpened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

// Fills the queues directly because send() marks its messages as text.
void FakeAppServer::sendRawToAll(const std::string& bytes, bool binary) {
    onServer([this, bytes, binary] {
        for (auto* s : openSessions()) {
            s->outbox.emplace_back(bytes, binary);
            impl_->write(s->shared_from_this());
        }
    });
}

}  // namespace corvane::test
