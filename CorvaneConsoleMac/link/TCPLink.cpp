#include "CorvaneConsoleMac/link/TCPLink.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace corvane {

// The reading end of a socket whose bytes are read on another queue: a duplicate of its
// descriptor that belongs to that queue's I/O context, so the kernel's copy and the buffers of a
// busy peer stay off the link's queue. Everything here runs on the reading queue, and the last
// reference goes there too.
struct TCPLink::Reader : std::enable_shared_from_this<TCPLink::Reader> {
    tcp::socket sock;
    DispatchQueue& queue;
    OnArrival onData;
    std::weak_ptr<Socket> link;
    std::weak_ptr<TCPLink> owner;
    bool held = false;  // onData asked for a pause: no read waits until resumed
    std::shared_ptr<Reader> keptWhileHeld;  // no read holds it meanwhile
    // Every read lands here, uninitialised and reused while the peer keeps sending: a busy upload
    // costs no allocation per read. Given back when a read finds little, as a quiet peer's would.
    // While it is kept, the next read waits with it and the reactor fills it as bytes come; a
    // quiet peer's socket is only watched, which asks the kernel to watch it anew each time.
    std::unique_ptr<std::uint8_t[]> buffer;
    static constexpr std::size_t keptAfter = 8192;
    // Larger than the link's own reads: a busy peer's bytes come in fewer reads, and the queues
    // after this one wake once per read.
    static constexpr std::size_t size = 4 * TCPLink::receiveChunk;

    Reader(tcp::socket s, DispatchQueue& q, OnArrival d, std::weak_ptr<Socket> l, std::weak_ptr<TCPLink> o)
        : sock(std::move(s)), queue(q), onData(std::move(d)), link(std::move(l)), owner(std::move(o)) {}

    // Reads what has arrived, up to a buffer's worth, without blocking.
    std::size_t readSome(boost::system::error_code& ec) {
        if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        ssize_t n = 0;
        do {
            n = ::recv(sock.native_handle(), buffer.get(), size, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0)
            ec = asio::error::eof;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }

    void read();
    // A read completed with `n` bytes in the buffer, or the socket became readable (`n` is 0).
    void arrived(boost::system::error_code ec, std::size_t n);
    bool deliver(std::size_t n) {
        const bool more = onData(std::span<const std::uint8_t>(buffer.get(), n));
        if (n < keptAfter) buffer.reset();
        return more;
    }
    void resume() {
        if (!held) return;
        held = false;
        auto self = std::move(keptWhileHeld);
        read();
    }
    // The stream ended, failed or was cut: the link's queue hears of it as it would of its own read.
    void ended();
    void stop() {
        boost::system::error_code ignored;
        sock.close(ignored);
        held = false;
        auto self = std::move(keptWhileHeld);  // may be the last reference: this block is on its queue
    }
};

// The sending end of a socket whose large bursts are written on one of the shared writing queues:
// a duplicate of its descriptor that belongs to that queue's I/O context. The link's queue hands it
// one burst at a time and hears back when it is out, so the bytes leave in order; everything here
// runs on the writing queue, and the last reference goes there too.
struct TCPLink::Writer {
    tcp::socket sock;
    DispatchQueue& queue;

