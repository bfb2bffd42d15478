// A bounded hand-over of bytes from one thread to another: a download writes the pieces as they
// arrive, a reader takes them in order. The writer waits while the pipe is full, so a fast
// download never piles up more than the pipe's capacity in memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace docferry {

class BytePipe {
 public:
  explicit BytePipe(size_t capacityBytes) : capacity_(capacityBytes) {}

  // Waits while the pipe is full. False once the reader has stopped: the writer should give up.
  bool Write(std::string_view piece);
  // The end of the stream: `complete` when every byte arrived, false when the source broke off.
  void CloseWriting(bool complete);

  struct Piece {
    std::string Bytes;      // empty only at the end
    bool Ended = false;     // nothing more will come
    bool Complete = false;  // (at the end) the writer said every byte arrived
  };
  // The next piece, waiting for it as long as the writer has not closed.
  Piece Read();
  // The reader wants nothing more: pending and future writes are dropped and Write says false.
  void StopReading();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  size_t queuedBytes_ = 0;
  bool writingClosed_ = false;
  bool complete_ = false;
  bool readingStopped_ = false;
};

}  // namespace docferry
