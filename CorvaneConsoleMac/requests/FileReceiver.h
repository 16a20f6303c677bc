#pragma once
// Files that a phone sends to the Mac, for one connection: "file.begin", "file.chunk" and
// "file.end". The content goes to a private temporary file while it arrives and is hashed on the
// way; only a file whose length and SHA-256 match what the phone announced is moved into the
// Downloads folder (under a safe name that replaces nothing) or, for a PNG, put on the pasteboard.
//
// Every call runs on the connection's serial file queue. An upload that is dropped, replaced or
// still open when the receiver goes away leaves no temporary file behind.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class FileReceiver {
public:
    using Reply = std::function<void(const Message&)>;

    // Largest image that goes on the clipboard, in bytes (exactly this is allowed).
    static constexpr std::int64_t maxClipboardImage = 4194304;
    // Room that must stay free on the disk beyond the announced size.
    static constexpr std::int64_t spareSpace = 50'000'000;
    // Largest Base64 text of one chunk: 9216 bytes of content.
    static constexpr std::size_t maxChunkText = 12288;

    FileReceiver(bool dryRun, LogFunction log);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // One upload message; throws `RunFailure` (the dispatcher's runner answers it when the
    // message has an "id"). Other types do nothing.
    void handle(const Message& msg, const Reply& reply);
    // Forgets one upload and deletes its temporary file; an unknown id changes nothing.
    void drop(std::int64_t id);
    // Every upload, as the connection closes.
    void dropAll();
    std::size_t openUploads() const { return files_.size(); }

    // From any thread, without waiting for the file queue: deletes the temporary files of this
    // receiver's open uploads, which can then no longer complete (chunks still written go to a
    // file without a name, and the disk gives its space back once the file queue lets go).
    void removeTemporaryFiles();
    // The same for every receiver of the program, as it quits.
    static void removeAllTemporaryFiles();
    // Deletes the temporary files of uploads that a run of this program left when it was killed:
    // files of the temporary folder named as this program names them, of this user, that no
    // running copy of the program holds open. The number deleted.
    static std::size_t removeLeftovers();

    // Tests stand in a disk slower than the phone: called on the file queue before each chunk
    // is written, with the chunk's size. Empty: none.
    static void setBeforeWriteForTesting(std::function<void(std::size_t)> hook);

    // A name that is safe to create in the Downloads folder; "Shared file " and the local date
    // and time when nothing of the phone's name is usable.
    static std::string cleanName(std::string_view name, WallTime now);
    // folder + name when nothing is there, else the first free "base 2.ext", "base 3.ext", …
    static std::string uniqueURL(const std::string& folder, const std::string& name);

private:
    struct Incoming;

    void begin(std::int64_t id, const Message& msg, const Reply& reply);
    void chunk(std::int64_t id, const Message& msg);
    void end(std::int64_t id, const Message& msg, const Reply& reply);
    void toClipboard(const std::string& temp, std::int64_t size);
    void save(const std::string& temp, const std::string& name);

    struct Registry;

    std::map<std::int64_t, std::unique_ptr<Incoming>> files_;
    const bool dryRun_;
    const LogFunction log_;
};

}  // namespace corvane