    Writer(tcp::socket s, DispatchQueue& q) : sock(std::move(s)), queue(q) {}
};

namespace {

// The queues that write the links' large bursts: a few, shared by every link and kept for the
// life of the program, each link given one in turn.
DispatchQueue& writingQueue() {
    static const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    static DispatchQueue** queues = [] {
        auto** all = new DispatchQueue*[count];
        for (std::size_t i = 0; i < count; ++i)
            all[i] = new DispatchQueue("corvaneconsole.writes", Clock::system(), QualityOfService::utility);
        return all;
    }();
    static std::atomic<std::size_t> next{0};
    return *queues[next.fetch_add(1, std::memory_order_relaxed) % count];
}

// A duplicate of a connected socket's descriptor (which the link may have taken from asio) that
// belongs to `queue`'s I/O context; nothing when one cannot be made.
std::optional<tcp::socket> duplicateOn(int fd, DispatchQueue& queue) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    const int copy = ::dup(fd);
    if (copy < 0) return std::nullopt;
    tcp::socket dup(queue.context());
    boost::system::error_code ec;
    dup.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
    if (ec) {
        ::close(copy);
        return std::nullopt;
    }
    return dup;
}

// Takes what has arrived, as a buffer of its size, without blocking.
Bytes readReady(tcp::socket& sock, boost::system::error_code& ec) {
    Bytes buf;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    const std::size_t ready = ec ? 0 : sock.available(ec);
    buf.resize(std::clamp<std::size_t>(ready, 1, TCPLink::receiveChunk));
    const std::size_t n = ec ? 0 : sock.read_some(asio::buffer(buf), ec);
    buf.resize(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return buf;
}

// The bytes waiting to go out, oldest first. A silent link holds no storage for them: a
// std::deque keeps a map and a block of its own even when empty, which every idle phone would pay
// for. Taken pieces leave their place behind the head, and the places ahead are moved down once
// they are at least as many as those left, so taking stays cheap for a long burst.
class Outbox {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    Bytes& operator[](std::size_t i) { return items_[head_ + i]; }
    Bytes& front() { return items_[head_]; }
    void push_back(Bytes bytes) { items_.push_back(std::move(bytes)); }
    void pop_front() {
        Bytes().swap(items_[head_]);
        ++head_;
        if (empty()) {
            clear();
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        std::vector<Bytes>().swap(items_);
        head_ = 0;
    }

private:
    std::vector<Bytes> items_;
    std::size_t head_ = 0;
};

}  // namespace

// The socket and its outgoing bytes. It outlives the link while a write, a read or the
// closing grace still needs it; everything here runs on the link's queue.
struct TCPLink::Socket : std::enable_shared_from_this<TCPLink::Socket> {
    tcp::socket sock;
    DispatchQueue& queue;
    Outbox outbox;
    std::size_t outboxBytes = 0;
    std::size_t handedOff = 0;  // a burst a writing queue has and has not written yet
    std::shared_ptr<TCPLink::Writer> writer;  // made for the first large burst
    // Waits, on the link's queue, for the writing queue to finish a burst: it keeps this socket
    // as a write of its own would, for as long as the link's queue exists and no longer. Made
    // with the writer, so an idle link carries neither.
    std::unique_ptr<asio::steady_timer> burstOut;
    bool writing = false;
    bool reading = false;
    bool finishing = false;     // close() was called: no new writes, end the stream once drained
    bool shutdownSent = false;  // our end of the stream went out
    bool cancelled = false;
    bool readElsewhere = false;  // a Reader has the incoming bytes
    std::weak_ptr<Reader> reader;
    // Once a Reader has the incoming bytes, this end no longer watches the socket (each arrival
    // would wake the link's queue for nothing): it writes with plain non-blocking sends on the
    // descriptor, and what the socket cannot take at once goes to a writing queue. -1 until then.
    int unwatched = -1;

    Socket(tcp::socket s, DispatchQueue& q) : sock(std::move(s)), queue(q) {}
    ~Socket() {
        if (unwatched >= 0) ::close(unwatched);
        closeWriter();
    }

    int descriptor() { return unwatched >= 0 ? unwatched : sock.native_handle(); }

    // The link's queue stops watching the socket; false when a write of its own still uses it.
    bool stopWatching() {
        if (writing || cancelled || unwatched >= 0) return false;
        boost::system::error_code ec;
        const int fd = sock.release(ec);
        if (ec || fd < 0) return false;
        unwatched = fd;
        return true;
    }

    // The writing queues outlive every link: the duplicate is closed there, which also ends a
    // write still waiting on it.
    void closeWriter() {
        if (!writer) return;
        DispatchQueue& q = writer->queue;
        q.async([w = std::move(writer)] {
            boost::system::error_code ignored;
            w->sock.close(ignored);
        });
    }

    void write(Bytes bytes) {
        if (cancelled || finishing || bytes.empty()) return;
        outboxBytes += bytes.size();
        outbox.push_back(std::move(bytes));
        pump();
    }

    // One write at a time, so the bytes leave in call order.
    void pump() {
        if (writing || cancelled) return;
        if (outbox.empty()) {
            if (finishing && !shutdownSent) endStream();
            return;
        }
        writing = true;
        auto self = shared_from_this();
        // Everything waiting goes in one write: one system call and one wake for a burst of
        // frames (a download's window) rather than one each.
        const std::size_t count = std::min<std::size_t>(outbox.size(), 64);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) bytes += outbox[i].size();
        if (bytes >= TCPLink::handOffBytes && handOff(count)) return;
        if (unwatched >= 0) return sendUnwatched(count);
        std::vector<asio::const_buffer> pieces;
        pieces.reserve(count);
        for (std::size_t i = 0; i < count; ++i) pieces.push_back(asio::buffer(outbox[i]));
        asio::async_write(sock, pieces, [self, count](const boost::system::error_code&, std::size_t) {
            self->queue.async([self, count] {
                self->writing = false;
                if (self->readElsewhere) self->stopWatching();  // it could not while this write was out
                // Errors are not reported; a cancel may have emptied the outbox meanwhile.
                for (std::size_t i = 0; i < count && !self->outbox.empty(); ++i) {
                    self->outboxBytes -= self->outbox.front().size();
                    self->outbox.pop_front();
                }
                self->pump();
            });
        });
    }

    // Has a writing queue write the first `count` pieces of the outbox; false when the socket
    // cannot be given one. The pieces leave the outbox (a cancel meanwhile must not free them
    // under the write) and stay counted as unsent until they are out.
    bool handOff(std::size_t count) {
        if (!writer && !makeWriter()) return false;
        auto burst = std::make_shared<std::vector<Bytes>>();
        burst->reserve(count);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) {
            bytes += outbox.front().size();
            burst->push_back(std::move(outbox.front()));
            outbox.pop_front();
        }
        outboxBytes -= bytes;
        handedOff = bytes;
        burstOut->expires_at(asio::steady_timer::time_point::max());
        burstOut->async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->writing = false;
            self->handedOff = 0;
            self->pump();
        });
        // The writing queue holds this socket only weakly: should the link's queue go first, the
        // burst is dropped with it and nothing comes back.
        auto w = writer;
        w->queue.async([weak = weak_from_this(), w, burst] {
            std::vector<asio::const_buffer> pieces;
            pieces.reserve(burst->size());
            for (const auto& piece : *burst) pieces.push_back(asio::buffer(piece));
            // The write holds the duplicate: a write that goes on in parts needs it until the end.
            asio::async_write(w->sock, pieces, [weak, w, burst](const boost::system::error_code&, std::size_t) {
                if (auto s = weak.lock()) {
                    DispatchQueue& q = s->queue;
                    q.async([s = std::move(s)] { s->burstOut->cancel(); });
                }
            });
        });
        return true;
    }

    // Sends at once what the socket takes of the first `count` pieces; the rest goes to a writing
    // queue, which waits for room. A failed send drops them, as a failed write does.
    void sendUnwatched(std::size_t count) {
        std::vector<iovec> pieces(count);
        for (std::size_t i = 0; i < count; ++i) pieces[i] = {outbox[i].data(), outbox[i].size()};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        ssize_t sent = 0;
        do {
            sent = ::sendmsg(unwatched, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        const bool wouldBlock = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        std::size_t left = sent < 0 ? (wouldBlock ? 0 : SIZE_MAX) : static_cast<std::size_t>(sent);
        std::size_t done = 0;
        while (done < count && left >= outbox.front().size()) {
            left -= outbox.front().size();
            outboxBytes -= outbox.front().size();
            outbox.pop_front();
            ++done;
        }
        if (done < count && left > 0) {  // the first piece not taken whole
            outbox.front().erase(outbox.front().begin(), outbox.front().begin() + static_cast<std::ptrdiff_t>(left));
            outboxBytes -= left;
        }
        writing = false;
        if (done == count || outbox.empty()) return pump();
        writing = true;
        if (!handOff(count - done)) {
            writing = false;
            cancel();  // no way left to write: the connection cannot go on
        }
    }

    bool makeWriter() {
        DispatchQueue& q = writingQueue();
        auto dup = duplicateOn(descriptor(), q);
        if (!dup) return false;
        writer = std::make_shared<TCPLink::Writer>(std::move(*dup), q);
        if (!burstOut) burstOut = std::make_unique<asio::steady_timer>(queue.context());
        return true;
    }

    void endStream() {
        shutdownSent = true;
        boost::system::error_code ignored;
        if (unwatched >= 0)
            ::shutdown(unwatched, SHUT_WR);
        else
            sock.shutdown(tcp::socket::shutdown_send, ignored);
        // With no read waiting there is nothing left to hear: cut now. Otherwise the peer's end
        // (or the grace timer) cuts it, so that closing never discards bytes still unread on our
        // side and turns our last message into a reset.
        if (!reading) cancel();
    }

    void cancel() {
        if (cancelled) return;
        cancelled = true;
        outbox.clear();
        outboxBytes = 0;
        boost::system::error_code ignored;
        sock.close(ignored);
        if (unwatched >= 0) ::close(std::exchange(unwatched, -1));
        // The duplicates keep the connection open until they are closed too, on their own queues;
        // closing the writer's ends a write still waiting there.
        if (auto r = reader.lock()) {
            DispatchQueue& q = r->queue;
            q.async([r = std::move(r)] { r->stop(); });
        }
        closeWriter();
    }

    // A read completed after the link was dropped or had ended: keep draining only while
    // closing, so that our end of the stream can still go out.
    void drain(const boost::system::error_code& ec) {
        if (ec || !finishing || cancelled) {
            cancel();
            return;
        }
        auto self = shared_from_this();
        auto buf = std::make_shared<Bytes>(TCPLink::receiveChunk);
        reading = true;
        sock.async_read_some(asio::buffer(*buf), [self, buf](const boost::system::error_code& e, std::size_t) {
            self->queue.async([self, e] {
                self->reading = false;
                self->drain(e);
            });
        });
    }
};

void TCPLink::Reader::read() {
    if (buffer)
        sock.async_read_some(asio::buffer(buffer.get(), size),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->arrived(ec, n);
                             });
    else
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->arrived(ec, 0);
        });
}

