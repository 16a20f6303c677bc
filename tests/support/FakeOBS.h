#pragma once
// OBS Studio's obs-websocket 5 server, as far as the program uses it: Hello with a challenge when
// a password is set (checked with this fake's own SHA-256 and Base64, not the program's),
// Identify and Reidentify with their event subscriptions, the requests the program sends answered
// from a small model of OBS (scenes, outputs, audio inputs) that changes as OBS would and sends
// the events OBS would, each only to sessions subscribed to its category, and the audio levels
// of the inputs pushed every 50 ms, as OBS does, to sessions that subscribed to them.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneCore/link/Messages.h"
#include "tests/support/FakeAppServer.h"

namespace corvane::test {

struct FakeOBSInput {
    std::string name;
    std::string kind = "pulse_input_capture";
    double volumeDb = 0;  // -100 and below: silent (volume multiplier 0)
    bool muted = false;
};

struct FakeOBSModel {
    std::string obsVersion = "30.2.0";
    std::vector<std::string> scenes = {"Main", "Break"};  // top first, as OBS shows them
    std::string current = "Main";
    bool streaming = false;
    bool recording = false;
    bool recordPaused = false;
    bool canPause = true;
    bool canSplit = true;  // the recording's format takes chapters and its settings splits
    std::optional<bool> replay = false;  // nothing: no replay buffer configured (604)
    bool virtualCam = false;
    std::vector<FakeOBSInput> inputs = {{"Mic/Aux", "pulse_input_capture", -6},
                                        {"Desktop Audio", "pulse_output_capture", 0}};
    std::map<std::string, std::string> special = {{"mic1", "Mic/Aux"}, {"desktop1", "Desktop Audio"}};
};

struct FakeOBSRequest {
    std::string type;
    Message data;  // null when none was sent
};

class FakeOBS final : public FakeAppServer {
public:
    explicit FakeOBS(std::optional<std::string> password = std::nullopt, FakeOBSModel model = {});
    ~FakeOBS() override;

    void setPassword(std::optional<std::string> password);
    // Changes the model as OBS's own window would, sending the events OBS sends.
    void switchScene(const std::string& scene);
    void setModel(FakeOBSModel model);
    FakeOBSModel model() const;
    // Sends an event to every identified session subscribed to `category`.
    void event(const std::string& type, const Message& data, std::int64_t category);
    // While on, every input gets a level every 50 ms (peak 0.5, rms 0.25 unless set).
    void setMetering(bool on, double peak = 0.5, double rms = 0.25);
    // Requests of this type are not answered at all.
    void ignoreRequests(const std::string& type);
    // No request is answered any more, as with an OBS that hangs.
    void stopAnswering();
    // Every request is answered again from now on.
    void answerAgain();

    std::vector<FakeOBSRequest> requests() const;
    void clearRequests();
    // The Identify and Reidentify messages' "d" so far, in order.
    std::vector<Message> identifies() const;
    std::size_t identified() const;
    // Meter events sent so far.
    std::size_t meterEventsSent() const;

private:
    void opened(Session& session) override;
    void received(Session& session, const std::string& message) override;
    Message answer(const std::string& type, const Message& data, std::int64_t& code, std::string& comment);
    void broadcast(const std::string& type, const Message& data, std::int64_t category);
    Message sceneList() const;

    struct Peer {
        std::string challenge, salt;
        bool identified = false;
        std::int64_t subscriptions = 0;
    };
    // Server thread only, except where `onServer` reads them.
    std::map<Session*, Peer> peers_;
    std::optional<std::string> password_;
    FakeOBSModel model_;
    std::vector<FakeOBSRequest> requests_;
    std::vector<Message> identifies_;
    std::vector<std::string> ignored_;
    bool silent_ = false;
    std::size_t identified_ = 0;
    std::atomic<std::size_t> meterEvents_{0};
    double peak_ = 0.5, rms_ = 0.25;
    std::atomic<bool> metering_{false};
    std::atomic<bool> stopping_{false};
    std::thread meterThread_;
};

}  // namespace corvane::test
