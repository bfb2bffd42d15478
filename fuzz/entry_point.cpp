// The libFuzzer entry point of one fuzzer program; the build names the body it calls.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return docferry::fuzz::DOCFERRY_FUZZ_FUNCTION(data, size);
}
