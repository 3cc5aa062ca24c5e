// The private temporary folder of this user and unique file names inside it.
#pragma once

#include <optional>
#include <string>

namespace vlm::shell {

// $TMPDIR (or /tmp)/vellomar-<uid>, made with mode 0700 and accepted only when it is a real
// folder owned by us that nobody else may enter; otherwise a tmp folder inside the user's
// Vellomar folder, checked the same way. Nothing (with the reason) when neither can be had.
std::optional<std::string> PrivateTempFolder(std::string* error = nullptr);

// Creates a new empty file folder/<prefix>XXXXXX<suffix> with O_EXCL and mode 0600 and returns
// its open descriptor (close-on-exec); -1 with errno set on failure.
int CreateUniqueFile(const std::string& folder, const std::string& prefix,
                     const std::string& suffix, std::string& path);

// As CreateUniqueFile, but closes the file and returns only its name, reserving it.
std::optional<std::string> MakeTempFileName(const std::string& folder, const std::string& prefix,
                                            const std::string& suffix = "");

}  // namespace vlm::shell
