// The JSON messages of the IRIS Atelier REST API that docferry sends and reads.
// Reading: exact member name first, then the same name in any letter case; unknown members are
// ignored; null leaves a field empty; a member of the wrong JSON type fails the whole decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// An answer of the work queue (GET /v1/{ns}/work/{id}): while the work runs, the console lines
// written since the previous poll and an empty object as content; when it is done, the last
// lines, the compile's verdict in the status, and a list of documents as content.
struct WorkResponse {
  StatusRep Status;
  std::vector<std::string> Console;
  nlohmann::json ResultContent;  // any JSON value
};

// Where a failed test assertion is in the code; every member is optional.
struct TestLocation {
  std::string Namespace;
  std::string Document;  // the routine the class compiled into, say "Demo.Tests.Math.1.int"
  std::string Label;     // "zTestDiv"
  std::optional<int64_t> Offset;
};

struct TestFailure {
  std::string Message;  // the assertion's text; for a class, the name of a failed method
  std::optional<TestLocation> Location;
};

// One result of a unit-test run: a test method as it ends, or (without Method) its class once
// all its methods ended. Status 1 passed, 0 failed; any other value, or none, is neither.
struct TestResult {
  std::string Class;
  std::optional<std::string> Method;  // without its "Test" prefix
  std::optional<int64_t> Status;
  double Duration = 0;  // milliseconds, may have a fraction
  std::vector<TestFailure> Failures;
  std::string Error;  // an error of the method or class itself, beyond failed assertions
};

// A poll's answer for a unit-test run: `result` is an array of what finished since the
// previous poll. An object there (`{"content":{}}`, while running or when the run could not
// start) carries no results.
struct UnitTestWorkResponse {
  StatusRep Status;
  std::vector<std::string> Console;
  std::vector<TestResult> Results;
};

// Decoders: the body must hold exactly one JSON value (white space around it is fine).
Result<SystemInfoResponse> DecodeSystemInfoResponse(std::string_view body);
Result<DocResponse> DecodeDocResponse(std::string_view body);
Result<CompileResponse> DecodeCompileResponse(std::string_view body);
Result<WorkResponse> DecodeWorkResponse(std::string_view body);
Result<UnitTestWorkResponse> DecodeUnitTestWorkResponse(std::string_view body);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as
// the decoders read bodies; nullopt when the text is valid already (no copy is made).
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text);

// Writers: compact JSON; bytes that are not UTF-8 are written as U+FFFD.
// {"enc":false,"content":[...lines...]}, "content" always an array.
std::string EncodeDocPayload(const std::vector<std::string_view>& lines);
// ["name1","name2",...]
std::string EncodeNameList(const std::vector<std::string>& names);

// The "result" member of an answer, parsed whole (for small answers: listings, deletions).
Result<nlohmann::json> ParseResultMember(std::string_view body);
// The member if it is a text; "" when it is missing or of another type.
std::string TextMember(const nlohmann::json& object, const char* name);
// {"request":"compile","documents":[...names...],"flags":"...","source":false}
std::string EncodeCompileWork(const std::vector<std::string>& names, std::string_view flags);
// {"request":"unittest","tests":[{"class":"..."},...],"console":true}
std::string EncodeUnitTestWork(const std::vector<std::string>& classes);
// Appends `text` as one JSON string, written as the encoders above write strings.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace docferry::atelier
