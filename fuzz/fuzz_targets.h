// The bodies of the fuzz targets: plain functions taking one input, so that the fuzzer programs
// (one LLVMFuzzerTestOneInput each) and the corpus replay in the tests run the same code.
// A body returns 0; a fault either trips a sanitizer or breaks a property, which aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace docferry::fuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);

#define DOCFERRY_FUZZ_TARGET(name, function) int function(const uint8_t* data, size_t size);
#include "targets.def"
#undef DOCFERRY_FUZZ_TARGET

struct Target {
  std::string_view name;
  TargetFunction function;
};

inline constexpr Target kTargets[] = {
#define DOCFERRY_FUZZ_TARGET(name, function) {#name, function},
#include "targets.def"
#undef DOCFERRY_FUZZ_TARGET
};

// Aborts with `property` on standard error when `holds` is false: a broken property is a crash
// for the fuzzer and a failure for the replay.
void Require(bool holds, const char* property);

}  // namespace docferry::fuzz
