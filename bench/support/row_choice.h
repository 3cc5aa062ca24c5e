// --rows=plain|ssse3|avx2 on a benchmark's command line: a narrower build of the imaging
// library's loops than the processor's widest, to measure what other processors get.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "imaging/row_kernels.h"

namespace vlm::bench {

// Takes the --rows= argument (after benchmark::Initialize has removed its own) and says which
// build runs, naming it after `loops`. False, after saying why, for an unknown or unavailable one.
inline bool ChooseRowCode(int argc, char** argv, const char* loops) {
  using imaging::detail::RowCode;
  const std::map<std::string, RowCode> codes = {
      {"plain", RowCode::kPlain}, {"ssse3", RowCode::kSsse3}, {"avx2", RowCode::kAvx2}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto code =
        argument.rfind("--rows=", 0) == 0 ? codes.find(argument.substr(7)) : codes.end();
    if (code == codes.end() || !imaging::detail::UseRowCode(code->second)) {
      std::fprintf(stderr, "unknown or unavailable: %s\n", argv[i]);
      return false;
    }
  }
  for (const auto& [name, code] : codes) {
    if (code == imaging::detail::ActiveRowCode()) {
      std::printf("%s: %s build\n", loops, name.c_str());
    }
  }
  return true;
}

}  // namespace vlm::bench
