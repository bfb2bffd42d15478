// The gathered files of a run, read-only and held once in memory however many deployments read
// them: a copy shares the files instead of copying their text, so sources gathered once can be
// deployed to many servers at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "scanner/file_item.h"

namespace docferry::pipeline {

class SharedFiles {
 public:
  SharedFiles() = default;
  // Takes the files over; from then on nobody changes them.
  SharedFiles(std::vector<scanner::FileItem> files)  // NOLINT(google-explicit-constructor): a vector stands in
      : files_(std::make_shared<const std::vector<scanner::FileItem>>(std::move(files))) {}

  const std::vector<scanner::FileItem>& get() const { return files_ ? *files_ : noFiles(); }
  operator const std::vector<scanner::FileItem>&() const { return get(); }  // NOLINT(google-explicit-constructor)

  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const scanner::FileItem& operator[](size_t index) const { return get()[index]; }
  const scanner::FileItem& at(size_t index) const { return get().at(index); }

 private:
  static const std::vector<scanner::FileItem>& noFiles() {
    static const std::vector<scanner::FileItem> none;
    return none;
  }
  std::shared_ptr<const std::vector<scanner::FileItem>> files_;
};

}  // namespace docferry::pipeline
