/*
 * Wraps the slide notes reader, or a fixed sample in dry run, in a live topic whose readings carry
 * the notes' own JSON text as their key, so two readings can be compared without looking into the
 * notes.
 */
#include "CorvaneConsoleMac/facilities/NotesPushes.h"

#include "CorvaneConsoleMac/facilities/SlideNotesReader.h"

namespace corvane {

namespace {

class NotesTopic final : public LiveTopic {
public:
    explicit NotesTopic(bool dryRun) : LiveTopic("notes"), dryRun_(dryRun) {}

    std::optional<Duration> period() const override { return NotesPushes::period; }
    bool heldWhileLocked() const override { return true; }

    std::optional<Reading> read() override {
        const SlideNotes notes = dryRun_ ? sample() : reader_.read();
        Message msg = notes.json();
        // Keys sorted, as every message is written: equal notes give equal keys.
        std::string key = msg.dump();
        // The key has to be dumped before this line, because the message is moved into the closure
        // here.
        return Reading{std::move(key), [msg = std::move(msg)] { return msg; }};
    }

private:
    static SlideNotes sample() { return {"Keynote", "Test deck", 2, 5, true, "Test notes.\nSecond line.", std::nullopt}; }

    const bool dryRun_;
    SlideNotesReader reader_;  // main queue
};

}  // namespace

NotesPushes::NotesPushes(bool dryRun) : topic_(std::make_shared<NotesTopic>(dryRun)) {}

std::vector<std::shared_ptr<LiveTopic>> NotesPushes::topics() { return {topic_}; }

}  // namespace corvane
