#pragma once
// The one place where the program's feature areas are built and installed in the server's table.
// A new area is one line here.
#include <memory>

namespace corvane {

class Actions;
class AreaTable;
class ButtonTimers;
class FileTransfers;
class Input;
class RunRequests;
class Server;
class Streaming;
class TextOffers;
class TVControl;

// The table, the areas that the menu-bar app drives (clipboard text and file offers, TVs), and the
// button timers and runs, whose bookkeeping tests look at.
struct InstalledAreas {
    // The table the server tells its events; installing more areas in it is for tests.
    std::shared_ptr<AreaTable> table;
    std::shared_ptr<TextOffers> textOffers;
    std::shared_ptr<FileTransfers> files;
    std::shared_ptr<ButtonTimers> timers;
    std::shared_ptr<TVControl> tvs;
    std::shared_ptr<RunRequests> runs;
    // The streaming-apps controller, whose window the menu opens.
    std::shared_ptr<Streaming> streaming;
};

// Once, on the main thread, after the server is created and before it starts. `input` and
// `actions` live as long as the server.
InstalledAreas installAreas(Server& server, Input& input, Actions& actions);

}  // namespace corvane
