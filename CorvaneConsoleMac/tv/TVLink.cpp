#include "CorvaneConsoleMac/tv/TVLink.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "CorvaneCore/tv/TVSearch.h"
#include "CorvaneCore/tv/TVURL.h"

namespace corvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What the handshake saw, shared between the check and the outcome.
struct Seen {
    std::string pin;
    std::optional<std::string> certificate;
    bool changed = false;
};

std::string lowerText(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isHexDigest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole verification of the server: the leaf's SHA-256 against the pin, nothing else.
int pinnedLeaf(X509_STORE_CTX* store, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    seen->certificate.reset();
    if (leaf) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(leaf, &der);
        if (length > 0) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(der, static_cast<std::size_t>(length), digest);
            static const char* hex = "0123456789abcdef";
            std::string text;
            for (unsigned char b : digest) {
                text += hex[b >> 4];
                text += hex[b & 15];
            }
            seen->certificate = text;
        }
        OPENSSL_free(der);
    }
    const bool accepted = seen->certificate && *seen->certificate == seen->pin;
    seen->changed = !accepted;
    if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return accepted ? 1 : 0;
}

}  // namespace

// A client context whose whole verification of the server is the pin; set up before any TLS
// session is made from it, since a session takes its verify settings when it is made.
ssl::context pinnedContext(Seen* seen) {
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_cert_verify_callback(context.native_handle(), pinnedLeaf, seen);
    return context;
}

// The stream and what its operations use. The link owns it, and every operation under way holds
// it too, so the memory they work on stays while they run; none of them holds the link.
//
// The writer lives here rather than in the link: what the link was handed to send goes out in
// order, then the close message when one was asked for, even once the link's owner let go of it
// (a driver closing right after its last button press). Each message stays in the outbox until
// its write has finished with it.
struct TVLink::Impl {
    explicit Impl(DispatchQueue& queue)
        : queue(&queue), context(pinnedContext(&seen)), resolver(queue.context()), stream(queue.context(), context) {}
    // Cancels whatever is under way; the operations end with an error and let go of the stream.
    // Messages still being written then never reach the TV: the connection is reset, so what
    // waits in the system's buffers for a TV that stopped reading goes with it.
    void shut() {
        shutDown = true;
        resolver.cancel();
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream).socket();
        if (!outbox.empty()) socket.set_option(tcp::socket::linger(true, 0), ignored);
        else socket.shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).close();
    }
    // The link ends; without an owner there is nobody to tell, and the stream just shuts.
    void finished() {
        if (auto link = owner.lock()) link->end();
        else shut();
    }
    static void pump(const std::shared_ptr<Impl>& impl);
    static void released(const std::shared_ptr<Impl>& impl);

    DispatchQueue* queue;
    Seen seen;
    ssl::context context;
    tcp::resolver resolver;
    ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::weak_ptr<TVLink> owner;
    bool writing = false;  // a message or the close message
    bool closeWanted = false;
    bool closeStarted = false;
    bool ownerGone = false;
    bool shutDown = false;
};

void TVLink::Impl::pump(const std::shared_ptr<Impl>& impl) {
    if (impl->writing || impl->shutDown) return;
    if (!impl->outbox.empty()) {
        impl->writing = true;
        impl->stream.text(true);
        impl->stream.async_write(asio::buffer(impl->outbox.front()), [impl](beast::error_code ec, std::size_t) {
            impl->writing = false;
            impl->outbox.pop_front();
            if (ec) return impl->finished();
            pump(impl);
        });
        return;
    }
    if (impl->closeWanted && !impl->closeStarted) {
        impl->closeStarted = true;
        impl->writing = true;
        impl->stream.async_close(ws::close_code::normal, [impl](beast::error_code) {
            impl->writing = false;
            impl->finished();
        });
        return;
    }
    if (impl->ownerGone) impl->shut();
}

