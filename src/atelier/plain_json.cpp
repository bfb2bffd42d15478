/*
 * Walks a JSON text once by recursive descent and sends what it finds to the caller's reader as it
 * goes, without building a document. value() chooses a branch by the first byte and calls itself
 * for members and elements, while the token helpers check the text and move one shared position
 * forward. A false from a helper ends the walk and passes up to Run(), which turns it into an
 * outcome. Events go out before the rest of the text is checked, so the reader may already have
 * received part of an answer when the outcome is GaveUp.
 */
#include "atelier/plain_json.h"

#include <array>
#include <charconv>
#include <system_error>

#include "util/utf8.h"

namespace docferry::atelier {
namespace {

class PlainJsonEvents {
 public:
  PlainJsonEvents(std::string_view text, nlohmann::json_sax<nlohmann::json>& reader) : text_(text), reader_(reader) {}

  PlainJsonOutcome Run() {
    skipBlanks();
    // A false has two causes: refused_ is set only in event(), so it tells a reader that stopped
    // the walk from text that could not be read.
    if (!value(0)) return refused_ ? PlainJsonOutcome::Refused : PlainJsonOutcome::GaveUp;
    skipBlanks();
    // Text after the value, as in "{} x", also gives up, although the events of the value have
    // been delivered by then.
    return pos_ == text_.size() ? PlainJsonOutcome::Read : PlainJsonOutcome::GaveUp;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Bytes that stand for themselves inside a string: all but the quote, the backslash and
  // control characters.
  static constexpr auto kPlainInString = [] {
    // Bytes from 0x80 up count as plain, so multi-byte UTF-8 characters are copied through without
    // being decoded.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  void skipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  bool accept(char c) {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool event(bool delivered) {
    if (!delivered) refused_ = true;
    return delivered;
  }

  bool value(int depth) {
    // The outermost value has depth 0, so a value at depth 64 is still read and one at 65 gives
    // up; this bounds the recursion.
    if (pos_ >= text_.size() || depth > kMaxDepth) return false;
    switch (text_[pos_]) {
      case '{': {
        ++pos_;
        // A size of -1 tells the reader that the number of members is not known in advance.
        if (!event(reader_.start_object(std::size_t(-1)))) return false;
        if (accept('}')) return event(reader_.end_object());
        do {
          skipBlanks();
          // Nested strings reuse buffer_, so the key must be delivered before value() runs. A name
          // is required after a comma, so {"a":1,} gives up here.
          if (!string(buffer_) || !event(reader_.key(buffer_)) || !accept(':')) return false;
          skipBlanks();
          if (!value(depth + 1)) return false;
        } while (accept(','));
        return accept('}') && event(reader_.end_object());
      }
      case '[': {
        ++pos_;
        if (!event(reader_.start_array(std::size_t(-1)))) return false;
        if (accept(']')) return event(reader_.end_array());
        do {
          skipBlanks();
          if (!value(depth + 1)) return false;
        } while (accept(','));
        return accept(']') && event(reader_.end_array());
      }
      case '"':
        return string(buffer_) && event(reader_.string(buffer_));
      case 't':
        return literal("true") && event(reader_.boolean(true));
      case 'f':
        return literal("false") && event(reader_.boolean(false));
      case 'n':
        return literal("null") && event(reader_.null());
      default:
        // Fractions and exponents arrive as 0 too, so number() only checks form and range, and a
        // reader that needs the values cannot use these events.
        return number() && event(reader_.number_integer(0));  // the reader uses no number
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    size_t integral = pos_;
    if (!digits()) return false;
    // JSON has no leading zeros: "01" is malformed, not the number 1.
    if (text_[integral] == '0' && pos_ - integral > 1) return false;
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    // The library refuses a number beyond a double's range ("1e999"). An integer of up to 18
    // digits always fits; any other number is converted to find out, and one out of range
    // either way (too small is fine for the library) is left to the library.
    if (integer && pos_ - integral <= 18) return true;
    double value;
    std::from_chars_result converted = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    // from_chars reports too large and too small with the same error, so "1e-999" gives up just as
    // "1e999" does.
    return converted.ec == std::errc() && converted.ptr == text_.data() + pos_;
  }

  bool hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                       : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                              : 16;
      if (digit > 15) return false;
      value = value * 16 + digit;
    }
    return true;
  }

  bool string(std::string& out) {
    out.clear();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      size_t run = pos_;
      while (run < text_.size() && kPlainInString[static_cast<unsigned char>(text_[run])]) ++run;
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      // The run stopped at a quote or a backslash, control characters being ruled out above, so a
      // byte that is no quote here starts an escape.
      if (text_[pos_++] == '"') return true;
      if (pos_ >= text_.size()) return false;
      switch (char escaped = text_[pos_++]) {
        case '"': case '\\': case '/': out += escaped; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          // A low surrogate cannot come first, and a high one needs a low one as the very next
          // escape; a lone half has no UTF-8 form.
          if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  nlohmann::json_sax<nlohmann::json>& reader_;
  std::string buffer_;
  size_t pos_ = 0;
  bool refused_ = false;
};

}  // namespace

PlainJsonOutcome ReadPlainJson(std::string_view text, nlohmann::json_sax<nlohmann::json>& reader) {
  return PlainJsonEvents(text, reader).Run();
}

}  // namespace docferry::atelier
