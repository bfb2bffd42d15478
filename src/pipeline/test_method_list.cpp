/*
 * Adding a method splits it into a fixed-size row and shared storage, and indexing joins the parts
 * again. Rows refer to that storage by offset or index, so its growth leaves them valid, and
 * nothing is ever removed.
 */
#include "pipeline/test_method_list.h"

#include <cmath>
#include <limits>

namespace docferry::pipeline {
namespace {

size_t bytesOf(const atelier::TestFailure& failure) {
  size_t bytes = sizeof failure + failure.Message.size();
  if (failure.Location)
    bytes += failure.Location->Namespace.size() + failure.Location->Document.size() + failure.Location->Label.size();
  return bytes;
}

}  // namespace

TestMethodList::TestMethodList(std::initializer_list<TestMethodOutcome> methods) {
  for (const TestMethodOutcome& method : methods) push_back(method);
}

uint32_t TestMethodList::classIndexOf(const std::string& name) {
  // The next free position is offered as the index and ignored when the name is known: classes A,
  // B, A give 0, 1, 0. Map and vector must grow together.
  auto [found, added] = classIndexes_.try_emplace(name, static_cast<uint32_t>(classes_.size()));
  if (added) {
    classes_.push_back(name);
    keptBytes_ += 2 * (sizeof(std::string) + name.size()) + 32;  // the name, its index entry
  }
  return found->second;
}

void TestMethodList::push_back(const TestMethodOutcome& method) {
  // NameOffset is taken before the name is appended: "Add" then "Remove" get offsets 0 and 3.
  Row row{.Millis = method.Millis.value_or(std::numeric_limits<double>::quiet_NaN()),
          .NameOffset = names_.size(),
          .NameLength = static_cast<uint32_t>(method.Method.size()),
          .ClassIndex = classIndexOf(method.Class),
          .DetailIndex = kNoDetails,
          .Status = method.Status};
  names_ += method.Method;
  keptBytes_ += sizeof row + method.Method.size();
  // The presence of failures or an error decides this, not Status.
  if (!method.Failures.empty() || !method.Error.empty()) {
    row.DetailIndex = static_cast<uint32_t>(details_.size());
    details_.push_back({method.Failures, method.Error});
    keptBytes_ += sizeof(Details) + method.Error.size();
    for (const atelier::TestFailure& failure : method.Failures) keptBytes_ += bytesOf(failure);
  }
  // The row is copied in, so DetailIndex has to be set by now.
  rows_.push_back(row);
}

// The index is unchecked and must be below size(). The result is a fresh copy, so changing it
// leaves the list as it was.
TestMethodOutcome TestMethodList::operator[](size_t index) const {
  const Row& row = rows_[index];
  TestMethodOutcome method{.Class = classes_[row.ClassIndex],
                           .Method = names_.substr(row.NameOffset, row.NameLength),
                           .Status = row.Status,
                           .Millis = std::isnan(row.Millis) ? std::nullopt : std::optional<double>(row.Millis),
                           .Failures = {},
                           .Error = {}};
  if (row.DetailIndex != kNoDetails) {
    method.Failures = details_[row.DetailIndex].Failures;
    method.Error = details_[row.DetailIndex].Error;
  }
  return method;
}

}  // namespace docferry::pipeline