// On the queue, once the owner let go. With nothing left to write the stream shuts at once;
// otherwise the outbox drains first, for at most a second, however slowly the TV reads.
void TVLink::Impl::released(const std::shared_ptr<Impl>& impl) {
    impl->ownerGone = true;
    if (impl->shutDown) return;
    if (impl->outbox.empty()) return impl->shut();
    // A close asked for earlier already bounds it.
    if (impl->closeWanted) return;
    impl->queue->clock().schedule(*impl->queue, seconds(1.0), [weak = std::weak_ptr<Impl>(impl)] {
        if (auto i = weak.lock()) i->shut();
    });
}

// The first outcome of an opening wins; later ones find it finished.
struct TVLink::Opening {
    bool finished = false;
    Done done;
    TimerHandle timer;
};

void TVLink::finish(const std::shared_ptr<Opening>& opening, const std::shared_ptr<TVLink>& link,
                    std::optional<TVLinkError> error) {
    if (opening->finished) return;
    opening->finished = true;
    opening->timer.cancel();
    if (error) {
        link->impl_->shut();
        link->ended_ = true;
        opening->done(nullptr, error);
        return;
    }
    opening->done(link, std::nullopt);
    link->receive();
}

TVLink::TVLink(DispatchQueue& queue, std::string certificate)
    : queue_(&queue), certificate_(std::move(certificate)), impl_(std::make_shared<Impl>(queue)) {}

// The owner let go: what is under way on the stream stops, on the queue, where the stream is used,
// once what the link was handed has been written. When the queue's I/O context is going away
// instead, it drops this block unrun, and the stream goes with the last operation it destroys.
TVLink::~TVLink() {
    auto executor = impl_->stream.get_executor();
    asio::post(executor, [impl = std::move(impl_)] { Impl::released(impl); });
}

void TVLink::open(const std::string& urlText, const std::string& pinText, DispatchQueue& queue, double timeout,
                  Done done) {
    auto fail = [&queue, &done](std::string code, std::string message) {
        queue.async([done, error = TVLinkError{std::move(message), std::move(code)}] { done(nullptr, error); });
    };
    auto url = TVURL::parse(urlText);
    if (!url || lowerText(url->scheme) != "wss" || url->host.empty())
        return fail("bad_request", "a computer only uses a TV's encrypted link (wss)");
    const std::string pin = lowerText(pinText);
    if (!isHexDigest(pin)) return fail("bad_request", "the certificate isn't a SHA-256");

    std::shared_ptr<TVLink> link(new TVLink(queue, pin));
    Impl& impl = *link->impl_;
    impl.seen.pin = pin;
    impl.owner = link;

    auto opening = std::make_shared<Opening>();
    opening->done = std::move(done);
    auto finish = [opening, link](std::optional<TVLinkError> error) { TVLink::finish(opening, link, std::move(error)); };
    auto failed = [link, finish](const beast::error_code& ec) {
        if (link->impl_->seen.changed) return finish(TVLinkError{"the TV's certificate has changed", "identity_changed"});
        finish(TVLinkError{"couldn't connect: " + ec.message(), "unreachable"});
    };
    // Held weakly by the clock, which may outlive the queue; the steps under way hold the opening.
    opening->timer = queue.clock().schedule(
        queue, seconds(timeout), [weakOpening = std::weak_ptr<Opening>(opening), weakLink = std::weak_ptr<TVLink>(link)] {
            auto o = weakOpening.lock();
            auto l = weakLink.lock();
            if (o && l) TVLink::finish(o, l, TVLinkError{"timed out", "timeout"});
        });

    // An IPv4 text is read here, as decimal, and never handed to a resolver that would read its
    // leading zeros as octal and connect somewhere else.
    std::string host = url->host;
    if (auto bytes = TVSearch::ipv4(host)) {
        host = std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) + "." + std::to_string((*bytes)[2]) + "." +
               std::to_string((*bytes)[3]);
    } else if (host.find_first_not_of("0123456789.") == std::string::npos ||
               host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos) {
        finish(TVLinkError{"couldn't connect: not an address", "unreachable"});
        return;
    }
    const std::string port = std::to_string(url->port.value_or(443));
    const std::string hostHeader = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    const std::string target = url->target;
    auto connect = [link, opening, failed, finish, hostHeader, target](const tcp::resolver::results_type& found) {
        auto& tcpStream = beast::get_lowest_layer(link->impl_->stream);
        tcpStream.async_connect(found, [link, opening, failed, finish, hostHeader, target](beast::error_code ec,
                                                                                         const tcp::endpoint&) {
            if (opening->finished) return;
            if (ec) return failed(ec);
            auto& tcpStream = beast::get_lowest_layer(link->impl_->stream);
            tcpStream.socket().set_option(tcp::no_delay(true), ec);
            link->impl_->stream.next_layer().async_handshake(
                ssl::stream_base::client, [link, opening, failed, finish, hostHeader, target](beast::error_code ec) {
                    if (opening->finished) return;
                    if (ec) return failed(ec);
                    auto& stream = link->impl_->stream;
                    stream.read_message_max(maxMessageBytes);
                    stream.auto_fragment(false);
                    stream.text(true);
                    stream.set_option(ws::stream_base::decorator([](ws::request_type& req) {
                        req.set(beast::http::field::user_agent, "Corvane Remote");
                    }));
                    stream.async_handshake(hostHeader, target, [failed, finish, opening](beast::error_code ec) {
                        if (opening->finished) return;
                        if (ec) return failed(ec);
                        finish(std::nullopt);
                    });
                });
        });
    };
    // Numeric hosts skip the resolver; names (never a TV's saved address) go through it.
    impl.resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                [opening, failed, connect](beast::error_code ec, tcp::resolver::results_type found) {
                                    if (opening->finished) return;
                                    if (ec) return failed(ec);
                                    connect(found);
                                });
}

