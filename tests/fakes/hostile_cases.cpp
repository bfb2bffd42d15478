/*
 * Holds a table of named responders, each of which spoils one step of a client's run: a body that
 * goes on and on, a reply that never comes, a huge compressed body, a rate limit or misleading
 * paging. Most IRIS cases test for the one request they spoil and pass the rest to soundIris, so
 * that the client gets as far as that step. HostileCase looks a responder up by name, and the
 * server then calls it once per request, possibly from several connection threads at once. The
 * responders keep no state between requests; the compressed body is the one large piece of data
 * they share.
 */
#include "fakes/hostile_cases.h"

#include <fmt/format.h>
#include <zlib.h>

#include <map>

namespace docferry::fakes {
namespace {

// Far past every limit of the client, yet finite, so that a client that never stops reading
// still ends.
constexpr size_t kEndless = size_t{2} * 1024 * 1024 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 302: return "Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    // A status missing from the list still gets a well-formed status line, with a placeholder
    // phrase after the number.
    default: return "Status";
  }
}

std::string emptyEnvelope() { return R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":{}}})"; }

std::string uploadBody() {
  return R"({"status":{"errors":[],"summary":""},"console":[],"result":{"name":"A.mac","db":"USER","ts":"2026-12-16 10:11:12.345","upd":false,"cat":"RTN","status":"","enc":false,"flags":0,"content":[]}})";
}

// A JSON-looking body that never ends (up to kEndless), sent in chunks with no length declared.
void sendEndless(RawConnection& connection, const std::string& extraHeaders = "") {
  if (!connection.Send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                                   "chunked\r\n{}Connection: close\r\n\r\n",
                                   extraHeaders)))
    return;
  // A "[" followed by nothing but spaces is a valid start of a JSON array, so a parser meets no
  // syntax error that would let it stop early.
  std::string piece(64 * 1024, ' ');
  piece[0] = '[';
  if (!connection.SendChunk(piece)) return;
  piece[0] = ' ';
  // The count starts at one piece because the "[" piece is already out: 2 GiB in pieces of 64 KiB
  // makes 32768 chunks. No zero-length chunk follows, so the body is unfinished even at the cap.
  for (size_t sent = piece.size(); sent < kEndless; sent += piece.size())
    if (!connection.SendChunk(piece)) return;
}

// 256 MB of zeros, gzip-compressed once (about 250 KB).
const std::string& gzipBomb() {
  // Built on the first call and only read afterwards. Initialization of a local static is
  // thread-safe, so connection threads that ask at the same time share one copy.
  static const std::string bomb = [] {
    z_stream stream{};
    // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1024 * 1024, '\0');
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 256; ++i) {
      stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(zeros.size());
      // The same 1 MiB block is fed 256 times into one stream, and only the last round finishes
      // it. Finishing earlier would end the gzip data before all 256 MiB were in.
      int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      // A completely filled buffer may mean that deflate has more output waiting, so it is called
      // again until it leaves room to spare.
      do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, flush);
        out.append(buffer, sizeof buffer - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
  }();
  return bomb;
}

// The body goes out in chunks, so encodingHeader has to declare chunked transfer. It must not end
// in a line break, because the format string adds one.
void sendBomb(RawConnection& connection, const std::string& encodingHeader) {
  if (!connection.Send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}\r\nConnection: "
                                   "close\r\n\r\n",
                                   encodingHeader)))
    return;
  const std::string& bomb = gzipBomb();
  for (size_t at = 0; at < bomb.size(); at += 16384)
    if (!connection.SendChunk(std::string_view(bomb).substr(at, 16384))) return;
  // The zero-length chunk ends the body properly: the framing is valid, and only the unpacked size
  // is out of the ordinary.
  connection.Send("0\r\n\r\n");
}

bool isServerInfo(const RawRequest& request) { return request.method == "GET" && request.target == "/api/atelier/"; }
bool isUpload(const RawRequest& request) { return request.method == "PUT"; }
// Only a POST starts work; a poll is a GET whose target also contains "/work".
bool isWorkStart(const RawRequest& request) {
  return request.method == "POST" && request.target.find("/work") != std::string::npos;
}
bool isTreePage(const RawRequest& request) { return request.target.find("/repository/tree?") != std::string::npos; }

