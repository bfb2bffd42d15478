// The JSON messages of the IRIS Atelier REST API that docferry sends and reads.
// Reading: exact member name first, then the same name in any letter case; unknown members are
// ignored; null leaves a field empty; a member of the wrong JSON type fails the whole decode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace docferry::atelier {

struct StatusRep {
  std::vector<nlohmann::json> Errors;  // strings or objects, as the server sends them
  std::string Summary;
};

struct SystemInfoContent {
  std::string Version;
  std::string ID;
  int64_t API = 0;
  std::vector<std::map<std::string, nlohmann::json>> Features;
  std::vector<std::string> Namespaces;
};

struct SystemInfoResult {
  SystemInfoContent Content;
};

struct SystemInfoResponse {
  StatusRep Status;
  SystemInfoResult Result;
};

struct DocResult {
  std::string Name;
  std::string DB;
  std::string TS;
  std::string Cat;
  std::string Status;
};

struct DocResponse {
  StatusRep Status;
  std::vector<std::string> Console;
  DocResult Result;
};

struct CompileResult {
  std::vector<nlohmann::json> Content;
};

struct CompileResponse {
  StatusRep Status;
  std::vector<std::string> Console;
  CompileResult Result;
};

// Decoders: the body must hold exactly one JSON value (white space around it is fine).
Result<SystemInfoResponse> DecodeSystemInfoResponse(std::string_view body);
Result<DocResponse> DecodeDocResponse(std::string_view body);
Result<CompileResponse> DecodeCompileResponse(std::string_view body);

// Writers: compact JSON; bytes that are not UTF-8 are written as U+FFFD.
// {"enc":false,"content":[...lines...]}, "content" always an array.
std::string EncodeDocPayload(const std::vector<std::string_view>& lines);
// ["name1","name2",...]
std::string EncodeNameList(const std::vector<std::string>& names);

}  // namespace docferry::atelier
