// The newest Atelier answers: the input is the body of a /docs answer or of a work poll, read by
// their decoders, and a Location header value (its first line). The fast JSON reader must agree
// with the JSON library: whatever it reads, the library reads too, as the same events. The
// unchanged check then compares each decoded item with local copies of texts.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atelier/documents.h"
#include "atelier/messages.h"
#include "atelier/plain_json.h"
#include "atelier/work_queue.h"
#include "compare/unchanged_check.h"
#include "fuzz_targets.h"
#include "util/text_case.h"

namespace docferry::fuzz {
namespace {

using Json = nlohmann::json;

// Writes down every event as text; numbers as one word, since the fast reader hands out no
// number values (its callers use none). Refuses the event numbered `refuseAt`, if any.
class EventLog : public nlohmann::json_sax<Json> {
 public:
  // The default is the largest size_t, a count the log never reaches, so such a log refuses
  // nothing.
  explicit EventLog(size_t refuseAt = size_t(-1)) : refuseAt_(refuseAt) {}

  std::vector<std::string> events;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t) override { return add("number"); }
  bool number_unsigned(number_unsigned_t) override { return add("number"); }
  bool number_float(number_float_t, const string_t&) override { return add("number"); }
  bool binary(binary_t&) override { return add("binary"); }
  // The prefix keeps a string apart from a literal: the text "null" is logged as "string null",
  // the literal as "null".
  bool string(string_t& value) override { return add("string " + value); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool key(string_t& name) override { return add("key " + name); }
  // False makes sax_parse report the failure as its result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(std::string event) {
    // The size before the push is the number of the next event, counted from 0, so refuseAt 0
    // refuses the first one and leaves the log empty.
    if (events.size() == refuseAt_) return false;
    events.push_back(std::move(event));
    return true;
  }
  size_t refuseAt_;
};

// The fast reader against the library's SAX parser, on text that is valid UTF-8 (as the
// decoders hand it over).
void checkPlainJsonAgreesWithLibrary(std::string_view text) {
  EventLog fast;
  atelier::PlainJsonOutcome outcome = atelier::ReadPlainJson(text, fast);
  // This log accepts every event, so a refusal could only come from the fast reader itself.
  Require(outcome != atelier::PlainJsonOutcome::Refused, "the fast JSON reader refuses only when its reader does");
  // Any outcome but Read ends the comparison here: the two parsers are held to the same events
  // only for text the fast reader read to its end.
  if (outcome != atelier::PlainJsonOutcome::Read) return;

  EventLog library;
  bool read = false;
  // An exception leaves `read` false, so the check below reports it as a disagreement.
  try {
    read = Json::sax_parse(text.begin(), text.end(), &library);
  } catch (const Json::exception&) {
  }
  Require(read, "what the fast JSON reader reads, the JSON library reads too");
  Require(fast.events == library.events, "the fast JSON reader hands out the JSON library's events");

  // A reader that refuses an event stops the fast reader there, with everything before it delivered.
  size_t refuseAt = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (fast.events.size() + 1);
  // refuseAt runs from 0 to the event count, and that top value refuses nothing. For {"a":1} there
  // are 4 events and the first byte is 123, so 123 % 5 = 3: the log takes "{", "key a" and
  // "number", then refuses "}".
  EventLog refusing(refuseAt);
  atelier::PlainJsonOutcome stopped = atelier::ReadPlainJson(text, refusing);
  bool refused = refuseAt < fast.events.size();
  Require(stopped == (refused ? atelier::PlainJsonOutcome::Refused : atelier::PlainJsonOutcome::Read),
          "a refused event stops the fast JSON reader");
  // The four-iterator std::equal compares lengths too, so both a missing event and one delivered
  // after the refusal fail.
  Require(std::equal(refusing.events.begin(), refusing.events.end(), fast.events.begin(),
                     fast.events.begin() + refuseAt),
          "the fast JSON reader delivers the events before a refused one");
}

std::vector<atelier::ServerDocument> decodeDocuments(std::string_view body) {
  std::vector<atelier::ServerDocument> items;
  // Items arrive one at a time, and the last callback throws away what was gathered so far; only
  // items handed out after its last call are checked and returned.
  Result<void> decoded = atelier::DecodeDocumentsEach(
      body,
      [&](atelier::ServerDocument&& item) { items.push_back(std::move(item)); },
      [&] { items.clear(); });
  // Items handed out before the refusal are dropped, so the caller goes on with an empty list.
  if (!decoded) {
    Require(!decoded.error().message().empty(), "a refused documents answer says why");
    return {};
  }
  // The library rejects invalid UTF-8, so the repaired text is tested; without a replacement the
  // body is used as it stands.
  Require(Json::accept(atelier::ReplaceInvalidUtf8(body).value_or(std::string(body))),
          "a documents answer that is read is JSON");
  for (const atelier::ServerDocument& item : items) {
    Require(!item.Name.empty(), "every item handed out has a name");
    Require(item.HasLines || item.Content.empty(), "an item without lines holds no text");
  }
  // The second way to decode the same body is compared by item count, not by content.
  Result<atelier::DocumentsResponse> collected = atelier::DecodeDocumentsResponse(body);
  Require(collected && collected->Items.size() == items.size(), "collecting the items reads the same answer");
  return items;
}

// A local file holding exactly `lines`, named `name`.
scanner::FileItem localCopy(const std::string& name, const std::vector<std::string_view>& lines) {
  scanner::FileItem file;
  file.DocName = name;
  size_t dot = name.rfind('.');
  file.Category = dot == std::string::npos ? "OTH" : ToUpperText(name.substr(dot + 1));
  for (std::string_view line : lines) {
    // The place is noted before the bytes are appended, so it starts where the line will land:
    // "ab" and "c" give {0, 2} and {3, 1} over "ab\nc\n". Nothing is split again, so a line
    // holding a '\n' stays one line.
    file.Content.push_back({file.RawBytes.size(), line.size()});
    file.RawBytes.append(line);
    file.RawBytes += '\n';
  }
  return file;
}

// Works in two rounds: each item against a copy of its own text, where the verdict is known
// exactly, then all items in one batch against files holding the input's lines, where only an
// unchanged verdict is checked.
void checkUnchangedCheck(std::string_view input, const std::vector<atelier::ServerDocument>& items) {
  std::vector<std::string_view> inputLines;
  // With <= an empty input still gives one empty line, and "a\n" gives "a" and "". Without a
  // further '\n', find returns npos and the minimum turns it into the input's end.
  for (size_t start = 0; start <= input.size();) {
    size_t end = std::min(input.find('\n', start), input.size());
    inputLines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<scanner::FileItem> files;
  for (const atelier::ServerDocument& item : items) {
    std::vector<std::string_view> serverLines(item.Content.begin(), item.Content.end());
    scanner::FileItem same = localCopy(item.Name, serverLines);
    Require(compare::SameTextAsServer(same, item.Content), "the server's own text is the same as the server's");
    compare::Judgement judged = compare::JudgeAgainstServerCopy(same, &item);
    // Equal text is not enough: an item failing one of these conditions must be judged changed
    // even against its own copy.
    bool readable = item.Understood && item.Status.empty() && item.Enc == false && item.HasLines;
    Require(judged.Unchanged == readable, "a readable item is unchanged against its own text");
    Require(judged.Unchanged || !judged.Why.empty(), "a changed document says why");
    files.push_back(localCopy(item.Name, inputLines));
  }
  // The pointers are taken once `files` is complete, since a push_back could move its elements.
  std::vector<const scanner::FileItem*> batch;
  for (const scanner::FileItem& file : files) batch.push_back(&file);
  std::vector<compare::Judgement> judgements = compare::JudgeBatch(batch, items);
  Require(judgements.size() == files.size(), "one judgement per file");
  for (size_t i = 0; i < files.size(); ++i) {
    if (!judgements[i].Unchanged) continue;
    // Names may repeat among the items; the first one with the name is the one that has to be
    // readable.
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const atelier::ServerDocument& it) { return it.Name == files[i].DocName; });
    Require(item != items.end() && item->Understood && item->HasLines && item->Status.empty(),
            "only a readable item proves a document unchanged");
  }
}

void checkWorkAnswer(std::string_view body) {
  Result<atelier::WorkResponse> decoded = atelier::DecodeWorkResponse(body);
  if (!decoded) Require(!decoded.error().message().empty(), "a refused work answer says why");
}

void checkWorkId(std::string_view input) {
  std::string_view location = input.substr(0, std::min(input.find('\n'), input.size()));
  std::string id = atelier::WorkIdFromLocation(location);
  Require(id.find_first_of("/?#") == std::string::npos, "a work id holds no path or query");
  // An empty id passes both checks, since an empty string is found in every text.
  Require(location.find(id) != std::string_view::npos, "a work id is taken from the header");
}

}  // namespace

int FuzzAtelierDocuments(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Kept in a local because the view handed to the JSON check points into it. The decoders below
  // get the raw body instead and must cope with invalid UTF-8 themselves.
  std::optional<std::string> replaced = atelier::ReplaceInvalidUtf8(body);
  checkPlainJsonAgreesWithLibrary(replaced ? std::string_view(*replaced) : body);
  checkUnchangedCheck(body, decodeDocuments(body));
  checkWorkAnswer(body);
  checkWorkId(body);
  return 0;
}

}  // namespace docferry::fuzz
