/*
 * Passes byte pieces between threads through a queue under one mutex. Writer and reader wait on
 * the same condition variable, so each change of state notifies all waiters.
 */
#include "util/byte_pipe.h"

namespace docferry {

bool BytePipe::Write(std::string_view piece) {
  std::unique_lock lock(mutex_);
  // A piece larger than the whole capacity still goes through, once the pipe is empty.
  changed_.wait(lock, [&] { return readingStopped_ || queuedBytes_ == 0 || queuedBytes_ + piece.size() <= capacity_; });
  if (readingStopped_) return false;
  // An empty piece is not queued, because empty Bytes stand for the end.
  if (piece.empty()) return true;
  pieces_.emplace_back(piece);
  queuedBytes_ += piece.size();
  changed_.notify_all();
  return true;
}

void BytePipe::CloseWriting(bool complete) {
  std::lock_guard lock(mutex_);
  writingClosed_ = true;
  complete_ = complete;
  changed_.notify_all();
}

BytePipe::Piece BytePipe::Read() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pieces_.empty() || writingClosed_; });
  // Pieces queued before the close are handed out first; after that, each further Read reports the
  // end again.
  if (pieces_.empty()) return Piece{.Ended = true, .Complete = complete_};
  Piece piece{.Bytes = std::move(pieces_.front())};
  pieces_.pop_front();
  queuedBytes_ -= piece.Bytes.size();
  changed_.notify_all();
  return piece;
}

void BytePipe::StopReading() {
  std::lock_guard lock(mutex_);
  readingStopped_ = true;
  pieces_.clear();
  queuedBytes_ = 0;
  changed_.notify_all();
}

}  // namespace docferry
