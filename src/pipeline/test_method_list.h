// The test methods' results of one run, kept compact: a run may hand out a great many, and the
// terminal, the report and JUnit need them all at its end. Each method takes one small row;
// class names are kept once each, method names end to end in one buffer, and failures and
// errors only for the methods that have them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "atelier/messages.h"

namespace docferry::pipeline {

enum class TestStatus : uint8_t { Passed, Failed, Skipped };

struct TestMethodOutcome {
  std::string Class;
  std::string Method;  // without its "Test" prefix, as the server names it
  TestStatus Status = TestStatus::Skipped;
  std::optional<double> Millis;  // the server's figure, with its fraction; nothing when unknown
  std::vector<atelier::TestFailure> Failures;
  std::string Error;  // an error of the method itself, beyond failed assertions
};

class TestMethodList {
 public:
  TestMethodList() = default;
  TestMethodList(std::initializer_list<TestMethodOutcome> methods);

  void push_back(const TestMethodOutcome& method);
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // The method as it was added, rebuilt from its row.
  TestMethodOutcome operator[](size_t index) const;
  const std::string& ClassOf(size_t index) const { return classes_[rows_[index].ClassIndex]; }
  // About how many bytes the list holds: what bounds a run's memory.
  size_t KeptBytes() const { return keptBytes_; }

  class Iterator {
   public:
    Iterator(const TestMethodList* list, size_t index) : list_(list), index_(index) {}
    TestMethodOutcome operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const TestMethodList* list_;
    size_t index_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, rows_.size()}; }

 private:
  static constexpr uint32_t kNoDetails = UINT32_MAX;
  struct Row {
    double Millis;         // NaN when unknown
    size_t NameOffset;     // in names_
    uint32_t NameLength;
    uint32_t ClassIndex;   // in classes_
    uint32_t DetailIndex;  // in details_, or kNoDetails
    TestStatus Status;
  };
  struct Details {
    std::vector<atelier::TestFailure> Failures;
    std::string Error;
  };
  uint32_t classIndexOf(const std::string& name);

  std::vector<Row> rows_;
  std::string names_;
  std::vector<std::string> classes_;
  std::unordered_map<std::string, uint32_t> classIndexes_;
  std::vector<Details> details_;
  size_t keptBytes_ = 0;
};

}  // namespace docferry::pipeline
