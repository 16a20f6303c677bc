/*
 * Pairs each request sent over a TV link with the messages that come back under its id. A request
 * leaves a waiter in a map shared by all requests. A matching message, the time-out or the end of
 * the link then settles it, and the first of these wins. The link's callbacks hold the session
 * weakly, so they don't keep it alive.
 */
#include "CorvaneConsoleMac/tv/SSAPSession.h"

#include "CorvaneCore/tv/SSAPReading.h"

namespace corvane {

namespace {

TVError connectionClosed() { return TVError("closed", "The TV's connection closed."); }

}  // namespace

std::shared_ptr<SSAPSession> SSAPSession::make(std::shared_ptr<TVLink> link) {
    std::shared_ptr<SSAPSession> session(new SSAPSession(link));
    std::weak_ptr<SSAPSession> weak = session;
    link->onMessage = [weak](const std::string& text) {
        if (auto s = weak.lock()) s->receive(text);
    };
    link->onClose = [weak] {
        if (auto s = weak.lock()) s->closed();
    };
    return session;
}

Task<nlohmann::json> SSAPSession::send(json message, double timeout, TVError late, Answer answer) {
    std::string text;
    std::string id;
    try {
        auto it = message.find("id");
        if (!message.is_object() || it == message.end() || !it->is_string()) throw std::invalid_argument("id");
        id = it->get<std::string>();
        // Strict dumping throws on text that isn't valid UTF-8, which ends up as bad_request
        // before anything is registered or sent.
        text = message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        throw TVError("bad_request", "Couldn't write the message.");
    }
    DispatchQueue& queue = link_->queue();
    if (!open_) throw connectionClosed();

    auto outcome = std::make_shared<Pending<json>>(queue);
    auto finish = [weak = weak_from_this(), outcome, id](std::exception_ptr error, json value) {
        if (outcome->settled()) return;
        if (auto s = weak.lock()) s->waiting_.erase(id);
        if (error) outcome->reject(error);
        else outcome->resolve(std::move(value));
    };
    Waiter waiter;
    // A message that `answer` judges to be nothing leaves the waiter and its timer in place, so
    // one request can see several messages before its answer.
    waiter.message = [finish, answer](const json& msg) {
        auto judged = answer(msg);
        if (!judged) return;
        if (auto* error = std::get_if<TVError>(&*judged)) finish(std::make_exception_ptr(*error), json());
        else finish(nullptr, std::get<json>(*judged));
    };
    waiter.fail = [finish](const TVError& error) { finish(std::make_exception_ptr(error), json()); };
    // Registered before the text goes out, so even an immediate answer finds its waiter.
    waiting_[id] = std::move(waiter);
    TimerHandle timer = queue.clock().schedule(
        queue, seconds(timeout), [weakOutcome = std::weak_ptr<Pending<json>>(outcome), weak = weak_from_this(), id, late] {
            auto pending = weakOutcome.lock();
            if (!pending || pending->settled()) return;
            if (auto s = weak.lock()) s->waiting_.erase(id);
            pending->reject(std::make_exception_ptr(late));
        });
    link_->send(text);
    try {
        json result = co_await outcome->wait();
        timer.cancel();
        co_return result;
    } catch (...) {
        timer.cancel();
        throw;
    }
}

void SSAPSession::receive(const std::string& text) {
    auto msg = SSAPReading::message(text);
    if (!msg) return;
    auto waiter = waiting_.find(msg->first);
    if (waiter == waiting_.end()) return;
    // Copied because a final answer erases the waiter from the map, which would destroy the
    // function while it runs.
    auto handle = waiter->second.message;
    handle(msg->second);
}

void SSAPSession::closed() {
    if (!open_) return;
    open_ = false;
    // Moved out first, since each `fail` erases its id from `waiting_` and would otherwise
    // invalidate this loop.
    auto waiters = std::move(waiting_);
    waiting_.clear();
    for (auto& [id, w] : waiters) w.fail(connectionClosed());
    auto notify = std::move(onClose);
    onClose = nullptr;
    if (notify) notify();
}

void SSAPSession::close() {
    auto link = link_;
    link->queue().async([link] { link->close(); });
}

}  // namespace corvane
