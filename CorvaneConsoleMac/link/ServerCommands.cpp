// Command buttons: a phone proposes a command, the user allows or refuses it in an approval
// dialog on the Mac, and only an allowed command is stored, under a key the phone's buttons then
// name. Nothing a phone sends runs by itself: a button names a stored key, never a command text.
#include <array>
#include <string_view>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"

namespace corvane {

namespace {

constexpr std::size_t maxCommandBytes = 8000;

// The kinds a phone may propose (exact, case-sensitive), with the words the dialog names them by;
// a shortcut gets a sentence of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kinds{{
    {"shell", "shell command"},
    {"script", "AppleScript"},
    {"link", "link"},
    {"shortcut", ""},
}};

const std::pair<std::string_view, std::string_view>* kindNamed(const std::string& kind) {
    for (const auto& k : kinds)
        if (k.first == kind) return &k;
    return nullptr;
}

// What the command would do, as the dialog says it after "It would run ".
std::string wouldRun(const std::pair<std::string_view, std::string_view>& kind, const std::string& text) {
    if (kind.first == "shortcut")
        return "your shortcut \u201C" + text +
               "\u201D from the Shortcuts app. A shortcut can do anything it's built to do.";
    return "this " + std::string(kind.second) + ":\n\n" + text;
}

Message added(std::int64_t id, const std::string& key) { return {{"t", "cmd.added"}, {"id", id}, {"cmd", key}}; }

class Commands final : public CommandRequests {
public:
    explicit Commands(Server& server) : server_(server) {}

    void propose(Conn& conn, const Message& msg) override;
    void list(Conn& conn, const Message& msg) override;

private:
    static void answered(const std::shared_ptr<Server>& server, const std::weak_ptr<Conn>& conn, std::int64_t id,
                         const std::string& name, const std::string& kind, const std::string& text, bool allowed);

    Server& server_;  // the server holds this handler
};

void Commands::propose(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    auto name = Fields::string(msg, "name");
    auto kindText = Fields::string(msg, "kind");
    auto text = Fields::string(msg, "text");
    const auto* kind = kindText ? kindNamed(*kindText) : nullptr;
    if (!name || !kind || !text || text->size() > maxCommandBytes)
        return conn.send(Replies::error("bad_request", id));

    // The user already allowed exactly this; the stored name stays as it was.
    for (const auto& stored : server_.store.commands())
        if (stored.kind == *kindText && stored.text == *text) return conn.send(added(id, stored.cmd));

    std::string phoneName = "A phone";
    if (conn.phone) {
        auto current = server_.store.phone(conn.phone->publicKey);
        phoneName = (current ? *current : *conn.phone).displayName();
    }
    const std::string title = "\u201C" + phoneName + "\u201D wants to add a command button \u201C" + *name + "\u201D";
    const std::string detail = "It would run " + wouldRun(*kind, *text);

    // While the dialog is up runs are refused and input dropped: nothing may stay held meanwhile.
    ++server_.approvalOnScreen;
    server_.input.releaseEveryone();
    const ApprovalID approval = server_.nextApprovalID++;

    // The answer holds the server and the connection weakly: a dialog on screen keeps neither alive.
    std::weak_ptr<Server> weakServer = server_.weak_from_this();
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    auto done = [weakServer, weakConn, id, name = *name, kind = *kindText, text = *text](bool allowed) {
        auto s = weakServer.lock();
        if (!s) return;
        s->queue.async([weakServer, weakConn, id, name, kind, text, allowed] {
            if (auto s = weakServer.lock()) answered(s, weakConn, id, name, kind, text, allowed);
        });
    };
    DispatchQueue::main().async([weakUI = server_.ui, approval, title, detail, done] {
        if (auto u = weakUI.lock())
            u->askApproval(approval, title, detail, "Allow", Spec::approvalTimeout, done);
        else
            done(false);  // nobody to ask: the count that went up must come down again
    });
}

void Commands::answered(const std::shared_ptr<Server>& server, const std::weak_ptr<Conn>& conn, std::int64_t id,
                        const std::string& name, const std::string& kind, const std::string& text, bool allowed) {
    --server->approvalOnScreen;
    Message reply = Replies::error("denied", id);
    if (allowed) reply = added(id, server->store.addCommand(name, kind, text).cmd);
    if (auto c = conn.lock()) c->send(reply);
}

void Commands::list(Conn& conn, const Message& msg) {
    Message cmds = Message::array();
    for (const auto& command : server_.store.commands()) cmds.push_back({{"cmd", command.cmd}, {"name", command.name}});
    conn.send({{"t", "cmds"}, {"id", Fields::id(msg).value_or(0)}, {"cmds", std::move(cmds)}});
}

}  // namespace

void Server::installCommandRequests() { requests.commands = std::make_shared<Commands>(*this); }

}  // namespace corvane
