#include "CorvaneConsoleMac/requests/CommandButtons.h"

#include <array>
#include <string_view>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Store.h"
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

}  // namespace

void CommandButtons::propose(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    auto name = Fields::string(msg, "name");
    auto kindText = Fields::string(msg, "kind");
    auto text = Fields::string(msg, "text");
    const auto* kind = kindText ? kindNamed(*kindText) : nullptr;
    if (!name || !kind || !text || text->size() > maxCommandBytes)
        return conn.send(Replies::error("bad_request", id));

    // The user already allowed exactly this; the stored name stays as it was.
    for (const auto& stored : server_.store().commands())
        if (stored.kind == *kindText && stored.text == *text) return conn.send(added(id, stored.cmd));

    // One dialog per phone at a time: while it is on screen every phone's runs and input are
    // refused, so one phone must not keep dialogs coming.
    const std::string pid = conn.phone ? conn.phone->pid : std::string();
    if (proposing_.contains(pid)) return conn.send(Replies::error("busy", id));
    proposing_.insert(pid);

    std::string phoneName = "A phone";
    if (conn.phone) {
        auto current = server_.store().phone(conn.phone->publicKey);
        phoneName = (current ? *current : *conn.phone).displayName();
    }
    const std::string title = "\u201C" + phoneName + "\u201D wants to add a command button \u201C" + *name + "\u201D";
    const std::string detail = "It would run " + wouldRun(*kind, *text);

    // The answer holds the connection weakly: a dialog on screen keeps it open no longer.
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    server_.askApproval(title, detail, "Allow",
                      [this, &server = server_, weakConn, pid, id, name = *name, kind = *kindText, text = *text](bool allowed) {
                          proposing_.erase(pid);
                          Message reply = Replies::error("denied", id);
                          if (allowed) reply = added(id, server.store().addCommand(name, kind, text).cmd);
                          if (auto c = weakConn.lock()) c->send(reply);
                      });
}

void CommandButtons::list(Conn& conn, const Message& msg) {
    Message cmds = Message::array();
    for (const auto& command : server_.store().commands()) cmds.push_back({{"cmd", command.cmd}, {"name", command.name}});
    conn.send({{"t", "cmds"}, {"id", Fields::id(msg).value_or(0)}, {"cmds", std::move(cmds)}});
}

}  // namespace corvane
