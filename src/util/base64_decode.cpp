/*
 * Decodes base64 through a table, built at compile time, that maps each byte value to its digit or
 * to -1. Base64Decode counts the padding, decodes all groups but the last straight into a presized
 * string, then appends the last group's one to three bytes.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace docferry {
namespace {

constexpr int8_t kNotBase64 = -1;

constexpr std::array<int8_t, 256> decodingTable() {
  std::array<int8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecoding = decodingTable();

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Two is the most a group can have; a third "=" is looked up as a digit below and rejected.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes(text.size() / 4 * 3, '\0');
  // Every group but the last has four digits: decoded in place, the common case of megabytes.
  const size_t whole = text.empty() ? 0 : text.size() - 4;
  char* to = bytes.data();
  for (size_t i = 0; i < whole; i += 4, to += 3) {
    const int a = kDecoding[static_cast<unsigned char>(text[i])], b = kDecoding[static_cast<unsigned char>(text[i + 1])],
              c = kDecoding[static_cast<unsigned char>(text[i + 2])], d = kDecoding[static_cast<unsigned char>(text[i + 3])];
    // -1 has all bits set, so one bad digit makes the whole OR negative. "=" is -1 too, which
    // refuses padding before the last group.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t group = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    to[0] = static_cast<char>(group >> 16);
    to[1] = static_cast<char>((group >> 8) & 0xFF);
    to[2] = static_cast<char>(group & 0xFF);
  }
  // Drops the space kept for the last group, whose bytes are appended: for 8 characters, 3 of 6
  // bytes stay.
  bytes.resize(whole / 4 * 3);
  for (size_t i = whole; i < text.size(); i += 4) {
    uint32_t group = 0;
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - padding : 4;
    for (size_t j = 0; j < digits; ++j) {
      int8_t value = kDecoding[static_cast<unsigned char>(text[i + j])];
      if (value == kNotBase64) return std::nullopt;
      // The shifts are 18, 12, 6 and 0. "TQ==" has digits 19 and 16, giving 0x4D0000 and the
      // single byte "M".
      group |= static_cast<uint32_t>(value) << (18 - 6 * j);
    }
    bytes += static_cast<char>(group >> 16);
    if (digits > 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (digits > 3) bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

}  // namespace docferry