// The 6 skips the length of "&page=". For "&per_page=100&page=3" the search passes over
// "per_page", which has no "&" right before "page", and gives 3. Without the parameter the page is
// 1.
int pageOf(const RawRequest& request) {
  size_t at = request.target.find("&page=");
  return at == std::string::npos ? 1 : std::atoi(request.target.c_str() + at + 6);
}

std::string treePage(int page) {
  // Doubled braces are literal ones to fmt. Page 3 yields the single entry "A3.mac", so different
  // pages list different files.
  return fmt::format(R"([{{"id":"1","name":"A{0}.mac","type":"blob","path":"A{0}.mac","mode":"100644"}}])", page);
}

// Answers the requests of an ordinary sync as a sound server would: server information, uploads,
// and a compile through the work queue that is done at its first poll.
void soundIris(const RawRequest& request, RawConnection& connection) {
  if (isServerInfo(request)) return SendJson(connection, 200, ServerInfoBody());
  if (isUpload(request)) return SendJson(connection, 201, uploadBody());
  // The work id travels only in the Location header; the body is the same empty envelope that a
  // poll receives from the last line.
  if (isWorkStart(request)) return SendJson(connection, 202, emptyEnvelope(), "Location: 1001\r\n");
  SendJson(connection, 200, emptyEnvelope());
}

struct Case {
  std::string about;
  RawResponder responder;
};

