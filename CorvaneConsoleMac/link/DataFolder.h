#pragma once
#include <string>

namespace corvane {

// The program's data folder: "Corvane Remote" in the given Application Support folder.
// An older folder "Corvane Console" there is moved to the new name once, when the new one
// does not exist yet; a failing move is ignored (the store then starts a new folder and
// the old data stays where it was). Creates nothing itself.
std::string chooseDataFolder(const std::string& applicationSupport);

}  // namespace corvane
