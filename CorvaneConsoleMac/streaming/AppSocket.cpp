/*
 * Runs one Beast WebSocket connection as a chain of asynchronous steps on the given queue's
 * context. start() connects, shakes hands, then begins the read loop and sends what has gathered
 * in the outbox. From there reading and writing each go on by starting the next operation from the
 * last one's handler. The finished flag, set by close() and through it by fail(), stops both
 * loops: the connect, handshake, read and write handlers check it before going on.
 */
#include "CorvaneConsoleMac/streaming/AppSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

#include "CorvaneCore/streaming/OBSProtocol.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct AppSocket::Impl {
    explicit Impl(asio::io_context& context) : ws(context) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::size_t outboxBytes = 0;
    bool open = false;     // the WebSocket handshake is done
    bool writing = false;
    bool finished = false;  // failed or closed: nothing more is reported
};

AppSocket::AppSocket(DispatchQueue& queue, std::string app, std::uint16_t port, std::string path, Handlers handlers)
    : queue_(queue), app_(std::move(app)), port_(port), path_(std::move(path)), handlers_(std::move(handlers)),
      impl_(std::make_unique<Impl>(queue.context())) {}

AppSocket::~AppSocket() { opening_.cancel(); }

void AppSocket::start() {
    auto self = shared_from_this();
    // The timer holds the socket weakly and doesn't keep it alive, while the operations below hold
    // it strongly until they end. It spans connecting, handshake and sign-in together, since
    // nothing but opened() or the end of the socket cancels it.
    opening_ = queue_.asyncAfter(openingTimeout, [weak = weak_from_this()] {
        if (auto s = weak.lock()) s->fail(std::nullopt, s->app_ + " didn't answer");
    });
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), port_);
    impl_->ws.next_layer().async_connect(loopback, [self](const beast::error_code& ec) {
        if (self->impl_->finished) return;
        if (ec) return self->fail(std::nullopt, ec.message());
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // Without an idle limit a quiet app stays connected, however long it says nothing.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        self->impl_->ws.set_option(timeouts);
        self->impl_->ws.read_message_max(obsMaxMessageBytes);
        self->impl_->ws.text(true);
        const std::string host = "127.0.0.1:" + std::to_string(self->port_);
        self->impl_->ws.async_handshake(host, self->path_, [self](const beast::error_code& ec2) {
            if (self->impl_->finished) return;
            if (ec2) return self->fail(std::nullopt, ec2.message());
            self->impl_->open = true;
            self->read();
            // Texts sent before this point are still in the outbox, because write() returns while
            // open is false.
            self->write();
        });
    });
}

void AppSocket::opened() { opening_.cancel(); }

void AppSocket::read() {
    auto self = shared_from_this();
    impl_->ws.async_read(impl_->buffer, [self](const beast::error_code& ec, std::size_t) {
        if (self->impl_->finished) return;
        if (ec) {
            std::optional<std::int64_t> code;
            // A code exists only when the connection ended with a close frame; other read errors
            // report none.
            if (ec == websocket::error::closed) code = self->impl_->ws.reason().code;
            return self->fail(code, ec.message());
        }
        const auto data = self->impl_->buffer.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        // The view points into the read buffer, which is emptied right after the call, so a
        // handler must copy what it wants to keep.
        if (self->handlers_.message) self->handlers_.message(message);
        self->impl_->buffer.consume(self->impl_->buffer.size());
        // Memory grown for a large message, above 65,536 bytes, is given back instead of being
        // held as long as the connection lasts.
        if (self->impl_->buffer.capacity() > 64 * 1024) self->impl_->buffer.shrink_to_fit();
        // The handler may have closed the socket while taking the message.
        if (!self->impl_->finished) self->read();
    });
}

void AppSocket::send(std::string text) {
    if (impl_->finished) return;
    // With 8,000,000 bytes waiting, a text of 388,608 bytes just fits the limit of 8,388,608; one
    // byte more fails the connection.
    if (impl_->outboxBytes + text.size() > maxOutboxBytes) return fail(std::nullopt, "the app doesn't read");
    impl_->outboxBytes += text.size();
    impl_->outbox.push_back(std::move(text));
    write();
}

void AppSocket::write() {
    // Beast allows one async_write at a time, so a text sent during a write waits for that write's
    // handler.
    if (!impl_->open || impl_->writing || impl_->outbox.empty() || impl_->finished) return;
    impl_->writing = true;
    auto self = shared_from_this();
    impl_->ws.async_write(asio::buffer(impl_->outbox.front()), [self](const beast::error_code& ec, std::size_t) {
        self->impl_->writing = false;
        if (self->impl_->finished) return;
        // A failed send shows itself as a failed read.
        if (ec) return;
        // A text leaves the count only once written, so the one on its way still counts towards
        // the limit.
        self->impl_->outboxBytes -= self->impl_->outbox.front().size();
        self->impl_->outbox.pop_front();
        self->write();
    });
}

void AppSocket::fail(std::optional<std::int64_t> closeCode, const std::string& description) {
    if (impl_->finished) return;
    // Closing first sets finished, so a read that this close aborts can't report a second failure.
    close();
    if (handlers_.failed) handlers_.failed(closeCode, description);
}

void AppSocket::close() {
    if (impl_->finished) return;
    impl_->finished = true;
    opening_.cancel();
    impl_->outbox.clear();
    auto self = shared_from_this();
    if (impl_->open && impl_->ws.is_open() && !impl_->writing) {
        // A normal close frame, then the socket goes whatever the app answers.
        impl_->ws.next_layer().expires_after(std::chrono::seconds(1));
        impl_->ws.async_close(websocket::close_code::normal, [self](const beast::error_code&) {
            beast::error_code ignored;
            self->impl_->ws.next_layer().socket().close(ignored);
        });
    } else {
        beast::error_code ignored;
        impl_->ws.next_layer().socket().close(ignored);
    }
}

}  // namespace corvane