// The map is built on the first call and never changed, so references into it stay valid and
// threads can read it together. Its keys are sorted, which fixes the order in which
// HostileCaseNames lists the cases.
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      {"info-endless",
       {"server information answer that never ends",
        [](const RawRequest& request, RawConnection& connection) {
          if (isServerInfo(request)) return sendEndless(connection);
          soundIris(request, connection);
        }}},
      {"upload-endless",
       {"upload answer that never ends",
        [](const RawRequest& request, RawConnection& connection) {
          if (isUpload(request)) return sendEndless(connection);
          soundIris(request, connection);
        }}},
      {"docs-endless",
       {"documents answer (-skip-unchanged) that never ends",
        [](const RawRequest& request, RawConnection& connection) {
          // The target is compared with its query string included, so a "/docs" request that
          // carries a query goes to soundIris.
          if (request.method == "POST" && request.target.ends_with("/docs")) return sendEndless(connection);
          soundIris(request, connection);
        }}},
      {"poll-endless",
       {"work-queue poll answer that never ends",
        [](const RawRequest& request, RawConnection& connection) {
          // The slash after "work" demands a target that goes on to an id, as in "/work/1001".
          if (request.method == "GET" && request.target.find("/work/") != std::string::npos)
            return sendEndless(connection);
          soundIris(request, connection);
        }}},
      {"poll-hang",
       {"work-queue poll that is never answered",
        [](const RawRequest& request, RawConnection& connection) {
          // Hang comes back only when the client leaves, an error occurs or the server stops, so
          // the client's own timeout has to end the wait.
          if (request.method == "GET" && request.target.find("/work/") != std::string::npos) return connection.Hang();
          soundIris(request, connection);
        }}},
      {"upload-error-1mb",
       {"uploads refused with a 1 MB error page",
        [](const RawRequest& request, RawConnection& connection) {
          if (isUpload(request)) return SendJson(connection, 500, std::string(1024 * 1024, 'E'));
          soundIris(request, connection);
        }}},
      {"upload-hang",
       {"upload that is never answered",
        [](const RawRequest& request, RawConnection& connection) {
          if (isUpload(request)) return connection.Hang();
          soundIris(request, connection);
        }}},
      {"work-id-dotdot",
       {"compile work accepted with the id \"..\"",
        [](const RawRequest& request, RawConnection& connection) {
          // Pasted into a URL path, ".." is a dot segment: ".../work/.." resolves to the level
          // above instead of naming a work item.
          if (isWorkStart(request)) return SendJson(connection, 202, emptyEnvelope(), "Location: ..\r\n");
          soundIris(request, connection);
        }}},
      {"info-gzip-bomb",
       {"server information as Transfer-Encoding: gzip, chunked (256 MB of zeros)",
        [](const RawRequest& request, RawConnection& connection) {
          // Here gzip is a transfer coding beneath the chunks, while the next case declares it as
          // a content coding. The bytes of the body are the same in both.
          if (isServerInfo(request)) return sendBomb(connection, "Transfer-Encoding: gzip, chunked");
          soundIris(request, connection);
        }}},
      {"info-content-gzip",
       {"server information as Content-Encoding: gzip (256 MB of zeros), never asked for",
        [](const RawRequest& request, RawConnection& connection) {
          if (isServerInfo(request)) return sendBomb(connection, "Content-Encoding: gzip\r\nTransfer-Encoding: chunked");
          soundIris(request, connection);
        }}},
      {"rate-limit",
       {"every request answered 429 with Retry-After: 1",
        [](const RawRequest&, RawConnection& connection) {
          // The request is ignored, so a retry gets the same answer however long the client waits;
          // only a limit on its side ends the exchange.
          SendJson(connection, 429, R"({"message":"Retry later"})", "Retry-After: 1\r\n");
        }}},
      {"retry-after-9999",
       {"every request answered 429 with a Retry-After date in year 9999",
        [](const RawRequest&, RawConnection& connection) {
          SendJson(connection, 429, R"({"message":"Retry later"})", "Retry-After: Fri, 31 Dec 9999 23:59:59 GMT\r\n");
        }}},
      {"echo-credentials",
       {"server information refused with an error page that echoes the request headers",
        [](const RawRequest& request, RawConnection& connection) {
          std::string echo = "Bad request. You sent:\n";
          // Whatever credentials the client sent as headers come back in the body, under
          // lower-cased names because the server stores them that way.
          for (const auto& [name, value] : request.headers) echo += name + ": " + value + "\n";
          SendJson(connection, 500, echo);
        }}},
      {"tree-endless",
       {"GitLab tree page that never ends",
        [](const RawRequest&, RawConnection& connection) { sendEndless(connection); }}},
      {"raw-file-endless",
       {"GitLab raw file that never ends (past 256 MB)",
        [](const RawRequest& request, RawConnection& connection) {
          // The tree page carries no X-Next-Page header and lists one file, so the listing can
          // succeed and the client moves on to fetch the file, which gets the endless body.
          if (isTreePage(request)) return SendJson(connection, 200, treePage(1));
          sendEndless(connection);
        }}},
      {"paging-same",
       {"GitLab tree pages that always name page 1 as the next",
        [](const RawRequest& request, RawConnection& connection) {
          // The entry follows the requested page but the header does not: after page 1 the client
          // is sent to page 1 again.
          SendJson(connection, 200, treePage(pageOf(request)), "X-Next-Page: 1\r\n");
        }}},
      {"paging-empty",
       {"GitLab tree pages that are empty yet always name a next page",
        [](const RawRequest& request, RawConnection& connection) {
          // A request for page 4 gets an empty list and is pointed to page 5, so an empty page
          // cannot be taken for the end by the header alone.
          SendJson(connection, 200, "[]", fmt::format("X-Next-Page: {}\r\n", pageOf(request) + 1));
        }}},
      {"paging-forever",
       {"GitLab tree pages of one entry, each naming the next, for ever",
        [](const RawRequest& request, RawConnection& connection) {
          // Each page has a new file name and a higher next number, so looking for repeated pages
          // or empty lists does not end this one.
          SendJson(connection, 200, treePage(pageOf(request)), fmt::format("X-Next-Page: {}\r\n", pageOf(request) + 1));
        }}},
  };
  return all;
}

}  // namespace

std::string ServerInfoBody() {
  return R"({"status":{"errors":[],"summary":""},"console":[],"result":{"content":{"version":"IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 (Build 267U) Thu Apr 25 2024 16:01:42 EDT","id":"98E1697E-13F9-4D6A-8B73-827873D1D61C","api":8,"features":[],"namespaces":["%SYS","USER"]}}})";
}

// Content-Length is taken from the body's bytes, which lets the connection serve another request
// afterwards. Each line in extraHeaders must end in "\r\n", since the blank line that closes the
// head follows directly.
void SendJson(RawConnection& connection, int status, const std::string& body, const std::string& extraHeaders) {
  connection.Send(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
                              "\r\n{}",
                              status, reason(status), body.size(), extraHeaders, body));
}

RawResponder HostileCase(const std::string& name) {
  auto found = cases().find(name);
  // The responder is returned as a copy. Calling the empty function given for an unknown name
  // throws std::bad_function_call, so callers need to test it first.
  return found == cases().end() ? RawResponder{} : found->second.responder;
}

std::vector<std::pair<std::string, std::string>> HostileCaseNames() {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [name, entry] : cases()) names.emplace_back(name, entry.about);
  return names;
}

}  // namespace docferry::fakes
