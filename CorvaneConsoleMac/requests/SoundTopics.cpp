/*
 * Supplies four live topics that read the Mac's sound. A read gives nothing when there is no
 * service or no value; otherwise it gives a Reading, made of a key that stands for the present
 * state and a function that returns the message for it. The function carries its own copy of the
 * data, so it can be called after the read has returned. The topics share ownership of the
 * services they read.
 */
#include "CorvaneConsoleMac/requests/SoundTopics.h"

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/facilities/Mixer.h"
#include "CorvaneConsoleMac/facilities/Sound.h"
#include "CorvaneCore/facilities/LevelMessages.h"

namespace corvane {

namespace {

// Gives the four topics one common period, so a change to SoundTopics::period reaches them all.
class SoundTopic : public LiveTopic {
public:
    using LiveTopic::LiveTopic;
    std::optional<Duration> period() const override { return SoundTopics::period; }
};

// The output volume, read by AppleScript. Nothing readable (an output without a volume): no push.
class VolumeTopic final : public SoundTopic {
public:
    VolumeTopic() : SoundTopic("volume") {}
    std::optional<Reading> read() override {
        auto volume = Actions::readVolume();
        if (!volume) return std::nullopt;
        return Reading{LevelMessages::changeKey(volume->level, volume->muted),
                       [v = *volume] { return LevelMessages::message("volume", v.level, v.muted); }};
    }
};

class MicTopic final : public SoundTopic {
public:
    explicit MicTopic(std::shared_ptr<MicService> mic) : SoundTopic("mic"), mic_(std::move(mic)) {}
    std::optional<Reading> read() override {
        // The service may be null. The topic is still offered then, but it never has a reading.
        if (!mic_) return std::nullopt;
        auto mic = mic_->read();
        if (!mic) return std::nullopt;
        return Reading{LevelMessages::changeKey(mic->level, mic->muted),
                       [m = *mic] { return LevelMessages::message("mic", m.level, m.muted); }};
    }

private:
    std::shared_ptr<MicService> mic_;
};

class AudioTopic final : public SoundTopic {
public:
    explicit AudioTopic(std::shared_ptr<SoundService> sound) : SoundTopic("audio"), sound_(std::move(sound)) {}
    std::optional<Reading> read() override {
        if (!sound_) return std::nullopt;
        // Plain locals rather than a structured binding, which clang before 16 cannot capture.
        auto lists = sound_->list();
        auto outputs = std::move(lists.first);
        auto inputs = std::move(lists.second);
        // The message is built only once the cheaper key has changed.
        std::string key = Sound::changeKey(outputs, inputs);
        return Reading{std::move(key), [outputs, inputs] { return Sound::message(outputs, inputs); }};
    }

private:
    std::shared_ptr<SoundService> sound_;
};

class MixerTopic final : public SoundTopic {
public:
    explicit MixerTopic(std::shared_ptr<MixerService> mixer) : SoundTopic("mixer"), mixer_(std::move(mixer)) {}
    bool heldWhileLocked() const override { return true; }
    // The setting changes before the refresh, so the refresh already runs under the new one, both
    // when watching starts and when it ends.
    void watching(bool on) override {
        if (!mixer_) return;
        mixer_->setWatching(on);
        mixer_->refresh();
    }
    std::optional<Reading> read() override {
        if (!mixer_) return std::nullopt;
        Message msg = mixer_->message();
        // Here the key is worked out from the finished message, so the message comes first and the
        // function only hands it over. The key must be taken before msg moves into the function,
        // which leaves nothing reliable to read here.
        std::string key = Mixer::changeKey(msg);
        return Reading{std::move(key), [msg = std::move(msg)] { return msg; }};
    }

private:
    std::shared_ptr<MixerService> mixer_;
};

}  // namespace

// Each call makes new topics, but they read the same services from facilities_.
std::vector<std::shared_ptr<LiveTopic>> SoundTopics::topics() {
    return {std::make_shared<VolumeTopic>(), std::make_shared<MicTopic>(facilities_.mic),
            std::make_shared<AudioTopic>(facilities_.sound), std::make_shared<MixerTopic>(facilities_.mixer)};
}

}  // namespace corvane
