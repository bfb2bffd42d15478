// How much of a server's answer the program takes in. A broken or hostile server can send
// answers of any size; every request names the largest answer it expects, the HTTP layer stops
// reading past it, and error bodies are cut before they are printed or reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace docferry::net {

inline constexpr size_t kMegabyte = 1024 * 1024;

// Server information, upload, compile, work-queue and GitLab tree-page answers: JSON envelopes
// that are small on any real server.
inline constexpr size_t kJsonAnswerLimit = 16 * kMegabyte;
// One source file: a GitLab raw file, or one entry of a repository archive.
inline constexpr size_t kFileAnswerLimit = 256 * kMegabyte;
// The part of an error body that is printed or reported.
inline constexpr size_t kShownBodyLimit = 64 * 1024;

// The largest answer body a request takes in (after any decoding), and what the answer is, for
// the error that names the limit ("server information answer", say).
struct AnswerLimit {
  size_t Bytes = kJsonAnswerLimit;
  std::string What = "answer";
};

// The documents read back for a comparison hold the batch's text as JSON, so their answer may
// be as large as that text several times over, plus room for the envelope of each item.
AnswerLimit DocumentsAnswerLimit(size_t localTextBytes);

// "16 MB", "64 KB", "300 bytes".
std::string DescribeSize(size_t bytes);

// "the server information answer passed its limit of 16 MB"
std::string AnswerLimitMessage(const AnswerLimit& limit);

// The text as shown in a message: whole when it is at most kShownBodyLimit bytes, otherwise
// its start with a note saying how much was cut.
std::string CutForDisplay(std::string_view text);

}  // namespace docferry::net
