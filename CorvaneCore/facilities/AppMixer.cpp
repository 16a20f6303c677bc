/*
 * Decides which apps a phone's mixer list shows and applies each app's volume to its audio.
 * Running apps and stored settings go into the roster, which keeps its order of ids between calls
 * and yields the list, cut to size. On the audio side a setting becomes a linear gain, and a cycle
 * reads the target and applied gains, renders between them and stores the target as the next
 * starting point. Rendering picks a source for each output channel, ramps the gain and runs the
 * limiter only when either end of the ramp exceeds 1.
 */
#include "CorvaneCore/facilities/AppMixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane::AppMixer {

nlohmann::json App::json() const {
    return {{"id", id}, {"name", name}, {"level", level}, {"muted", muted}, {"playing", playing}};
}

nlohmann::json Setting::json() const { return {{"level", level}, {"muted", muted}}; }

// Checks shape and types but not the range: a level of 500 or -5 is accepted here, and gain()
// later caps or silences it.
std::optional<Setting> Setting::from(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto level = value.find("level");
    auto muted = value.find("muted");
    if (level == value.end() || muted == value.end() || !muted->is_boolean()) return std::nullopt;
    if (level->is_number_unsigned()) {
        // An unsigned value above the signed maximum would turn negative in the conversion below,
        // so it is refused first.
        if (level->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
    } else if (!level->is_number_integer()) {
        return std::nullopt;
    }
    return Setting{level->get<std::int64_t>(), muted->get<bool>()};
}

std::string encode(const Settings& settings) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, setting] : settings) object[id] = setting.json();
    return object.dump();
}

std::optional<Settings> decode(std::string_view text) {
    auto object = Messages::parseOutside(text);
    if (!object.is_object()) return std::nullopt;
    Settings settings;
    for (const auto& [id, value] : object.items()) {
        auto setting = Setting::from(value);
        // One malformed entry rejects the whole text, so a caller gets either all settings or
        // none.
        if (!setting) return std::nullopt;
        settings[id] = *setting;
    }
    return settings;
}

// Works in three steps whose order matters: forget apps that stopped running, append newcomers,
// then build the list from what remains in seen_. An app that quits and is listed again later
// therefore joins at the end.
std::vector<App> Roster::list(const std::vector<Running>& running, const Settings& settings) {
    // Several process groups can claim one id; a playing one speaks for the app.
    std::unordered_map<std::string, const Running*> index;
    for (const auto& app : running) {
        // try_emplace keeps the first entry for an id; a later one replaces it only when it is
        // playing. The pointers lead into `running` and are used only during this call.
        auto [it, added] = index.try_emplace(app.id, &app);
        if (!added && app.playing) it->second = &app;
    }

    // Has to come before the list is built: index.at(id) throws for an id that is no longer
    // running.
    std::erase_if(seen_, [&](const std::string& id) { return !index.contains(id); });

    for (const auto& app : running) {
        // Skips apps seen in earlier calls and also repeats of an id within `running`, so seen_
        // holds no duplicates.
        if (std::find(seen_.begin(), seen_.end(), app.id) != seen_.end()) continue;
        auto setting = settings.find(app.id);
        const bool custom = setting != settings.end() && !setting->second.isDefault();
        if (index.at(app.id)->playing || custom) seen_.push_back(app.id);
    }

    std::vector<App> apps;
    apps.reserve(seen_.size());
    for (const auto& id : seen_) {
        const Running& app = *index.at(id);
        auto setting = settings.find(id);
        const Setting chosen = setting == settings.end() ? Setting{} : setting->second;
        apps.push_back(App{id, app.name, chosen.level, chosen.muted, app.playing});
    }
    if (apps.size() > maxApps) {
        // The partition is stable, so both groups keep their roster order. With 18 apps seen and 3
        // of them playing, the list is those 3 followed by the first 13 silent ones. Only the
        // returned list is cut; seen_ still remembers all 18.
        std::stable_partition(apps.begin(), apps.end(), [](const App& app) { return app.playing; });
        apps.resize(maxApps);
    }
    return apps;
}

std::optional<std::int64_t> requestedLevel(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    // The cap is applied while the value is still unsigned, so a huge number becomes maxLevel
    // instead of turning negative in the cast.
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), maxLevel));
    if (value->is_number_integer()) {
        const auto level = value->get<std::int64_t>();
        if (level < 0) return std::nullopt;
        return std::min(level, maxLevel);
    }
    if (value->is_number_float()) {
        // A JSON number counts when it is a whole number that fits a 64-bit integer.
        const double number = value->get<double>();
        // These tests must precede the cast, which is undefined for NaN, infinity or a value of
        // 2^63 and up. 80.0 gives 80, while 80.5 and -1.0 give nothing.
        if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number >= 0x1p63)
            return std::nullopt;
        return std::min(static_cast<std::int64_t>(number), maxLevel);
    }
    return std::nullopt;
}

std::optional<App> find(std::string_view text, const std::vector<App>& apps) {
    // All ids are tried before any name, so an app whose name happens to equal another app's id
    // cannot shadow it.
    for (const auto& app : apps)
        if (app.id == text) return app;
    for (const auto& app : apps)
        if (NameText::equalIgnoringCase(app.name, text)) return app;
    return std::nullopt;
}

float gain(const Setting& setting) {
    if (setting.muted || setting.level <= 0) return 0;
    // Level 50 gives a ratio of 0.5 and a gain of 0.25; level 150 gives 1.5 and 2.25.
    const float ratio = static_cast<float>(std::min(setting.level, maxLevel)) / 100.0f;
    return ratio * ratio;
}

