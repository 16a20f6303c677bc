/*
 * Finds the connected displays, reads and sets their brightness, contrast, colour preset and
 * input, and builds the "screens" message that tells of them. Both message() and run() start with
 * monitors(), which brings the table of known displays up to date, and then work on the list it
 * returns. A built-in display goes through DisplayServices; another one through DDC when it
 * answers, and otherwise its brightness is imitated with the display's transfer curve. What a
 * monitor last answered is kept in its Monitor until a reading is due. No lock guards this state:
 * screensChanged() changes it on queue_ only, so the other methods belong on that queue too.
 */
#include "CorvaneConsoleMac/facilities/Screens.h"

#include <algorithm>

#include "CorvaneCore/facilities/Ddc.h"
#include "CorvaneCore/facilities/DisplayRules.h"
#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Screen.h"
#include "Platform/CoreGraphics/Displays.h"
#include "Platform/DisplayServices/DisplayServices.h"

namespace corvane {

namespace CG = platform::CoreGraphics;

namespace {

// The push lists at most this many displays; night mode covers all of them.
constexpr std::size_t pushedScreens = 8;

const char* const monitorRefuses = "This screen doesn't let other apps change that";

// "level": an integer from 0 to 100.
std::int64_t levelParameter(const Message& params, const char* key) {
    auto it = params.find(key);
    // A level written as 50.0 is a floating-point number to the JSON library and is refused like a
    // missing one.
    if (it == params.end() || !it->is_number_integer()) throw RunFailure("bad_request");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 100) throw RunFailure("bad_request");
    auto value = it->get<std::int64_t>();
    if (value < 0 || value > 100) throw RunFailure("bad_request");
    return value;
}

// "preset", "input": any integer.
std::int64_t integerParameter(const Message& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) throw RunFailure("bad_request");
    // Above INT64_MAX the conversion below would turn the number negative: 2^63 would come out as
    // -2^63.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw RunFailure("bad_request");
    return it->get<std::int64_t>();
}

}  // namespace

Screens::Screens(Clock& clock, DdcTransport::Sleep sleep, platform::UserDefaults defaults)
    : queue_("app.corvaneconsole.screens", clock), ddc_(std::move(sleep)), defaults_(std::move(defaults)) {}

Screens::~Screens() = default;

void Screens::configure(bool dryRun, LogFunction log) {
    dryRun_ = dryRun;
    log_ = std::move(log);
}

// Calling an empty std::function throws, so without a log the line is dropped.
void Screens::say(const std::string& line) const {
    if (log_) log_(line);
}

// ---- the displays ----------------------------------------------------------------------------

std::vector<Screens::MonitorRef> Screens::monitors() {
    auto ids = CG::getActiveDisplayList();
    const auto main = CG::mainDisplayID();
    // The main display comes first, the others by ascending ID: with 5 as main, 3, 5, 1 become 5,
    // 1, 3. Equal IDs end up side by side, which the unique below needs.
    std::sort(ids.begin(), ids.end(), [main](std::uint32_t a, std::uint32_t b) {
        if ((a == main) != (b == main)) return a == main;
        return a < b;
    });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    bool added = false;
    for (auto id : ids) {
        if (known_.count(id)) continue;
        auto m = std::make_shared<Monitor>();
        m->id = id;
        m->builtIn = CG::displayIsBuiltin(id);
        known_[id] = m;
        added = true;
    }
    std::vector<MonitorRef> list;
    for (auto id : ids) {
        // The name is set again at each call, since screensChanged() may have brought a new one
        // for a display already known.
        auto& m = known_[id];
        auto name = names_.find(id);
        m->name = name != names_.end() ? name->second : m->builtIn ? "Built-in Display" : "Display";
        list.push_back(m);
    }
    // A display that comes back later is a new monitor: matched, read and dimmed afresh.
    std::erase_if(known_, [&](const auto& e) { return std::find(ids.begin(), ids.end(), e.first) == ids.end(); });
    std::erase_if(dimmed_, [&](const auto& e) { return std::find(ids.begin(), ids.end(), e.first) == ids.end(); });
    // Matching goes by name and over all of known_, so it has to wait until the names are set and
    // the displays that left are erased.
    if (added) matchServices();
    return list;
}

