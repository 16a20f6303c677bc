#include "CorvaneConsoleMac/link/DataFolder.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

std::string chooseDataFolder(const std::string& applicationSupport) {
    const std::string current = applicationSupport + "/Corvane Remote";
    const std::string older = applicationSupport + "/Corvane Console";
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 && ::lstat(older.c_str(), &st) == 0)
        ::renameat2(AT_FDCWD, older.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE);
    return current;
}

}  // namespace corvane
