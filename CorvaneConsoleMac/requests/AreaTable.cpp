/*
 * Passes messages to the dispatcher and asks the areas, in install order, for a chunk shortcut;
 * the first non-empty one wins.
 */
#include "CorvaneConsoleMac/requests/AreaTable.h"

#include "CorvaneConsoleMac/requests/Dispatcher.h"

namespace corvane {

AreaTable::AreaTable(ServerServices& server) : dispatcher_(std::make_unique<Dispatcher>(server, *this)) {}

// Defined here because the header only forward-declares Dispatcher.
AreaTable::~AreaTable() = default;

void AreaTable::message(Conn& conn, const Message& msg) { dispatcher_->handle(conn, msg); }

LinkEvents::ChunkShortcut AreaTable::chunkShortcut(Conn& conn) {
    for (const auto& area : areas_)
        if (auto shortcut = area->chunkShortcut(conn)) return shortcut;
    return {};
}

}  // namespace corvane
