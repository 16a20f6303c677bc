#pragma once
#include <string>

#include <sys/types.h>

namespace corvane {

// The program's data folder: "Corvane Remote" in the given Application Support folder.
// An older folder "Corvane Console" there is moved to the new name once, when the new one
// does not exist yet; a failing move is ignored (the store then starts a new folder and
// the old data stays where it was). Creates nothing itself.
std::string chooseDataFolder(const std::string& applicationSupport);

// One running copy of the program per data folder: two would each write their own store over the
// other's. The lock is the system's lock on a file in the folder, which holds the process ID of
// the copy that has it; the system lets go of it when that process ends, however it ends, so a
// crash leaves nothing to clear away.
class DataFolderLock {
public:
    // The file in the data folder that is locked.
    static constexpr const char* fileName = "running.pid";

    // Creates the folder when it is missing and takes the lock. When another process has it,
    // nothing is held and `holder()` names that process. Where the system keeps the lock from
    // being taken at all (a folder that cannot be made or written), nothing is held either, and
    // the store meets and reports the same problem.
    static DataFolderLock take(const std::string& folder);
    DataFolderLock(DataFolderLock&& other) noexcept;
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    // Lets go of the lock.
    ~DataFolderLock();

    bool held() const { return fd_ >= 0; }
    // Another process holds the lock: this copy must not use the folder.
    bool heldElsewhere() const { return heldElsewhere_; }
    // That process's ID; 0 when it is not known (it has not written it).
    pid_t holder() const { return holder_; }

private:
    DataFolderLock() = default;
    int fd_ = -1;
    bool heldElsewhere_ = false;
    pid_t holder_ = 0;
};

}  // namespace corvane