void TCPLink::Reader::arrived(boost::system::error_code ec, std::size_t n) {
    bool more = !ec && (n == 0 || deliver(n));
    // After a wait nothing is read yet; a full buffer may have left bytes behind, and they bring
    // no new readiness.
    bool again = n == 0 || n == size;
    while (!ec && more && again) {
        n = readSome(ec);
        if (n > 0)
            more = deliver(n);
        else
            buffer.reset();  // woken for nothing
        again = n == size;
    }
    if (ec) return ended();
    if (!more) {
        // Bytes left in the socket stay there; an end or a failure shows once reading resumes.
        held = true;
        keptWhileHeld = shared_from_this();
        return;
    }
    read();
}

void TCPLink::Reader::ended() {
    auto s = link.lock();
    if (!s) return;
    DispatchQueue& q = s->queue;
    q.async([s = std::move(s), owner = owner] {
        s->reading = false;
        auto self = owner.lock();
        if (!self || self->ended_) {
            s->cancel();
            return;
        }
        self->reportEnd();
        if (s->finishing) s->cancel();
    });
}

std::shared_ptr<TCPLink> TCPLink::make(tcp::socket socket, DispatchQueue& queue) {
    return std::shared_ptr<TCPLink>(new TCPLink(std::move(socket), queue));
}

