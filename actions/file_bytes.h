// Reading a page file or a finished document whole, for the executors that hand its bytes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm {

// The whole regular file at path; false (bytes unspecified) when it is missing, not a regular
// file or cannot be read to its end.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace vlm
