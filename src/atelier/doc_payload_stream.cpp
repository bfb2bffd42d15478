#include "atelier/doc_payload_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atelier/binary_content.h"
#include "atelier/messages.h"
#include "util/base64.h"

namespace docferry::atelier {
namespace {

constexpr std::string_view kTextHead = R"({"enc":false,"content":[)";
constexpr std::string_view kBinaryHead = R"({"enc":true,"content":[)";
constexpr std::string_view kTail = "]}";
// Lines are encoded a few at a time into a buffer of about this size.
constexpr size_t kPieceSize = 64 * 1024;

// One pass over the body: encodes lines into `pending_` as the sender asks for bytes. A long
// line is encoded in slices, cut only before a byte that starts a character, so that the JSON is
// the same as for the whole line and no more than a slice is ever held.
class PayloadPass {
 public:
  PayloadPass(std::string_view head, size_t lineCount, const std::function<std::string_view(size_t)>& lineAt,
              bool needsEscape)
      : lineCount_(lineCount), lineAt_(lineAt), needsEscape_(needsEscape) {
    pending_ = head;
    if (lineCount_ == 0) {
      pending_ += kTail;
      finished_ = true;
    }
  }

  // The bytes encoded and not yet handed out; NextPiece encodes the next ones, false at the end.
  std::string_view Piece() const { return std::string_view(pending_).substr(offset_); }
  bool NextPiece() { return refill(); }

  size_t Fill(char* buffer, size_t capacity) {
    size_t written = 0;
    while (written < capacity) {
      if (offset_ == pending_.size() && !refill()) break;
      size_t n = std::min(capacity - written, pending_.size() - offset_);
      std::memcpy(buffer + written, pending_.data() + offset_, n);
      offset_ += n;
      written += n;
    }
    return written;
  }

 private:
  bool refill() {
    if (finished_) return false;
    pending_.clear();
    offset_ = 0;
    while (!finished_ && pending_.size() < kPieceSize) {
      std::string_view line = lineAt_(next_);
      if (lineOffset_ == 0) pending_ += next_ > 0 ? ",\"" : "\"";
      size_t end = std::min(line.size(), lineOffset_ + kPieceSize);
      size_t cut = end;
      while (cut < line.size() && cut > lineOffset_ && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      if (cut > lineOffset_) end = cut;
      appendUnquoted(line.substr(lineOffset_, end - lineOffset_));
      lineOffset_ = end;
      if (lineOffset_ < line.size()) continue;
      pending_ += '"';
      lineOffset_ = 0;
      if (++next_ == lineCount_) {
        pending_ += kTail;
        finished_ = true;
      }
    }
    return true;
  }

  void appendUnquoted(std::string_view slice) {
    if (!needsEscape_) {
      pending_.append(slice);
      return;
    }
    slice_.clear();
    AppendJsonString(slice_, slice);
    pending_.append(slice_, 1, slice_.size() - 2);
  }

  const size_t lineCount_;
  const std::function<std::string_view(size_t)>& lineAt_;
  const bool needsEscape_;  // false for base64, whose characters stand in JSON as they are
  std::string pending_;
  std::string slice_;
  size_t offset_ = 0;
  size_t next_ = 0;        // the line being encoded
  size_t lineOffset_ = 0;  // how much of it is encoded
  bool finished_ = false;
};

// `head` opens the body; then each of the `lineCount` texts becomes one JSON string. `knownSize`,
// for texts that need no JSON escape (base64), spares the counting pass and the escaping.
net::BodyStream streamPayload(std::string_view head, size_t lineCount,
                              std::function<std::string_view(size_t)> lineAt,
                              std::optional<uint64_t> knownSize = std::nullopt) {
  auto lines = std::make_shared<const std::function<std::string_view(size_t)>>(std::move(lineAt));
  // The length is declared before the body goes out: a first pass counts it, unless the caller
  // knows it. A body of one piece (most documents) is kept from that pass and sent as it is,
  // instead of being encoded again.
  uint64_t size = knownSize.value_or(0);
  std::shared_ptr<std::string> whole;
  if (!knownSize) {
    whole = std::make_shared<std::string>();
    PayloadPass counting(head, lineCount, *lines, true);
    size_t pieces = 0;
    do {
      size += counting.Piece().size();
      if (++pieces <= 2) whole->append(counting.Piece());
    } while (counting.NextPiece());
    if (pieces > 2) whole.reset();
  }
  net::BodyStream stream;
  stream.Size = size;
  if (whole) {
    stream.Open = [whole]() -> std::function<size_t(char*, size_t)> {
      return [whole, sent = size_t{0}](char* buffer, size_t capacity) mutable {
        const size_t n = std::min(capacity, whole->size() - sent);
        std::memcpy(buffer, whole->data() + sent, n);
        sent += n;
        return n;
      };
    };
    return stream;
  }
  const bool needsEscape = !knownSize;
  stream.Open = [head, lines, lineCount, needsEscape]() -> std::function<size_t(char*, size_t)> {
    auto pass = std::make_shared<PayloadPass>(head, lineCount, *lines, needsEscape);
    return [pass, lines](char* buffer, size_t capacity) { return pass->Fill(buffer, capacity); };
  };
  return stream;
}

}  // namespace

net::BodyStream StreamDocPayload(size_t lineCount, std::function<std::string_view(size_t)> lineAt) {
  return streamPayload(kTextHead, lineCount, std::move(lineAt));
}

net::BodyStream StreamBinaryDocPayload(std::string_view bytes) {
  // Each piece is encoded when the pass reaches it, so a large file is never held a second time
  // as base64: only the piece being sent is.
  struct LastPiece {
    size_t Index = SIZE_MAX;
    std::string Text;
  };
  auto last = std::make_shared<LastPiece>();
  const size_t count = bytes.empty() ? 1 : (bytes.size() + kBinaryPieceBytes - 1) / kBinaryPieceBytes;
  // Base64 needs no JSON escape: the length follows from the byte count alone.
  const uint64_t size = kBinaryHead.size() + (bytes.size() + 2) / 3 * 4 + 2 * count + (count - 1) + kTail.size();
  return streamPayload(kBinaryHead, count, [bytes, last](size_t i) {
    if (last->Index != i) {
      last->Text = Base64Encode(bytes.substr(std::min(bytes.size(), i * kBinaryPieceBytes), kBinaryPieceBytes));
      last->Index = i;
    }
    return std::string_view(last->Text);
  }, size);
}

}  // namespace docferry::atelier