// Gives each external monitor the DDC port of the same name, and each port to one monitor at most.
// With ports A and B and monitors A (ID 2) and C (ID 3), the first takes port A; B is then the
// only one left and goes to C despite its name.
void Screens::matchServices() {
    auto remaining = DdcTransport::ports();
    std::vector<MonitorRef> byID;
    for (const auto& [id, m] : known_) byID.push_back(m);  // the map keeps ascending IDs
    for (const auto& m : byID) {
        if (m->builtIn) continue;
        auto found = std::find_if(remaining.begin(), remaining.end(),
                                  [&](const DdcTransport::Port& p) { return p.name == m->name; });
        // One monitor whose names disagree still gets the one port there is.
        if (found == remaining.end() && remaining.size() == 1) found = remaining.begin();
        if (found != remaining.end()) {
            m->service = found->service;
            remaining.erase(found);
        }
        // The port may differ from the one last read through, so the monitor counts as never asked
        // and is read again at its next use.
        m->answers.reset();
        m->readAt.reset();
    }
}

void Screens::read(Monitor& m) {
    // Stamped before the first request, so a monitor that stays silent also waits for its next
    // turn instead of being asked at every push.
    m.readAt = queue_.clock().now();
    std::optional<Ddc::Value> level;
    if (m.service) level = ddc_.vcp(*m.service, Ddc::brightness);
    // Brightness serves as the test of whether the monitor answers at all. A maximum of 0 or less
    // counts as no answer, as no percentage can be worked out from it.
    if (!level || level->max <= 0) {
        m.answers = false;
        return;
    }
    m.answers = true;
    m.brightness = level;
    // Asked for once per Monitor: a failure is kept as an empty text, which is a value too and so
    // stops further attempts.
    if (!m.caps) m.caps = ddc_.capabilities(*m.service).value_or("");
    auto contrast = ddc_.vcp(*m.service, Ddc::contrast);
    m.contrast = contrast && contrast->max > 0 ? contrast : std::nullopt;
    auto preset = ddc_.vcp(*m.service, Ddc::colourPreset);
    m.preset = preset ? std::optional<std::int64_t>(preset->cur) : std::nullopt;
    auto input = ddc_.vcp(*m.service, Ddc::inputSource);
    // Only the low byte tells the input: a reading of 0x0F11 is kept as 0x11, or 17.
    m.input = input ? std::optional<std::int64_t>(input->cur & 0xFF) : std::nullopt;
}

// Writes one DDC value, or throws. An empty `value` is how a caller says the monitor doesn't offer
// the setting, and ends in "not_supported"; a write that fails ends in "failed". A dry run still
// reads the monitor and replaces only the write.
void Screens::monitorSet(Monitor& m, std::uint8_t code, std::optional<std::int64_t> value) {
    // This asks whether `answers` holds anything, not whether it is true: a monitor that failed to
    // answer holds false and isn't read again here.
    if (!m.answers) read(m);
    if (m.answers == true && m.service && value) {
        if (dryRun_) {
            say("monitor setting " + std::to_string(code) + " = " + std::to_string(*value) + " on " + m.name +
                " (dry run)");
            return;
        }
        if (!ddc_.write(*m.service, code, *value)) throw RunFailure("failed", std::nullopt, "The monitor didn't take it");
        return;
    }
    throw RunFailure("not_supported", std::nullopt, monitorRefuses);
}

// The values the monitor's capabilities give for a code. Callers take an empty result, which
// unread or empty capabilities give too, as the setting not being offered.
std::vector<std::int64_t> Screens::listed(const Monitor& m, int code) const {
    if (!m.caps || m.caps->empty()) return {};
    return Ddc::capabilityValues(*m.caps, code);
}

bool Screens::due(const Monitor& m) const {
    return !m.readAt || queue_.clock().now() - *m.readAt > readEvery;
}

// Picks the displays an action is for. Without a "screen" text that is the whole list, or a bad
// request when `named` is set; otherwise it is exactly one display or an exception, so callers
// that pass true can take front().
std::vector<Screens::MonitorRef> Screens::targets(const std::vector<MonitorRef>& list, const Message& params,
                                                  bool named) const {
    std::string screen;
    if (auto it = params.find("screen"); it != params.end() && it->is_string()) screen = it->get<std::string>();
    if (screen.empty()) {
        if (named) throw RunFailure("bad_request");
        return list;
    }
    // IDs are tried on the whole list before names, so "2" means display 2 even if another is
    // named "2". Among equal names the first in the list wins, the main display before others.
    for (const auto& m : list)
        if (std::to_string(m->id) == screen) return {m};
    for (const auto& m : list)
        if (NameText::equalIgnoringCase(m->name, screen)) return {m};
    throw RunFailure("not_found", std::nullopt, "That screen isn't connected");
}