Task<std::shared_ptr<TVLink>> TVLink::open(const std::string& url, const std::string& pin, DispatchQueue& queue,
                                           double timeout, std::function<void(TVLink&)> then) {
    auto outcome = std::make_shared<Pending<std::shared_ptr<TVLink>>>(queue);
    open(url, pin, queue, timeout, [outcome, then](std::shared_ptr<TVLink> link, std::optional<TVLinkError> error) {
        if (error) return outcome->reject(std::make_exception_ptr(TVError(error->code, error->message)));
        if (then) then(*link);
        outcome->resolve(link);
    });
    co_return co_await outcome->wait();
}

// Holds the link weakly: a link nobody holds any more stops receiving.
void TVLink::receive() {
    if (ended_) return;
    impl_->stream.async_read(impl_->buffer, [weak = weak_from_this(), impl = impl_](beast::error_code ec, std::size_t) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        if (ec) return self->end();
        std::string text;
        const bool deliver = impl->stream.got_text() && impl->buffer.size() > 0 && self->onMessage;
        if (deliver) text = beast::buffers_to_string(impl->buffer.data());
        impl->buffer.consume(impl->buffer.size());
        if (deliver) self->onMessage(text);
        self->receive();
    });
}

void TVLink::send(const std::string& text) {
    if (ended_ || closing_) return;
    impl_->outbox.push_back(text);
    Impl::pump(impl_);
}

// What was sent before goes out first; the close message follows it.
void TVLink::close() {
    if (ended_ || closing_) return;
    closing_ = true;
    queue_->clock().schedule(*queue_, seconds(1.0),
                             [weak = weak_from_this(), weakImpl = std::weak_ptr<Impl>(impl_)] {
                                 if (auto self = weak.lock()) self->end();
                                 else if (auto impl = weakImpl.lock()) impl->shut();
                             });
    impl_->closeWanted = true;
    Impl::pump(impl_);
}

void TVLink::end() {
    if (ended_) return;
    ended_ = true;
    impl_->shut();
    auto closed = std::move(onClose);
    onClose = nullptr;
    onMessage = nullptr;
    if (closed) closed();
}

}  // namespace corvane
