/*
 * Speaks JSON-RPC as a client over hooks, so it never touches a socket itself. Each request's
 * callback is filed in waiting_ under its number before the text goes out, and handle() takes it
 * back out when the answer arrives. An answer that is only a promise moves the callback to
 * promises_, keyed by resource id, until a later event settles it. start() has to sign in before
 * request() lets anything through. Once end() has run, all input is ignored and new requests fail
 * at once.
 */
#include "CorvaneCore/streaming/SLProtocol.h"

#include "CorvaneCore/streaming/OBSProtocol.h"

namespace corvane {

const std::pair<const char*, const char*> SLProtocol::events[10] = {
    {"ScenesService", "sceneSwitched"},           {"ScenesService", "sceneAdded"},
    {"ScenesService", "sceneRemoved"},            {"StreamingService", "streamingStatusChange"},
    {"StreamingService", "recordingStatusChange"}, {"StreamingService", "replayBufferStatusChange"},
    {"AudioService", "audioSourceUpdated"},       {"SourcesService", "sourceUpdated"},
    {"SourcesService", "sourceAdded"},            {"SourcesService", "sourceRemoved"},
};

SLProtocol::SLProtocol(std::string token, Hooks hooks) : token_(std::move(token)), hooks_(std::move(hooks)) {}

void SLProtocol::start() {
    if (started_ || ended_) return;
    started_ = true;
    // Goes straight to send(), because request() refuses until signedIn_ is set. The counter is
    // raised before use, so the sign-in is number 1 and the ten subscriptions are 2 to 11.
    send(++nextID_, "TcpServerService", "auth", Message::array({token_}), [this](SLReply reply) {
        // end() also settles this callback if it is still waiting, with ended_ already set, and
        // there is nothing left to do then.
        if (ended_) return;
        if (!reply.ok) {
            if (reply.message.find("Invalid token") != std::string::npos)
                end(SLEnding::wrongToken, reply.message);
            else
                end(SLEnding::closed, reply.message);
            return;
        }
        // Set before the ready hook runs, so requests made from inside that hook pass the check in
        // request().
        signedIn_ = true;
        for (const auto& [resource, method] : events) {
            // The answers are ignored, but each subscription holds a place in waiting_ until it is
            // answered and so counts toward maxWaiting.
            send(++nextID_, resource, method, Message::array(), [](SLReply) {});
        }
        if (hooks_.ready) hooks_.ready();
    });
}

void SLProtocol::receive(std::string_view bytes) {
    if (ended_) return;
    // Bytes that don't parse to a message are dropped, and the connection goes on.
    if (auto message = parseObject(bytes, obsMaxMessageBytes)) handle(*message);
}

void SLProtocol::failed(const std::string& description) {
    if (ended_) return;
    // The description reaches only the end hook. Callbacks still waiting get the fixed
    // connectionEnded() reply instead.
    end(signedIn_ ? SLEnding::closed : SLEnding::refused, description);
}

void SLProtocol::request(const std::string& resource, const std::string& method, Message args,
                         std::function<void(SLReply)> done) {
    // Both refusals call `done` before request() returns, so a caller must be ready for its
    // callback to run inside the call.
    if (!signedIn_ || ended_) return done(notConnected());
    // Both tables count: 1000 unanswered requests and 24 unsettled promises make 1024, and the
    // next request is refused.
    if (waiting() >= maxWaiting) return done({false, std::nullopt, "too many requests waiting for Streamlabs"});
    send(++nextID_, resource, method, std::move(args), std::move(done));
}

void SLProtocol::send(std::int64_t id, const std::string& resource, const std::string& method, Message args,
                      std::function<void(SLReply)> done) {
    Message request = {{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", method},
                       {"params", {{"resource", resource}, {"args", std::move(args)}}}};
    std::string text;
    // dump() throws on text that is not valid UTF-8. Nothing has been filed yet, so `done` runs
    // just once; the number is used up, which is harmless because answers are looked up by exact
    // number.
    try {
        text = request.dump();
    } catch (const std::exception&) {
        return done({false, std::nullopt, "not sent"});
    }
    // Filed before the send hook runs, so that even an answer delivered during that call finds its
    // callback.
    waiting_[id] = std::move(done);
    if (hooks_.send) hooks_.send(std::move(text));
}

// Prefers readable text: a string as it is, then an object's "message", then the JSON itself. So
// {"message": "busy"} gives busy, while {"code": 5} gives {"code":5}.
std::string SLProtocol::describe(const std::optional<Message>& data) {
    if (!data) return "";
    if (data->is_string()) return data->get<std::string>();
    if (data->is_object()) {
        auto message = data->find("message");
        if (message != data->end() && message->is_string()) return message->get<std::string>();
    }
    try {
        // The replace handler puts a substitute character where the text is not valid UTF-8, where
        // the default would throw.
        return data->dump(-1, ' ', false, Message::error_handler_t::replace);
    } catch (const std::exception&) {
        return "error";
    }
}

void SLProtocol::handle(const Message& message) {
    auto idIt = message.find("id");
    auto resultIt = message.find("result");
    const Message* result = resultIt != message.end() ? &*resultIt : nullptr;
    // Returns a pointer into the message rather than a copy, good only while the message lives;
    // receive() holds it until handle() returns.
    auto textOf = [](const Message& object, const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // A message without an integer id, or with a number nobody waits for, falls through and is
    // tried as an event.
    if (idIt != message.end() && idIt->is_number_integer()) {
        auto found = waiting_.find(idIt->get<std::int64_t>());
        if (found != waiting_.end()) {
            // Taken out of the table before it is called: the callback may send new requests or
            // end the connection, and it must not be found a second time.
            auto done = std::move(found->second);
            waiting_.erase(found);
            auto error = message.find("error");
            // Only an object counts as an error, so an answer with "error": null is a success.
            if (error != message.end() && error->is_object()) {
                const std::string* text = textOf(*error, "message");
                return done({false, std::nullopt, text ? *text : "error"});
            }
            // This answer says only that the result will come later, so the callback stays
            // unanswered and waits under the resource id that the settling event will carry.
            if (result && result->is_object() && textOf(*result, "_type") &&
                *textOf(*result, "_type") == "SUBSCRIPTION" && textOf(*result, "emitter") &&
                *textOf(*result, "emitter") == "PROMISE" && textOf(*result, "resourceId")) {
                if (promises_.size() >= maxWaiting) return done({false, std::nullopt, "too many promises"});
                promises_[*textOf(*result, "resourceId")] = std::move(done);
                return;
            }
            SLReply reply{true, std::nullopt, ""};
            // A null result is left out, so the caller sees ok with no result, the same as when
            // the field is missing.
            if (result && !result->is_null()) reply.result = *result;
            return done(std::move(reply));
        }
    }
    if (!result || !result->is_object()) return;
    const std::string* type = textOf(*result, "_type");
    const std::string* resource = textOf(*result, "resourceId");
    if (!type || *type != "EVENT" || !resource) return;
    auto dataIt = result->find("data");
    std::optional<Message> data;
    // Missing data stays empty while a null is kept as a null value, so the event hook can tell
    // the two apart.
    if (dataIt != result->end()) data = *dataIt;
    const std::string* emitter = textOf(*result, "emitter");
    if (emitter && *emitter == "PROMISE") {
        auto found = promises_.find(*resource);
        // An event for a promise nobody waits for stops here and never reaches the event hook.
        if (found == promises_.end()) return;
        auto done = std::move(found->second);
        promises_.erase(found);
        auto rejected = result->find("isRejected");
        // Only a boolean true rejects; a missing or differently typed flag counts as fulfilled.
        bool isRejected = rejected != result->end() && rejected->is_boolean() && rejected->get<bool>();
        if (isRejected) return done({false, std::nullopt, describe(data)});
        SLReply reply{true, std::nullopt, ""};
        if (data && !data->is_null()) reply.result = std::move(data);
        return done(std::move(reply));
    }
    if (hooks_.event) hooks_.event(*resource, data);
}

void SLProtocol::end(SLEnding ending, const std::string& reason) {
    if (ended_) return;
    // Set before any callback runs: one that calls request() gets notConnected() at once, and one
    // that calls end() again returns without effect.
    ended_ = true;
    // The callbacks are walked in local maps, so nothing they do can change the map under the
    // loop.
    auto waiting = std::move(waiting_);
    auto promises = std::move(promises_);
    // A moved-from map has no specified content; clearing makes waiting() reliably 0.
    waiting_.clear();
    promises_.clear();
    for (auto& [id, done] : waiting) done(connectionEnded());
    for (auto& [id, done] : promises) done(connectionEnded());
    // Comes last, when each outstanding request has had its reply.
    if (hooks_.end) hooks_.end(ending, reason);
}

}  // namespace corvane