void Screens::screensChanged() {
    // The screen list belongs to the main thread; the names go to the queue as a finished map.
    std::map<std::uint32_t, std::string> names;
    for (const auto& screen : platform::Screen::screens())
        if (screen.screenNumber) names.emplace(*screen.screenNumber, screen.localizedName);
    std::weak_ptr<Screens> weak = weak_from_this();
    // The block holds only a weak reference, so waiting in the queue doesn't keep the object
    // alive; if it is gone by then, nothing is done.
    queue_.async([weak, names = std::move(names)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->names_ = std::move(names);
        // A display's transfer is reset by the system when the configuration changes.
        for (auto& [id, level] : self->dimmed_) {
            level = DisplayRules::dimmingLevel(level);
            self->dim(id, level);
        }
    });
}

// ---- brightness ------------------------------------------------------------------------------

std::optional<std::int64_t> Screens::systemBrightness(std::uint32_t id) {
    // Opened at first use and the outcome kept, so a framework that failed to open isn't tried
    // again.
    if (!displayServices_) displayServices_ = platform::DisplayServices::openFramework();
    if (!*displayServices_) return std::nullopt;
    auto get = platform::DisplayServices::getBrightness();
    float level = 0;
    if (!get || (*get)(id, &level) != 0) return std::nullopt;
    return DisplayRules::rounded(static_cast<double>(level) * 100);
}

// The brightness in percent that a step up or down starts from. Only a built-in display can give
// nothing; an external one that doesn't answer gives its software dimming level, or 100 when it
// was never dimmed.
std::optional<std::int64_t> Screens::current(Monitor& m) {
    if (m.builtIn) return systemBrightness(m.id);
    if (!m.answers) read(m);
    if (m.answers == true && m.brightness) return DisplayRules::percentOf(m.brightness->cur, m.brightness->max);
    auto dimmed = dimmed_.find(m.id);
    return dimmed != dimmed_.end() ? dimmed->second : 100;
}

void Screens::dim(std::uint32_t id, std::int64_t level) {
    auto t = DisplayRules::dimmingTransfer(level);
    // Red, green and blue get the same curve, so dimming doesn't shift the colours.
    const CG::TransferChannel channel{static_cast<float>(t.min), static_cast<float>(t.max), static_cast<float>(t.gamma)};
    CG::setDisplayTransferByFormula(id, channel, channel, channel);
}

void Screens::setBrightness(Monitor& m, std::int64_t level) {
    // Steps can arrive out of range: 95 and a step up make 105, which becomes 100 here.
    const auto b = std::clamp<std::int64_t>(level, 0, 100);
    if (dryRun_) return say("brightness " + std::to_string(b) + " on " + m.name + " (dry run)");
    if (m.builtIn) {
        if (!displayServices_) displayServices_ = platform::DisplayServices::openFramework();
        auto set = *displayServices_ ? platform::DisplayServices::setBrightness() : std::nullopt;
        if (!set || (*set)(m.id, static_cast<float>(b) / 100.0f) != 0)
            throw RunFailure("failed", std::nullopt, "This screen's brightness can't be set");
        return;
    }
    if (!m.answers) read(m);
    if (m.answers == true && m.service && m.brightness) {
        const auto value = DisplayRules::valueFor(b, m.brightness->max);
        if (ddc_.write(*m.service, Ddc::brightness, value)) {
            // The monitor is read again only when due: a step taken before then starts from
            // what was just written, not from the reading before it.
            m.brightness->cur = value;
            return;
        }
    }
    // A monitor that can't be reached, or refuses, is dimmed in software instead.
    const auto d = DisplayRules::dimmingLevel(level);
    dimmed_[m.id] = d;
    dim(m.id, d);
}

// ---- the push --------------------------------------------------------------------------------