float limit(float sample) {
    constexpr float knee = 0.85f;
    // 1 - knee as single precision rounds it, so knee + room is exactly 1 and nothing passes it.
    constexpr float room = 1.0f - knee;
    const float magnitude = std::fabs(sample);
    if (magnitude <= knee) return sample;
    // tanh has slope 1 at zero, so the curve leaves the knee without a corner. A sample of 1.0
    // gives 0.85 + 0.15 * tanh(1), about 0.964; copysign restores the sign that fabs removed.
    return std::copysign(knee + room * std::tanh((magnitude - knee) / room), sample);
}

namespace {

// Where one output channel takes its samples from: nothing (silence), one input channel, or the
// mean of two.
struct Source {
    const float* first = nullptr;
    std::uint32_t firstStride = 0;
    const float* second = nullptr;
    std::uint32_t secondStride = 0;
    bool mean = false;

    float at(std::size_t frame) const {
        const float a = first ? first[frame * firstStride] : 0.0f;
        if (!mean) return a;
        const float b = second ? second[frame * secondStride] : 0.0f;
        return (a + b) * 0.5f;
    }
};

// Channel k of the input, counting across its buffers; a buffer without samples is silent.
void inputChannel(const AudioBufferList& input, std::uint64_t k, const float*& samples, std::uint32_t& stride) {
    // With two stereo buffers, k = 3 passes the first buffer, becomes 1 and lands on the second
    // buffer's right-hand sample with a stride of 2.
    samples = nullptr;
    stride = 0;
    for (const AudioBuffer& buffer : input) {
        if (k < buffer.channels) {
            if (!buffer.data) return;
            samples = static_cast<const float*>(buffer.data) + k;
            stride = buffer.channels;
            return;
        }
        k -= buffer.channels;
    }
}

// Divides by the channel count, so callers skip buffers with no channels first. A stereo buffer of
// 4096 bytes holds 512 frames.
std::uint64_t framesIn(const AudioBuffer& buffer) {
    return buffer.byteSize / (static_cast<std::uint64_t>(buffer.channels) * sizeof(float));
}

}  // namespace

void render(const AudioBufferList& input, AudioBufferList& output, float from, float to) {
    std::uint64_t inputChannels = 0;
    std::uint64_t inputFrames = std::numeric_limits<std::uint64_t>::max();
    for (const AudioBuffer& buffer : input) {
        if (buffer.channels == 0 || !buffer.data) continue;
        inputChannels += buffer.channels;
        // The shortest buffer sets the frame count, so reading a channel of a longer one stays
        // within bounds for all.
        inputFrames = std::min(inputFrames, framesIn(buffer));
    }
    // Without usable input the minimum is still at its huge starting value; zero makes the loop
    // below write silence.
    if (inputChannels == 0) inputFrames = 0;

    // Only levels above 100 can push samples past full scale.
    const bool limiting = std::max(from, to) > 1.0f;

    std::uint64_t outputChannels = 0;
    for (const AudioBuffer& buffer : output) outputChannels += buffer.channels;

    std::uint64_t offset = 0;
    for (AudioBuffer& buffer : output) {
        const std::uint64_t first = offset;
        // Advances before the skip below, so later buffers keep their channel numbers even when
        // this one has no samples.
        offset += buffer.channels;
        if (buffer.channels == 0 || !buffer.data) continue;
        const std::uint64_t frames = framesIn(buffer);
        if (frames == 0) continue;

        const std::uint64_t ramp = std::min(inputFrames, frames);
        // With no input frames the step is 0, which avoids dividing by zero.
        const float step = ramp >= 1 ? (to - from) / static_cast<float>(ramp) : 0.0f;
        auto* samples = static_cast<float*>(buffer.data);

        for (std::uint32_t c = 0; c < buffer.channels; ++c) {
            const std::uint64_t k = first + c;
            Source source;
            if (outputChannels == 1) {
                inputChannel(input, 0, source.first, source.firstStride);
                // The mix for a mono output takes the first two input channels only; further ones
                // are not heard.
                if (inputChannels >= 2) {
                    inputChannel(input, 1, source.second, source.secondStride);
                    source.mean = true;
                }
            } else if (k < inputChannels) {
                inputChannel(input, k, source.first, source.firstStride);
            } else if (inputChannels == 1 && k == 1) {
                // A mono app is heard on both sides.
                inputChannel(input, 0, source.first, source.firstStride);
            }

            for (std::uint64_t f = 0; f < frames; ++f) {
                // Frames past the end of the input are written as zeros, because the output buffer
                // may hold old samples.
                const float x = f < inputFrames ? source.at(f) : 0.0f;
                // From 0 to 1 over 4 frames the gains are 0, 0.25, 0.5 and 0.75; the target itself
                // is reached at the first frame of the next cycle, so the two cycles join evenly.
                const float g = from + step * static_cast<float>(std::min(ramp, f));
                const float y = g * x;
                samples[f * buffer.channels + c] = limiting ? limit(y) : y;
            }
        }
    }
}

// The I/O thread must never wait on the mixer for its gains.
static_assert(std::atomic<float>::is_always_lock_free);

void cycle(const AudioBufferList& input, AudioBufferList& output, Gains& gains) {
    // The target is read once, and that same value is stored as applied. A change that arrives
    // during the render is picked up by the next cycle, which ramps from where this one ended.
    // Relaxed order suffices because neither gain announces other data.
    const float to = gains.target.load(std::memory_order_relaxed);
    const float from = gains.applied.load(std::memory_order_relaxed);
    render(input, output, from, to);
    gains.applied.store(to, std::memory_order_relaxed);
}

}  // namespace corvane::AppMixer
