#pragma once
// Streamlabs Desktop's remote control, as far as the program uses it: JSON-RPC 2.0 at
// /api/websocket, the sign-in with a token (refused with "Invalid token"), event subscriptions,
// its services' models answered from a small model of Streamlabs, the streaming toggle answered
// as a promise settled a moment later, and the events Streamlabs sends as its state changes.
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"
#include "tests/support/FakeAppServer.h"

namespace corvane::test {

struct FakeStreamlabsSource {
    std::string id;
    std::string name;
    std::string type = "wasapi_input_capture";
    std::optional<std::int64_t> channel;
    bool muted = false;
    double deflection = 1.0;
    bool hidden = false;
};

struct FakeStreamlabsModel {
    std::vector<std::pair<std::string, std::string>> scenes = {{"scene_a", "Live"}, {"scene_b", "Intermission"}};
    std::string active = "scene_a";
    std::string streaming = "offline";
    std::string recording = "offline";
    std::string replay = "offline";
    std::vector<FakeStreamlabsSource> sources = {{"mic_1", "Mic", "wasapi_input_capture", 3},
                                                 {"desk_1", "Desktop", "wasapi_output_capture", 1}};
};

struct FakeStreamlabsCall {
    std::string resource, method;
    Message args;
};

class FakeStreamlabs final : public FakeAppServer {
public:
    explicit FakeStreamlabs(std::string token, FakeStreamlabsModel model = {});
    ~FakeStreamlabs() override;

    void setModel(FakeStreamlabsModel model);
    FakeStreamlabsModel model() const;
    // Sends an event to every signed-in session.
    void event(const std::string& resource, const Message& data);
    std::vector<FakeStreamlabsCall> calls() const;
    void clearCalls();

private:
    void opened(Session& session) override;
    void received(Session& session, const std::string& message) override;
    Message answer(const std::string& resource, const std::string& method, const Message& args, std::string& error,
                   std::vector<std::pair<std::string, Message>>& events);

    std::string token_;
    FakeStreamlabsModel model_;
    std::vector<FakeStreamlabsCall> calls_;
    std::vector<Session*> signedIn_;
    int promises_ = 0;
};

}  // namespace corvane::test
