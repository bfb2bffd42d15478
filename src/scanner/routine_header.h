// The header line that opens a routine or include file in the exported text form:
// "ROUTINE %IPM.Common [Type=INC]". A file kept as inc/IPM/Common.inc with that header is the
// document %IPM.Common.inc on the server, whatever the file itself is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace docferry::scanner {

struct RoutineHeader {
  std::string Name;  // an optional "%" then letters, digits and dots
  std::string Type;  // "mac", "int" or "inc"; empty when the header names no type
};

// The header on the first line of `content` (after a UTF-8 byte-order mark), or nothing when
// that line is not a well-formed header.
std::optional<RoutineHeader> ReadRoutineHeader(std::string_view content);

}  // namespace docferry::scanner