Message Screens::message() {
    auto list = monitors();
    Message entries = Message::array();
    for (const auto& m : list) {
        // The main display is first in the list, so it is never among those cut off.
        if (entries.size() == pushedScreens) break;
        Message e = {{"id", std::to_string(m->id)}, {"name", m->name}, {"built_in", m->builtIn}};
        if (m->builtIn) {
            auto level = systemBrightness(m->id);
            e["brightness"] = level ? Message(*level) : Message(nullptr);
            e["via"] = "system";
        } else {
            // DDC is asked only when a reading is due; pushes in between show the kept values.
            if (due(*m)) read(*m);
            if (m->answers == true && m->brightness) {
                e["brightness"] = DisplayRules::percentOf(m->brightness->cur, m->brightness->max);
                e["via"] = "monitor";
                if (m->contrast) e["contrast"] = DisplayRules::percentOf(m->contrast->cur, m->contrast->max);
                auto presets = listed(*m, Ddc::colourPreset);
                // Sent only when the monitor both lists its presets and told the current one, so
                // "presets" and "preset" appear together or not at all. The inputs below follow
                // the same rule.
                if (!presets.empty() && m->preset) {
                    Message named = Message::array();
                    for (auto v : presets) named.push_back({{"id", v}, {"name", Ddc::presetName(v)}});
                    e["presets"] = std::move(named);
                    e["preset"] = *m->preset;
                }
                auto inputs = listed(*m, Ddc::inputSource);
                if (!inputs.empty() && m->input) {
                    Message named = Message::array();
                    for (auto v : inputs) named.push_back({{"id", v}, {"name", Ddc::inputName(v)}});
                    e["inputs"] = std::move(named);
                    e["input"] = *m->input;
                }
            } else {
                auto dimmed = dimmed_.find(m->id);
                e["brightness"] = dimmed != dimmed_.end() ? dimmed->second : 100;
                e["via"] = "dimming";
            }
        }
        entries.push_back(std::move(e));
    }
    Message msg = {{"t", "screens"}, {"screens", std::move(entries)}};
    if (auto warm = nightShift()) msg["warm"] = std::move(*warm);
    return msg;
}

// ---- actions ---------------------------------------------------------------------------------

void Screens::run(const std::string& id, const Message& params) {
    const Message none = Message::object();
    // Parameters that aren't an object count as an empty one, so the lookups report a missing key.
    const Message& p = params.is_object() ? params : none;
    auto list = monitors();

    if (id == "display.set_brightness") {
        // Checked before any display is touched, so a bad level changes none of them.
        const auto level = levelParameter(p, "level");
        for (const auto& m : targets(list, p, false)) setBrightness(*m, level);
    } else if (id == "display.brightness_up" || id == "display.brightness_down") {
        const std::int64_t step = id == "display.brightness_up" ? 10 : -10;
        // Each display steps from its own level. The 50 stands in when a built-in display's
        // brightness can't be read: up then sets 60, down 40.
        for (const auto& m : targets(list, p, false)) setBrightness(*m, current(*m).value_or(50) + step);
    } else if (id == "display.set_contrast") {
        const auto level = levelParameter(p, "level");
        auto m = targets(list, p, true).front();
        // A monitor not read yet is read now, so a first action finds its range.
        if (!m->answers) read(*m);
        std::optional<std::int64_t> value;
        // Without a contrast reading there is no range to scale to; the value stays empty and
        // monitorSet() refuses.
        if (m->contrast) value = DisplayRules::valueFor(level, m->contrast->max);
        monitorSet(*m, Ddc::contrast, value);
    } else if (id == "display.set_preset" || id == "display.set_input") {
        const bool preset = id == "display.set_preset";
        const auto value = integerParameter(p, preset ? "preset" : "input");
        const std::uint8_t code = preset ? Ddc::colourPreset : Ddc::inputSource;
        auto m = targets(list, p, true).front();
        if (!m->answers) read(*m);
        // Written even when the monitor's list lacks it: some monitors list fewer than they take.
        monitorSet(*m, code, listed(*m, code).empty() ? std::nullopt : std::optional<std::int64_t>(value));
    } else {
        runNight(id, p, list);
    }
    // The next push reads every monitor afresh, to show what the action changed.
    for (const auto& m : list) m->readAt.reset();
}

}  // namespace corvane
