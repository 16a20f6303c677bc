#pragma once
// The file-system calls the program needs beyond the standard library: the user's folders
// and writing a file so that no reader ever sees it half written.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace corvane::platform {

// $HOME, or the password database's entry for this user when HOME is unset.
std::string homeDirectory();

// "Library/Application Support" in the user's home folder.
std::string applicationSupportDirectory();

// Creates `path` and its missing parents with `mode`; existing folders keep theirs.
std::error_code createDirectories(const std::string& path, mode_t mode);

// The whole file, or the error that stopped the read (`no_such_file_or_directory` when
// there is no file).
std::string readFile(const std::string& path, std::error_code& error);

// Writes `bytes` to a new file in the same folder, flushes it to the disk, gives it `mode`
// and renames it over `path`, so a crash or a full disk leaves either the old file or the
// new one, never a truncated one. On failure the old file is untouched and the temporary
// file removed.
std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// Removes what writes of `path` that were cut short left beside it (hidden files named after
// it and six more characters). Only for a file that no other process writes meanwhile.
void removeLeftoverAtomicWrites(const std::string& path);

// Tests only: called with the temporary file's path after it is complete and before the
// rename, so a test can end the process there and check what a crash leaves behind.
void setAtomicWriteInterruption(std::function<void(const std::string& tempPath)> hook);

}  // namespace corvane::platform