TCPLink::TCPLink(tcp::socket socket, DispatchQueue& queue)
    : nw_(std::make_shared<Socket>(std::move(socket), queue)), queue_(queue) {}

TCPLink::~TCPLink() {
    // A link dropped without close() is simply cut; after close() the socket finishes by itself.
    if (!nw_->finishing) nw_->cancel();
}

void TCPLink::start(std::function<void(Bytes)> onData, std::function<void()> onClose) {
    onData_ = std::move(onData);
    onClose_ = std::move(onClose);
    receive();
}

// Only one receive is outstanding at a time, so chunks reach onData in stream order. It waits
// for the socket to become readable and only then takes a buffer the size of what has arrived: a
// silent phone holds no receive buffer at all.
void TCPLink::receive() {
    auto sock = nw_;
    if (sock->readElsewhere) return;
    if (sock->cancelled) {
        reportEnd();
        return;
    }
    std::weak_ptr<TCPLink> weak = weak_from_this();
    sock->reading = true;
    // The handler already runs on the link's queue (the socket belongs to its I/O context); going
    // through the queue once more would only put a reply behind everything else waiting there.
    sock->sock.async_wait(tcp::socket::wait_read, [sock, weak](const boost::system::error_code& waited) {
        if (sock->readElsewhere) return;  // a Reader has the bytes now, and hears the end
        sock->reading = false;
        boost::system::error_code ec = waited;
        Bytes buf;
        if (!ec && !sock->cancelled) {
            // Non-blocking, so that a readiness that meant nothing never stalls the queue.
            buf = readReady(sock->sock, ec);
        } else if (!ec) {
            ec = asio::error::operation_aborted;
        }
        auto self = weak.lock();
        if (!self || self->ended_) {
            sock->drain(ec);
            return;
        }
        if (!buf.empty() && self->onData_) self->onData_(std::move(buf));
        if (!ec) {
            self->receive();
            return;
        }
        // The peer ended its side, or the socket failed or was cancelled.
        self->reportEnd();
        if (sock->finishing) sock->cancel();
    });
}

