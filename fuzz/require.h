// A fuzz target's property: when it does not hold the input is a finding,
// so the process ends where libFuzzer (or the corpus replay) sees it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace varlo::fuzz {

inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace varlo::fuzz
