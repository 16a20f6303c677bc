/*
 * Checks the streaming model without a network: the level curve, the JSON a phone gets, the state
 * built from OBS and Streamlabs data, the meters, the OBS settings files and both protocols. The
 * protocol tests put text in through receive() and collect what comes out through hooks, so
 * effects can be checked right after a call. Times are passed in as kNow or an offset from it,
 * which keeps results independent of the real clock. Where the exact form sent to the phone
 * matters, encoded text is compared.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/OBSProtocol.h"
#include "CorvaneCore/streaming/SLProtocol.h"
#include "CorvaneCore/streaming/StreamMeters.h"
#include "CorvaneCore/streaming/StreamState.h"

namespace corvane {
namespace {

// The date strings in the Streamlabs test are set against this instant, so changing it changes the
// seconds expected there.
const StreamTime kNow = StreamTime(std::chrono::seconds(1'700'000'000));

StreamTime ago(double s) {
    return kNow - std::chrono::duration_cast<StreamTime::duration>(std::chrono::duration<double>(s));
}

// Comparing encoded text also fixes what comparing values would let pass, such as the order of the
// keys and -20 being written without a fraction.
std::string wire(const Message& m) {
    Bytes b = Messages::encode(m);
    return std::string(b.begin(), b.end());
}

// Silence has no finite dB value, so level 0 and below give nothing. Levels above 100 are held to
// 100, which is 0 dB, and from the other side -96 dB and below all give 0.
TEST(StreamLevels, CurveBothWays) {
    EXPECT_FALSE(StreamLevels::db(0));
    EXPECT_FALSE(StreamLevels::db(-3));
    EXPECT_DOUBLE_EQ(*StreamLevels::db(100), 0.0);
    EXPECT_DOUBLE_EQ(*StreamLevels::db(130), 0.0);
    EXPECT_NEAR(*StreamLevels::db(50), -18.74, 0.01);
    struct Case {
        std::optional<double> db;
        std::int64_t level;
    } cases[] = {{std::nullopt, 0}, {-96.0, 0}, {-200.0, 0}, {0.0, 100}, {3.0, 100}, {-20.0, 48}, {-6.0, 76}};
    for (const auto& c : cases) EXPECT_EQ(StreamLevels::level(c.db), c.level) << c.db.value_or(1e9);
    // Compared exactly: the result must be the very double that -6.1 reads as, or stray digits
    // could reach the phone.
    EXPECT_EQ(StreamLevels::round(-6.06, 0.1), -6.1);
    // Half a step rounds away from zero: 0.25 / 0.5 is 0.5, which becomes one step of 0.5.
    // Rounding halves to even would give 0.
    EXPECT_EQ(StreamLevels::round(0.25, 0.5), 0.5);
    EXPECT_FALSE(StreamLevels::round(std::nullopt, 0.1));
    // JSON has no infinity or NaN, so such values become nothing here and db is then sent as null.
    EXPECT_FALSE(StreamLevels::round(std::numeric_limits<double>::infinity(), 0.1));
}

TEST(StreamSource, PhoneFormAndKinds) {
    // With no level given, it comes from the dB value through the curve: -6 gives 76 and -6.06
    // already 75.
    EXPECT_EQ(wire(StreamSource{"Mic", "mic", -6.06}.json()), R"({"db":-6.1,"kind":"mic","level":75,"muted":false,"name":"Mic"})");
    // A level set on the source itself is used even without a dB value, and is held to 100.
    StreamSource loud{"X", "other", std::nullopt, true, 130};
    EXPECT_EQ(loud.json()["level"], 100);
    StreamSource silent{"S", "desktop"};
    EXPECT_EQ(wire(silent.json()), R"({"db":null,"kind":"desktop","level":0,"muted":false,"name":"S"})");
    StreamSource half{"H", "mic", -6.5};
    EXPECT_EQ(wire(half.json()).find("\"db\":-6.5,") != std::string::npos, true);
    EXPECT_FALSE((StreamSource{"N", "x", std::nan("")}.json()["db"].is_number()));

    struct KindCase {
        const char* kind;
        // Only sck_audio_capture is tried with a type: 1 makes it an app, while 0 or no type makes
        // it the desktop.
        std::optional<std::int64_t> type;
        const char* expected;
    } kinds[] = {{"pulse_input_capture", {}, "mic"},     {"jack_input_client", {}, "mic"},
                 {"pulse_output_capture", {}, "desktop"}, {"wasapi_process_output_capture", {}, "app"},
                 {"sck_audio_capture", 1, "app"},         {"sck_audio_capture", 0, "desktop"},
                 {"sck_audio_capture", {}, "desktop"},    {"ffmpeg_source", {}, "other"},
                 {"", {}, "other"}};
    for (const auto& k : kinds) EXPECT_EQ(StreamSource::obsKind(k.kind, k.type), k.expected) << k.kind;
    // 2 gives desktop and 4 gives mic even where the kind name alone would say other. With 9 or no
    // number the kind name decides, as in obsKind.
    EXPECT_EQ(StreamState::streamlabsKind("whatever", 2), "desktop");
    EXPECT_EQ(StreamState::streamlabsKind("ffmpeg_source", 4), "mic");
    EXPECT_EQ(StreamState::streamlabsKind("wasapi_process_output_capture", std::nullopt), "app");
    EXPECT_EQ(StreamState::streamlabsKind("pulse_input_capture", 9), "mic");
}

TEST(StreamState, MessageLimitsAndProblems) {
    StreamState s;
    // While not connected, only the app and the problem are added to this, and only when they are
    // set.
    EXPECT_EQ(wire(s.message(kNow)), R"({"connected":false,"t":"streaming"})");
    s.app = "obs";
    s.problem = "too_old";
    EXPECT_EQ(wire(s.message(kNow)), R"({"app":"obs","connected":false,"problem":"too_old","t":"streaming"})");

    StreamState c;
    c.app = "obs";
    c.connected = true;
    for (int i = 0; i < 45; ++i) c.scenes.push_back("Scene " + std::to_string(i));
    // 46 scenes go in, with a 101-character name at index 1. That 40 come out with Scene 1 second
    // shows the long name is left out before the list is cut: cutting first would leave 39.
    c.scenes.insert(c.scenes.begin() + 1, std::string(101, 'x'));
    c.scene = std::string(101, 'x');
    for (int i = 0; i < 25; ++i) c.sources.push_back({"Source " + std::to_string(i), "other"});
    Message m = c.message(kNow);
    ASSERT_EQ(m["scenes"].size(), 40u);
    EXPECT_EQ(m["scenes"][1], "Scene 1");
    // The current scene has the same long name and is left out as well, not shortened.
    EXPECT_FALSE(m.contains("scene"));
    // Two forms for a value that isn't set: replay is sent as null, virtual_cam is left out.
    EXPECT_TRUE(m["replay"].is_null());
    EXPECT_FALSE(m.contains("virtual_cam"));
    EXPECT_EQ(m["sources"].size(), 20u);
    EXPECT_FALSE(m.contains("live_s"));
    EXPECT_FALSE(m.contains("problem"));
}

TEST(StreamState, ClocksCountButNeverPushByThemselves) {
    StreamState s;
    s.connected = true;
    // The start is put 90.9 seconds before kNow, and the message cuts the elapsed time down to
    // whole seconds.
    s.streamStarted(90.9, kNow);
    EXPECT_EQ(s.message(kNow)["live_s"], 90);
    // A start in the future, as after a clock set back, gives 0 and not a negative count.
    s.liveSince = kNow + std::chrono::seconds(5);
    EXPECT_EQ(s.message(kNow)["live_s"], 0);

    // Recording time is recBase plus the time since recSince. This one starts paused, so recSince
    // stays unset and 100 seconds later the count is still 12.
    s.recordStarted(12.7, true, kNow);
    Message m = s.message(kNow + std::chrono::seconds(100));
    EXPECT_EQ(m["rec_s"], 12);
    EXPECT_EQ(m["paused"], true);
    s.recordResumed(kNow);
    // 12.7 seconds from before the pause plus 10 since resuming is 22.7, sent as 22.
    EXPECT_EQ(s.message(kNow + std::chrono::seconds(10))["rec_s"], 22);
    s.recordPaused(kNow + std::chrono::seconds(10));
    // Pausing moves the running stretch into recBase and clears recSince. The fraction is kept, so
    // repeated pauses don't lose time.
    EXPECT_NEAR(s.recBase, 22.7, 1e-6);
    EXPECT_FALSE(s.recSince);

    StreamState t = s;
    t.liveSince = ago(3);
    t.recBase = 99;
    t.recSince = kNow;
    EXPECT_FALSE(t == s);
    // sameForPhone leaves the clock fields out, even when recSince is set in one state and unset
    // in the other. A different scene does count.
    EXPECT_TRUE(t.sameForPhone(s));
    t.scene = "Other";
    EXPECT_FALSE(t.sameForPhone(s));
    s.recordStopped();
    EXPECT_FALSE(s.recording || s.paused || s.recSince || s.recBase != 0);
}

TEST(StreamState, ObsScenesTopFirst) {
    Message scenes = Message::parse(
        R"([{"sceneIndex":0,"sceneName":"A"},{"sceneIndex":1,"sceneName":"B"},{"sceneIndex":2,"sceneName":"C"},
            {"sceneName":7},{"sceneIndex":"x","sceneName":"D"}])");
    // The highest index comes first. The entry whose name is a number is dropped, while D, whose
    // index is no number, stays and comes first.
    EXPECT_EQ(StreamState::scenesTopFirst(scenes), (std::vector<std::string>{"D", "C", "B", "A"}));
    EXPECT_TRUE(StreamState::scenesTopFirst(Message("nope")).empty());
}

TEST(StreamState, StreamlabsModelAndScenes) {
    StreamState s;
    s.connected = true;
    Message model = {{"streamingStatus", "reconnecting"},
                     {"streamingStatusTime", "2023-11-14T22:12:14.5Z"},
                     {"recordingStatus", "recording"},
                     {"recordingStatusTime", "2023-11-14T22:13:00Z"}};
    // kNow is 2023-11-14T22:13:20Z.
    s.streamlabs(model, kNow);
    // Reconnecting still counts as live, but starting, further down, doesn't.
    EXPECT_TRUE(s.live);
    // From 22:12:14.5 to 22:13:20 is 65.5 seconds, cut to 65.
    EXPECT_EQ(s.message(kNow)["live_s"], 65);
    EXPECT_NEAR(s.recBase, 20.0, 1e-6);
    EXPECT_EQ(s.replay, false);
    // A time that can't be read makes the recording count from 0; the 20 seconds from the model
    // before are not kept.
    model["recordingStatusTime"] = "yesterday";
    model["streamingStatus"] = "starting";
    model["replayBufferStatus"] = "saving";
    s.streamlabs(model, kNow);
    EXPECT_FALSE(s.live);
    EXPECT_EQ(s.recBase, 0);
    // Saving counts as on, while a model without a replay status, as before, counts as off.
    EXPECT_EQ(s.replay, true);

    Message scenes = Message::parse(
        R"({"scenes":{"a":{"name":"One"},"c":{"name":"Three"}},"displayOrder":["a","b","c"],"activeSceneId":"z"})");
    auto [list, active] = StreamState::streamlabsScenes(&scenes);
    // "b" is in the display order but has no scene, so it is skipped. The active id is passed on
    // as it stands, even though no scene is called "z".
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (std::pair<std::string, std::string>{"c", "Three"}));
    EXPECT_EQ(active, "z");
    EXPECT_TRUE(StreamState::streamlabsScenes(nullptr).first.empty());
}

TEST(StreamMeters, FoldsToTheLoudestAndEmptiesOnTake) {
    StreamMeters meters;
    // In each channel's list the first number feeds the rms and the second the peak, and the
    // loudest channel wins: Mic's peak is 0.5, so -6 dB. Its rms of 0.0005 would be about -66 dB
    // and is sent as -60, the lowest value. Quiet is at -60 in both and is left out.
    meters.add(Message::parse(R"([{"inputName":"Mic","inputLevelsMul":[[0.0005,0.5,0.4],[0.0001,"0.25"]]},
                                  {"inputName":"Quiet","inputLevelsMul":[[0.001,0.001]]},
                                  {"inputName":"Bad","inputLevelsMul":[0.5]},
                                  {"inputName":"Desk","inputLevelsMul":[[0.1,1.5]]}])"));
    // A quieter reading doesn't lower what is held: Desk keeps 0.1 and 1.5, sent as -20 and, since
    // 1.5 lies above full scale, as 0.
    meters.add(Message::parse(R"([{"inputName":"Desk","inputLevelsMul":[[0.01,0.2]]}])"));
    auto entries = meters.take({"Desk", "Quiet", "Mic", "Unknown"});
    ASSERT_EQ(entries.size(), 2u);
    // The order is that of the names passed to take(), not the order of arrival.
    EXPECT_EQ(wire(entries[0]), R"({"peak":0,"rms":-20,"source":"Desk"})");
    EXPECT_EQ(wire(entries[1]), R"({"peak":-6,"rms":-60,"source":"Mic"})");
    EXPECT_TRUE(meters.take({"Desk", "Mic"}).empty());
    EXPECT_EQ(StreamMeters::db(0.5), -6.0);
    EXPECT_EQ(StreamMeters::db(0.1), -20.0);
    EXPECT_EQ(StreamMeters::db(0.0001), std::nullopt);
    // 0.0011 is about -59.17 dB, so it is just above the floor and rounds to -59.
    EXPECT_EQ(StreamMeters::db(0.0011), -59.0);
    EXPECT_EQ(StreamMeters::db(0.99), 0.0);
    // 0.99 is about -0.09 dB, which rounds to a minus zero. That compares equal to 0, so the sign
    // needs a check of its own.
    EXPECT_FALSE(std::signbit(*StreamMeters::db(0.99)));
}

// The names come from the other side of the connection, so the number held is capped; 5000
// different ones leave exactly maxInputs.
TEST(StreamMeters, ManyNamesAreBounded) {
    StreamMeters meters;
    Message inputs = Message::array();
    for (int i = 0; i < 5000; ++i)
        inputs.push_back({{"inputName", std::to_string(i)}, {"inputLevelsMul", {{0.5, 0.5}}}});
    meters.add(inputs);
    std::vector<std::string> order;
    for (int i = 0; i < 5000; ++i) order.push_back(std::to_string(i));
    EXPECT_EQ(meters.take(order).size(), StreamMeters::maxInputs);
}

TEST(OBSAuth, PublishedScheme) {
    // Worked by hand from the scheme: the secret is Base64(SHA-256(password + salt)).
    Bytes digest(32);
    std::string first = std::string("supersecret") + "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=";
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(first.data()), first.size());
    std::string secret = base64Encode(digest);
    // The challenge is appended to the Base64 text of the first digest, not to its raw bytes.
    // response() takes the password, the salt and then the challenge, so swapping the last two
    // changes the answer.
    std::string second = secret + "+IjA3WkBkcbW3oC8kfiGowNllIb8VcJiYuSFR7JSctI=";
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(second.data()), second.size());
    EXPECT_EQ(OBSAuth::response("supersecret", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                "+IjA3WkBkcbW3oC8kfiGowNllIb8VcJiYuSFR7JSctI="),
              base64Encode(digest));
    // 32 bytes of SHA-256 make 44 Base64 characters, padding included.
    EXPECT_EQ(OBSAuth::response("a", "b", "c").size(), 44u);
}

TEST(OBSServerSettings, ConfigJSONThenGlobalINI) {
    // An object without the keys gives the defaults, whereas text that is no JSON object gives
    // nothing at all, so a caller can tell the two apart.
    EXPECT_EQ(OBSServerSettings::fromConfigJSON("{}"), (OBSServerSettings{false, 4455, true, std::nullopt}));
    EXPECT_EQ(OBSServerSettings::fromConfigJSON(
                  R"({"server_enabled":true,"server_port":4456,"auth_required":false,"server_password":"pw"})"),
              (OBSServerSettings{true, 4456, false, "pw"}));
    // A port written as a string is not converted and the default stays; an empty password counts
    // as none.
    EXPECT_EQ(OBSServerSettings::fromConfigJSON(R"({"server_password":"","server_port":"1"})"),
              (OBSServerSettings{false, 4455, true, std::nullopt}));
    EXPECT_FALSE(OBSServerSettings::fromConfigJSON("[1]"));
    EXPECT_FALSE(OBSServerSettings::fromConfigJSON("{nope"));

    // Nothing comes back when the section is missing or holds no key=value line. Otherwise the
    // defaults are filled in: True and FALSE don't match the lower-case words, and "ServerPort =
    // 4460" doesn't match because of its spaces, so both keep the defaults. The last of two equal
    // keys wins, a later section is ignored, and a carriage return doesn't end up in the password.
    struct IniCase {
        const char* text;
        std::optional<OBSServerSettings> expected;
    } cases[] = {
        {"[General]\nA=1\n", std::nullopt},
        {"[OBSWebSocket]\nServerPort=abc\n", OBSServerSettings{false, 4455, true, std::nullopt}},
        {"[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4460\r\nAuthRequired=false\r\nServerPassword=s3\r\n",
         OBSServerSettings{true, 4460, false, "s3"}},
        {"  [OBSWebSocket]\t\nServerEnabled=True\nAuthRequired=FALSE\nServerPassword=\n",
         OBSServerSettings{false, 4455, true, std::nullopt}},
        {"[OBSWebSocket]\nServerPort = 4460\n", OBSServerSettings{false, 4455, true, std::nullopt}},
        {"[OBSWebSocket]\nServerPort=1\nServerPort=2\n[Other]\nServerPort=3\n", OBSServerSettings{false, 2, true, std::nullopt}},
        {"[OBSWebSocket]\nno equals here\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OBSServerSettings::fromGlobalINI(c.text), c.expected) << c.text;
}

// Collects what the protocol hands to its hooks. They point back to this object, so it is declared
// before the protocol and outlives it. The ids run id1, id2 and so on, which lets a test write
// matching replies by hand.
struct OBSWire {
    std::vector<Message> sent;
    int ready = 0;
    std::vector<std::pair<std::string, Message>> events;
    std::optional<std::pair<OBSEnding, std::string>> ended;
    int ids = 0;
    OBSProtocol::Hooks hooks() {
        return {[this](std::string text) { sent.push_back(Message::parse(text)); }, [this] { ++ready; },
                [this](const std::string& t, const Message& d) { events.emplace_back(t, d); },
                [this](OBSEnding e, const std::string& r) {
                    EXPECT_FALSE(ended) << "ended twice";
                    ended.emplace(e, r);
                },
                [this] { return "id" + std::to_string(++ids); }};
    }
};

TEST(OBSProtocol, HelloIdentifyRequestsAndEnd) {
    OBSWire w;
    OBSProtocol p("pw", obsEventsWithoutMeters, w.hooks());
    std::vector<OBSReply> replies;
    // Answered inside the call and without using up an id, so the first request after sign-in is
    // id1.
    p.request("GetVersion", std::nullopt, [&](OBSReply r) { replies.push_back(r); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].comment, "not connected");
    p.subscribe(obsEventsWithMeters);  // before Identified: only remembered
    EXPECT_TRUE(w.sent.empty());
    p.receive(R"({"op":0,"d":{"rpcVersion":1,"authentication":{"challenge":"c","salt":"s"}}})");
    ASSERT_EQ(w.sent.size(), 1u);
    // The set remembered from subscribe() goes into the Identify, not the one passed to the
    // constructor.
    EXPECT_EQ(w.sent[0]["d"]["eventSubscriptions"], obsEventsWithMeters);
    EXPECT_EQ(w.sent[0]["d"]["authentication"], OBSAuth::response("pw", "s", "c"));
    p.receive("not json");
    p.receive("[1,2]");
    p.receive(R"({"op":"2"})");
    EXPECT_EQ(w.ready, 0);
    p.receive(R"({"op":2,"d":{}})");
    EXPECT_EQ(w.ready, 1);
    // Asking for the set already in force sends nothing.
    p.subscribe(obsEventsWithMeters);
    EXPECT_EQ(w.sent.size(), 1u);
    p.subscribe(obsEventsWithoutMeters);
    EXPECT_EQ(w.sent.back(), Message::parse(R"({"op":3,"d":{"eventSubscriptions":79}})"));

    p.request("GetSceneList", std::nullopt, [&](OBSReply r) { replies.push_back(r); });
    p.request("SetInputMute", Message{{"inputName", "Mic"}}, [&](OBSReply r) { replies.push_back(r); });
    EXPECT_FALSE(w.sent[w.sent.size() - 2]["d"].contains("requestData"));
    EXPECT_EQ(w.sent.back()["d"]["requestData"]["inputName"], "Mic");
    p.receive(R"({"op":7,"d":{"requestId":"id1","requestStatus":{"result":true,"code":100},"responseData":{"x":1}}})");
    p.receive(R"({"op":7,"d":{"requestId":"id1","requestStatus":{"result":true,"code":100}}})");  // twice
    // The repeated reply finds nobody waiting, since the first one took the request off the list;
    // an unknown id is dropped in the same way.
    p.receive(R"({"op":7,"d":{"requestId":"unknown"}})");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[1].ok);
    EXPECT_EQ(replies[1].data["x"], 1);
    p.receive(R"({"op":5,"d":{"eventType":"SceneListChanged","eventData":[1]}})");
    ASSERT_EQ(w.events.size(), 1u);
    // Event data that is no object is replaced by one, so a handler may look up keys in it.
    EXPECT_TRUE(w.events[0].second.is_object());

    // id2 is still waiting, and its callback must run even though the connection is gone.
    p.failed(std::nullopt, "gone");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2].comment, "the connection to OBS ended");
    EXPECT_EQ(w.ended->first, OBSEnding::closed);
    // Once ended, the protocol ignores both a second ending and a late Identified message.
    p.end(OBSEnding::closed, "again");
    p.receive(R"({"op":2})");
    EXPECT_EQ(w.ready, 1);
}

TEST(OBSProtocol, EndingsBeforeIdentified) {
    {
        OBSWire w;
        OBSProtocol p(std::nullopt, 79, w.hooks());
        p.receive(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})");
        // A password is wanted and there is none, so nothing is sent, not even an Identify.
        EXPECT_TRUE(w.sent.empty());
        EXPECT_EQ(w.ended->first, OBSEnding::wrongPassword);
    }
    {
        OBSWire w;
        OBSProtocol p(std::nullopt, 79, w.hooks());
        // A challenge without a salt counts as no authentication, so the Identify goes out without
        // an answer to it.
        p.receive(R"({"op":0,"d":{"authentication":{"challenge":"c"}}})");
        EXPECT_EQ(w.sent.at(0), Message::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":79}})"));
        // Close code 4009 is OBS's answer to failed authentication. Another code before
        // Identified, such as 1000 below, gives refused.
        p.failed(4009, "refused");
        EXPECT_EQ(w.ended->first, OBSEnding::wrongPassword);
    }
    {
        OBSWire w;
        OBSProtocol p("x", 79, w.hooks());
        p.failed(1000, "closed");
        EXPECT_EQ(w.ended->first, OBSEnding::refused);
    }
}

TEST(OBSProtocol, WaitingRequestsAreBounded) {
    OBSWire w;
    OBSProtocol p(std::nullopt, 79, w.hooks());
    p.receive(R"({"op":2})");
    int refused = 0;
    // The five requests over the limit get code -1 at once; those already waiting stay.
    for (std::size_t i = 0; i < OBSProtocol::maxWaiting + 5; ++i)
        p.request("GetVersion", std::nullopt, [&](OBSReply r) { refused += r.code == -1; });
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(p.waiting(), OBSProtocol::maxWaiting);
}

TEST(SLProtocol, SignInSubscriptionsPromisesAndEvents) {
    std::vector<Message> sent;
    int ready = 0;
    std::vector<std::string> events;
    std::optional<SLEnding> ended;
    SLProtocol p("tok", {[&](std::string t) { sent.push_back(Message::parse(t)); }, [&] { ++ready; },
                         [&](const std::string& r, const std::optional<Message>&) { events.push_back(r); },
                         [&](SLEnding e, const std::string&) { ended = e; }});
    std::vector<SLReply> replies;
    p.start();
    p.request("ScenesService", "getModel", Message::array(), [&](SLReply r) { replies.push_back(r); });
    EXPECT_EQ(replies.at(0).message, "not connected");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Message::parse(
                           R"({"jsonrpc":"2.0","id":1,"method":"auth","params":{"resource":"TcpServerService","args":["tok"]}})"));
    p.receive(R"({"jsonrpc":"2.0","id":1,"result":true})");
    // The sign-in is followed by ten subscriptions with ids 2 to 11. Ready is reported once they
    // are sent, without waiting for their answers.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[10]["id"], 11);
    EXPECT_EQ(sent[10]["method"], "sourceRemoved");
    EXPECT_EQ(ready, 1);
    p.request("StreamingService", "toggleStreaming", Message::array(), [&](SLReply r) { replies.push_back(r); });
    EXPECT_EQ(sent.back()["id"], 12);
    p.receive(R"({"id":12,"result":{"_type":"SUBSCRIPTION","emitter":"PROMISE","resourceId":"p1"}})");
    // The result is only a promise, so the caller gets no reply yet. The reply comes with the
    // event that carries the same resourceId, and isRejected turns it into a failure.
    EXPECT_EQ(replies.size(), 1u);
    p.receive(R"({"result":{"_type":"EVENT","emitter":"PROMISE","resourceId":"p1","isRejected":true,"data":{"message":"nope"}}})");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[1].ok);
    EXPECT_EQ(replies[1].message, "nope");
    p.request("A", "b", Message::array(), [&](SLReply r) { replies.push_back(r); });
    p.receive(R"({"id":13,"result":null})");
    EXPECT_TRUE(replies[2].ok);
    // A null result is still a success, just one without a value.
    EXPECT_FALSE(replies[2].result);
    // _type marks this as an event, so the id 99, which no request has, doesn't matter.
    p.receive(R"({"id":99,"result":{"_type":"EVENT","emitter":"STREAM","resourceId":"ScenesService.sceneSwitched","data":{}}})");
    p.receive(R"({"result":{"_type":"EVENT","emitter":"PROMISE","resourceId":"nobody"}})");
    EXPECT_EQ(events, std::vector<std::string>{"ScenesService.sceneSwitched"});
    p.request("A", "b", Message::array(), [&](SLReply r) { replies.push_back(r); });
    p.end(SLEnding::closed, "closed by Corvane Remote");
    // The request still waiting is answered when the connection ends, as with OBS.
    EXPECT_EQ(replies.back().message, "the connection to Streamlabs ended");
    EXPECT_EQ(ended, SLEnding::closed);
}

TEST(SLProtocol, RefusedSignIns) {
    // Only the error's text tells a wrong token from other refusals.
    for (auto [error, expected] : {std::pair{"Invalid token given", SLEnding::wrongToken},
                                   std::pair{"Something else", SLEnding::closed}}) {
        std::vector<Message> sent;
        std::optional<SLEnding> ended;
        SLProtocol p("t", {[&](std::string t) { sent.push_back(Message::parse(t)); }, nullptr, nullptr,
                           [&](SLEnding e, const std::string&) { ended = e; }});
        p.start();
        p.receive(std::string(R"({"id":1,"error":{"message":")") + error + "\"}}");
        EXPECT_EQ(ended, expected);
        // Just the sign-in itself: after a refusal no subscriptions follow.
        EXPECT_EQ(sent.size(), 1u);
    }
}

}  // namespace
}  // namespace corvane
