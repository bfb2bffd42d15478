// The record of deploys as JSON, read and written directly rather than through a document tree:
// a record of many servers holds tens of thousands of names, and a deploy reads it beside its
// uploads and writes it after them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docferry::history {

// What the record remembers of one server and namespace.
struct RecordTarget {
  std::string Endpoint;
  std::string Ns;
  std::map<std::string, std::string, std::less<>> Documents;  // name -> text id
  // A target read only to be written back: its documents as the file held them (a JSON object),
  // and Documents empty.
  std::string RawDocuments;
};

// Which targets' documents a read takes apart; the others keep theirs as RawDocuments. Nothing
// takes every target apart.
struct TargetKey {
  std::string_view Endpoint;
  std::string_view Ns;
};

enum class RecordParse { Read, NotJson, NotRecord };

// Reads `{"version":V,"targets":[{"endpoint":..,"namespace":..,"documents":{name:id,..}},..]}`
// into `targets`, keeping at most `maxTargets` of them. With `only`, the documents of the other
// targets are checked for form but kept as they stand. NotRecord when the JSON is valid but not
// such a record of `version` (or an id is no text id); `targets` is then left empty.
RecordParse ParseRecord(std::string_view bytes, int64_t version, size_t maxTargets, std::vector<RecordTarget>& targets,
                        std::optional<TargetKey> only = std::nullopt);

// Appends one target to `out` as the record writes it.
void AppendRecordTargetJson(std::string& out, const RecordTarget& target);

}  // namespace docferry::history
