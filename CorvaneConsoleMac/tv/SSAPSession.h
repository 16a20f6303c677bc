#pragma once
// The request and answer matching of a TV's SSAP protocol (JSON messages over a TV link): a
// request carries a text "id", and the TV's messages with that id go to the request until it
// has its answer, its failure or its time-out. When the link ends every waiting request fails at
// once. All of it runs on the link's queue.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/tv/TVLink.h"
#include "CorvaneCore/tv/TVSearch.h"

namespace corvane {

class SSAPSession : public std::enable_shared_from_this<SSAPSession> {
public:
    using json = nlohmann::json;
    // Judges one message with the request's id: nothing keeps waiting, else an answer or an error.
    using Answer = std::function<std::optional<std::variant<json, TVError>>(const json& message)>;

    // Made on the link's queue before the link's first message.
    static std::shared_ptr<SSAPSession> make(std::shared_ptr<TVLink> link);

    // Sends `message` (an object with a text "id") and waits for its answer. Throws TVError.
    Task<json> send(json message, double timeout, TVError late, Answer answer);
    bool isOpen() const { return open_; }
    // Asks the link to close; the session closes when it has ended.
    void close();

    std::function<void()> onClose;

    // From the link.
    void receive(const std::string& text);
    void closed();

    std::size_t waiting() const { return waiting_.size(); }

private:
    explicit SSAPSession(std::shared_ptr<TVLink> link) : link_(std::move(link)) {}
    struct Waiter {
        std::function<void(const json&)> message;
        std::function<void(const TVError&)> fail;
    };
    std::shared_ptr<TVLink> link_;
    std::map<std::string, Waiter> waiting_;
    bool open_ = true;
};

}  // namespace corvane