Link::ReadMore TCPLink::readOn(DispatchQueue& queue, OnArrival onData) {
    auto sock = nw_;
    if (sock->cancelled || sock->finishing || sock->readElsewhere || ended_) return {};
    auto dup = duplicateOn(sock->descriptor(), queue);
    if (!dup) return {};
    auto reader = std::make_shared<Reader>(std::move(*dup), queue, std::move(onData), sock, weak_from_this());
    sock->reader = reader;
    sock->readElsewhere = true;
    sock->reading = true;  // until the reader hears the end
    sock->stopWatching();
    std::weak_ptr<Reader> weakReader = reader;
    queue.async([reader = std::move(reader)] { reader->read(); });
    return [weakReader] {
        if (auto r = weakReader.lock()) r->resume();
    };
}

void TCPLink::deliverArrived() {
    auto sock = nw_;
    if (sock->cancelled || sock->finishing || sock->readElsewhere || ended_ || !onData_) return;
    boost::system::error_code ec;
    if (sock->sock.available(ec) == 0 || ec) return;
    // The read already waiting finds nothing more and waits again; an end or error that comes
    // with these bytes is left for it to report.
    Bytes buf = readReady(sock->sock, ec);
    if (!buf.empty()) onData_(std::move(buf));
}

void TCPLink::reportEnd() {
    if (ended_) return;
    ended_ = true;
    if (onClose_) onClose_();
}

void TCPLink::write(Bytes bytes) { nw_->write(std::move(bytes)); }

std::size_t TCPLink::queued() const { return nw_->outboxBytes + nw_->handedOff; }

void TCPLink::close() {
    auto sock = nw_;
    if (sock->finishing) return;
    sock->finishing = true;
    sock->pump();
    // Whatever happened to the last bytes, the socket is gone a second later. The timer does not
    // keep the socket alive: while a write or read still waits, that operation holds it.
    std::weak_ptr<Socket> weak = sock;
    queue_.asyncAfter(seconds(closeGraceSeconds), [weak] {
        if (auto s = weak.lock()) s->cancel();
    });
}

}  // namespace corvane
