#include "util/base64.h"

#include <cstdint>

namespace docferry {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place: binary documents run to megabytes, a character at a time would dominate.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* to = out.data();
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3, to += 4) {
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    to[0] = kAlphabet[(group >> 18) & 63];
    to[1] = kAlphabet[(group >> 12) & 63];
    to[2] = kAlphabet[(group >> 6) & 63];
    to[3] = kAlphabet[group & 63];
  }
  if (i < bytes.size()) {  // one or two bytes left: padded
    uint32_t group = uint32_t{in[i]} << 16;
    if (i + 1 < bytes.size()) group |= uint32_t{in[i + 1]} << 8;
    to[0] = kAlphabet[(group >> 18) & 63];
    to[1] = kAlphabet[(group >> 12) & 63];
    if (i + 1 < bytes.size()) to[2] = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

}  // namespace docferry
