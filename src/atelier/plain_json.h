// A fast reader for answers written in plain JSON, feeding the same events as the JSON
// library's SAX parser, several times faster than the library's own lexer; that matters for
// answers of several MB. It gives up on what it does not expect (nesting deeper than 64 levels,
// a malformed token); the caller then has the library's parser read the body, so that the
// library alone decides what a malformed answer is and says why.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace docferry::atelier {

enum class PlainJsonOutcome {
  Read,     // every event delivered, the whole text read
  Refused,  // the reader returned false for an event: its own failure stands
  GaveUp,   // the text is not what this reader handles; read it with the library's parser
};

// `text` must be valid UTF-8 (bytes are copied into strings unchecked).
PlainJsonOutcome ReadPlainJson(std::string_view text, nlohmann::json_sax<nlohmann::json>& reader);

}  // namespace docferry::atelier
