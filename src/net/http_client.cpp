#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "net/exchange_log.h"
#include "net/rate_gate.h"
#include "net/redirect_policy.h"
#include "net/secret_mask.h"
#include "net/url.h"
#include "net/wait_budget.h"
#include "util/cancel.h"

namespace docferry::net {
namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr size_t kBodyPiece = 1024 * 1024;

// All the header lines of one answer together; real servers send a few kilobytes.
constexpr size_t kHeaderLimit = 1024 * 1024;

// The upload buffers libcurl allows: its smallest, and its default.
constexpr long kSmallUploadBuffer = 16 * 1024;
constexpr long kDefaultUploadBuffer = 64 * 1024;

// Watches a transfer for progress: libcurl calls this at least once a second while a transfer
// lives, and a non-zero answer aborts it.
struct IdleWatch {
  std::chrono::milliseconds limit;
  curl_off_t seen = -1;  // bytes sent and received so far
  Clock::time_point lastMove = Clock::now();
  bool expired = false;
};

int onTransferProgress(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  (void)dlTotal;
  (void)ulTotal;
  auto* watch = static_cast<IdleWatch*>(userdata);
  const Clock::time_point now = Clock::now();
  if (dlNow + ulNow != watch->seen) {
    watch->seen = dlNow + ulNow;
    watch->lastMove = now;
    return 0;
  }
  watch->expired = now - watch->lastMove >= watch->limit;
  return watch->expired ? 1 : 0;
}

// What one libcurl transfer collected: the response head as it arrived, and the body.
struct Transfer {
  HttpResponse response;
  bool headComplete = false;  // a final (non-1xx) response head was fully received
  const std::function<bool(std::string_view)>* sink = nullptr;  // the request's bodySink, if any
  bool streamed = false;  // some of the body went to the sink
  IdleWatch* idle = nullptr;  // with -timeout: the watch for a transfer that stops moving
  const AnswerLimit* limit = nullptr;
  size_t headerBytes = 0;
  // Why the transfer was stopped from our side (an answer past its limit, an encoding that was
  // not asked for, a cancel); libcurl then reports only that a callback stopped it.
  std::optional<std::string> refusal;
  ErrorKind refusalKind = ErrorKind::Unknown;
  std::chrono::milliseconds cancelGrace{0};
  Clock::time_point started = Clock::now();
  std::vector<std::string> pieces;  // the body as it arrived
  size_t received = 0;

  // The body in one string, each piece freed as soon as it is copied.
  std::string JoinedBody() {
    if (pieces.size() == 1) return std::move(pieces[0]);
    std::string body;
    body.reserve(received);
    for (std::string& piece : pieces) {
      body += piece;
      std::string().swap(piece);
    }
    return body;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const long status = transfer->response.status;
  if (transfer->sink != nullptr && transfer->headComplete && status >= 200 && status <= 299) {
    transfer->streamed = true;
    // Any count other than the one given stops the transfer. The sink bounds what it keeps.
    return (*transfer->sink)(std::string_view(data, size * count)) ? size * count : 0;
  }
  size_t length = size * count;
  if (transfer->received + length > transfer->limit->bytes) {
    transfer->refusal = AnswerLimitMessage(*transfer->limit);
    transfer->refusalKind = ErrorKind::LimitExceeded;
    return 0;
  }
  transfer->received += length;
  // Kept in pieces and joined once at the end: a string grown by doubling would hold up to
  // twice the limit while it moves.
  while (length > 0) {
    if (transfer->pieces.empty() || transfer->pieces.back().size() >= kBodyPiece) {
      transfer->pieces.emplace_back();
      // Small answers stay small; once one piece is full, the next are made whole at once.
      if (transfer->pieces.size() > 1) transfer->pieces.back().reserve(kBodyPiece);
    }
    std::string& piece = transfer->pieces.back();
    size_t take = std::min(length, kBodyPiece - piece.size());
    piece.append(data, take);
    data += take;
    length -= take;
  }
  return size * count;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// We never ask for a compressed answer: an encoding the server chose by itself is refused, since
// a few megabytes of gzip can unpack to gigabytes.
std::optional<std::string> unaskedEncoding(std::string_view name, std::string_view value) {
  const bool transfer = sameText(name, "Transfer-Encoding");
  if (!transfer && !sameText(name, "Content-Encoding")) return std::nullopt;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view coding = value.substr(start, end - start);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    bool plain = coding.empty() || sameText(coding, "identity") || (transfer && sameText(coding, "chunked"));
    if (!plain) {
      return fmt::format("the server sent its answer with {}: {}, which was not asked for; refused (a compressed "
                         "answer can unpack to any size)",
                         name, value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

int onProgress(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* transfer = static_cast<Transfer*>(userdata);
  if (transfer->idle != nullptr && onTransferProgress(transfer->idle, dlTotal, dlNow, ulTotal, ulNow) != 0) return 1;
  // After Ctrl-C or SIGTERM a request still has a moment to finish; then it is cut, so that
  // the run can end and write its report. One started after the cancel (the compile's own
  // cancelling request) gets the same moment.
  if (CancelRequested() && Clock::now() - std::max(CancelRequestedAt(), transfer->started) >= transfer->cancelGrace) {
    transfer->refusal = "cut short by the cancel";
    transfer->refusalKind = ErrorKind::Cancelled;
    return 1;
  }
  return 0;
}

// libcurl rewinds the body when it must send it again on its own (a reused connection that
// turns out dead, an authentication round): a pass from the start replaces the one under way.
struct RewindableBody {
  const BodyStream* stream;
  std::function<size_t(char*, size_t)> readPiece;
};

size_t readRewindablePiece(char* buffer, size_t size, size_t count, void* userdata) {
  return static_cast<RewindableBody*>(userdata)->readPiece(buffer, size * count);
}

int rewindBody(void* userdata, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto* body = static_cast<RewindableBody*>(userdata);
  body->readPiece = body->stream->open();
  return CURL_SEEKFUNC_OK;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  transfer->headerBytes += line.size();
  if (transfer->headerBytes > kHeaderLimit) {
    transfer->refusal = fmt::format("the answer's header lines passed their limit of {}", DescribeSize(kHeaderLimit));
    transfer->refusalKind = ErrorKind::LimitExceeded;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx): start over.
    transfer->response.headers.clear();
    transfer->headComplete = false;
    size_t space = line.find(' ');
    transfer->response.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (transfer->response.status >= 200) transfer->headComplete = true;
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      std::string_view name = line.substr(0, colon);
      if (std::optional<std::string> refused = unaskedEncoding(name, value)) {
        transfer->refusal = std::move(refused);
        transfer->refusalKind = ErrorKind::BadAnswer;
        return 0;
      }
      const bool toSink = transfer->sink != nullptr && transfer->response.status >= 200 &&
                          transfer->response.status <= 299;
      if (sameText(name, "Content-Length") && transfer->response.status >= 200 && !toSink) {
        // Told before a byte of it arrives: no need to read up to the limit.
        uint64_t length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (length > transfer->limit->bytes) {
          transfer->refusal = AnswerLimitMessage(*transfer->limit);
          transfer->refusalKind = ErrorKind::LimitExceeded;
          return 0;
        }
      }
      transfer->response.headers.push_back({std::string(name), std::string(value)});
    }
  }
  return size * count;
}

bool hasHttpScheme(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, end));
  return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

FailureKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:  // the connection broke while the body was going out
      return FailureKind::Reset;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureKind::Certificate;
    default:
      return FailureKind::Other;
  }
}


std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// What the error says happened, for failures other than the transfer's own: the retry
// policy's kinds in the terms the rest of the program reads.
ErrorKind errorKindOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::Refused: return ErrorKind::ConnectionRefused;
    case FailureKind::Reset: return ErrorKind::ConnectionLost;
    case FailureKind::TimedOut: return ErrorKind::Timeout;
    case FailureKind::Certificate: return ErrorKind::Certificate;
    default: return ErrorKind::Unknown;
  }
}

// A transfer that libcurl ended: what happened, from its code and, for the two TLS failures
// that share one code, OpenSSL's words.
ErrorKind errorKindOf(CURLcode code, FailureKind kind, std::string_view detail) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NameNotResolved;
    case CURLE_SSL_CONNECT_ERROR:
      return detail.find("wrong version number") != std::string_view::npos ? ErrorKind::TlsPlainTextAnswer
                                                                           : ErrorKind::Tls;
    default:
      return errorKindOf(kind);
  }
}

std::unexpected<HttpFailure> failure(FailureStage stage, long status, std::string message,
                                     FailureKind kind = FailureKind::Other, ErrorKind errorKind = ErrorKind::Unknown) {
  if (errorKind == ErrorKind::Unknown) errorKind = errorKindOf(kind);
  return std::unexpected(HttpFailure{stage, status, Error(std::move(message), ErrorSource::Unknown, errorKind), kind});
}

// The time a request may take: its own timeout or the client's, whichever is shorter; with
// an idle limit and no timeout of its own, none at all as long as it keeps moving.
struct TimeLimits {
  std::chrono::milliseconds timeout;
  bool idleLimited = false;
  Clock::time_point deadline;
};

TimeLimits timeLimitsOf(const HttpRequest& request, const HttpClientOptions& options) {
  TimeLimits limits;
  limits.timeout = request.timeout ? std::min(*request.timeout, options.timeout) : options.timeout;
  limits.idleLimited = options.idleTimeout.count() > 0 && !request.timeout;
  limits.deadline = limits.idleLimited ? Clock::time_point::max() : Clock::now() + limits.timeout;
  return limits;
}

// Where one hop of an attempt goes and what it carries; a redirect changes it.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;
  const BodyStream* stream = nullptr;
  bool sameOrigin = true;
};

// The limits of one hop, with `leftMillis` of the attempt's time left.
void setTimeLimits(CURL* handle, const HttpRequest& request, const HttpClientOptions& options,
                   const TimeLimits& limits, long long leftMillis, Transfer& transfer, IdleWatch& idle) {
  if (limits.idleLimited) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(options.idleTimeout, kMaxConnectTime).count()));
    transfer.idle = &idle;
  } else if (request.bodySink) {
    // A stall of the timeout's length fails the transfer; a long but steady one goes on.
    const long stallSeconds = std::max<long>(1, static_cast<long>((options.timeout.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(leftMillis));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  } else {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMillis));
  }
}

// The callbacks that collect the answer into `transfer` and watch its progress.
void watchTransfer(CURL* handle, const HttpRequest& request, Transfer& transfer) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (request.bodySink) transfer.sink = &request.bodySink;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
}

void setCertificateChecks(CURL* handle, const HttpClientOptions& options) {
  if (!options.caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (options.insecure) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// The hop's method and its body: streamed (through `streamed`, which must outlive the
// transfer), in one piece, or none.
void setMethodAndBody(CURL* handle, const Hop& hop, RewindableBody& streamed) {
  if (hop.stream != nullptr) {
    streamed.readPiece = hop.stream->open();
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readRewindablePiece);
    curl_easy_setopt(handle, CURLOPT_READDATA, &streamed);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &rewindBody);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &streamed);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.stream->size));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // curl gives every streamed upload a buffer of its own; many uploads run at once (several
    // targets, each with its pool), and a body that fits the smallest buffer needs no more.
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE,
                     hop.stream->size <= static_cast<uint64_t>(kSmallUploadBuffer) ? kSmallUploadBuffer
                                                                                 : kDefaultUploadBuffer);
  } else if (hop.body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// The request's header lines for this hop (secret ones only to the first origin); the caller
// frees the list after the transfer.
curl_slist* headerLines(const HttpRequest& request, const Hop& hop) {
  bool hasContentType = false;
  curl_slist* headers = nullptr;
  for (const Header& header : request.headers) {
    hasContentType |= strcasecmp(header.name.c_str(), "Content-Type") == 0;
    if (header.secret && !hop.sameOrigin) continue;
    headers = curl_slist_append(headers, (header.name + ": " + header.value).c_str());
  }
  // libcurl would otherwise wait for "100 Continue" on larger bodies, which servers that
  // never send it turn into a stall, and label bodies as form data.
  headers = curl_slist_append(headers, "Expect:");
  if ((hop.body != nullptr || hop.stream != nullptr) && !hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  return headers;
}

// Everything one hop's transfer writes into, kept alive across curl_easy_perform.
struct HopState {
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  IdleWatch idle;
  RewindableBody streamed;
};

// Which handle a hop goes out on, and what that handle has done before.
struct HandleUse {
  CURLSH* share;     // the pool's shared DNS, TLS sessions and cookies, for its own handles
  bool ownHandle;    // the pooled handle, not the one for other origins
  bool firstHop;
  bool freshConnection;  // the request must not go out on a reused connection
  bool freshHandle;      // the handle has never made a request
};

// Sets `handle` up for one hop from scratch; the answer is collected into `state`. Returns the
// header lines, for the caller to free after the transfer.
curl_slist* setUpHop(CURL* handle, const HttpRequest& request, const HttpClientOptions& options,
                     const TimeLimits& limits, long long leftMillis, const Hop& hop, const HandleUse& use,
                     HopState& state) {
  // libcurl 7.88's curl_easy_reset drops the list of cookie files without freeing it;
  // emptying the list first avoids the leak (the shared cookie store is kept).
  if (options.keepCookies && use.ownHandle) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(handle);
  state.transfer.limit = &request.answerLimit;
  state.transfer.cancelGrace = options.cancelGrace;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state.errorText);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  setTimeLimits(handle, request, options, limits, leftMillis, state.transfer, state.idle);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (use.ownHandle) curl_easy_setopt(handle, CURLOPT_SHARE, use.share);
  watchTransfer(handle, request, state.transfer);
  if (use.freshConnection && use.firstHop) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  // Switches the handle's cookie engine on; it stays on across curl_easy_reset.
  if (options.keepCookies && use.freshHandle && use.firstHop) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  setCertificateChecks(handle, options);
  state.streamed = RewindableBody{hop.stream, {}};
  setMethodAndBody(handle, hop, state.streamed);
  curl_slist* headers = headerLines(request, hop);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.basicAuth && hop.sameOrigin) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.basicAuth->user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.basicAuth->password.c_str());
  }
  return headers;
}

// A transfer libcurl ended with `code`: the failure, worded for the user, and what `record`
// shows of it.
std::unexpected<HttpFailure> transferFailure(CURLcode code, const char* errorText, const Transfer& transfer,
                                             const IdleWatch& idle, const HttpClientOptions& options, const Hop& hop,
                                             int hopNumber, ExchangeRecord& record) {
  std::string detail = transfer.refusal ? *transfer.refusal
                       : errorText[0] != '\0' ? errorText
                                              : curl_easy_strerror(code);
  FailureKind kind = kindOf(code);
  if (code == CURLE_ABORTED_BY_CALLBACK && idle.expired) {
    detail = fmt::format("nothing sent or received for {} ms (the -timeout limit)", options.idleTimeout.count());
    kind = FailureKind::TimedOut;
  }
  const ErrorKind errorKind = transfer.refusal ? transfer.refusalKind
                              : kind == FailureKind::TimedOut ? ErrorKind::Timeout
                                                              : errorKindOf(code, kind, detail);
  if (kind == FailureKind::Certificate && !options.certificateHint.empty()) detail += "; " + options.certificateHint;
  record.failure = detail;
  std::string message = fmt::format("{} {}: {}", hop.method, Redacted(hop.url), detail);
  if (transfer.headComplete) {
    record.status = transfer.response.status;
    return failure(FailureStage::ReadBody, transfer.response.status, message, kind, errorKind);
  }
  // A URL libcurl cannot even parse (a port that is not a number, say) never made a request.
  if (code == CURLE_URL_MALFORMAT && hopNumber == 0) return failure(FailureStage::BuildRequest, 0, message);
  return failure(FailureStage::Send, 0, message, kind, errorKind);
}

// The next hop after a redirect to `location`.
void followRedirect(Hop& hop, long status, const char* location, bool sameOrigin) {
  hop.sameOrigin = sameOrigin;
  hop.url = location;
  // As browsers and common clients do: 303 always, and 301/302 after a POST, become a GET.
  if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
    if (hop.method != "HEAD") hop.method = "GET";
    hop.body = nullptr;
    hop.stream = nullptr;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::HeaderValue(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() && strncasecmp(header.name.data(), name.data(), name.size()) == 0)
      return header.value;
  }
  return std::nullopt;
}

// Idle libcurl handles, each keeping its own live connections, plus a share of DNS results,
// TLS sessions and (when asked for) cookies across all handles. A request borrows a handle,
// so concurrent requests never share one, and handles are reused so their connections are.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Pool*>(userptr)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Pool*>(userptr)->shareLocks[data].unlock();
  }

  explicit Pool(bool shareCookies) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (shareCookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }

  // `fresh` tells whether the handle is new, i.e. has never made a request.
  CURL* borrow(bool& fresh) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        fresh = false;
        return handle;
      }
    }
    fresh = true;
    return curl_easy_init();
  }

  void giveBack(CURL* handle) {
    std::lock_guard<std::mutex> guard(mutex);
    idle.push_back(handle);
  }
};

// One attempt: the request sent once, redirects followed; `last` describes its final exchange.
struct HttpClient::Attempt {
  std::expected<HttpResponse, HttpFailure> result;
  ExchangeRecord last;
  bool streamed = false;  // part of the body already went to the request's sink
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  initCurlOnce();
  pool_ = std::make_unique<Pool>(options_.keepCookies);
  gate_ = std::make_unique<RateGate>();
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpFailure> HttpClient::Send(const HttpRequest& request) const {
  std::optional<Origin> origin = ParseOrigin(request.url);
  if (!origin) {
    // A URL without an http or https scheme is well formed but cannot be sent; one with such a
    // scheme but no host cannot be made into a request at all.
    if (!hasHttpScheme(request.url))
      return failure(FailureStage::Send, 0, fmt::format("unsupported protocol scheme in URL {}", Redacted(request.url)));
    return failure(FailureStage::BuildRequest, 0, fmt::format("invalid URL {}", Redacted(request.url)));
  }
  // libcurl sends header lines as given: a line break in a value (a pasted token, say) would
  // add headers of the caller's choosing, and a NUL would cut the value short. The value is
  // not quoted in the message: it may be a credential.
  constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);
  for (const Header& header : request.headers) {
    if (header.name.find_first_of(kLineBreakOrNul) != std::string::npos ||
        header.value.find_first_of(kLineBreakOrNul) != std::string::npos)
      return failure(FailureStage::BuildRequest, 0, "a request header holds a line break or NUL byte");
  }

  const std::string server = origin->host + ":" + origin->port;
  const std::string gateKey = origin->scheme + "://" + server;
  const WaitLimits& limits = options_.waitLimits;
  auto notify = [&](const std::string& line) {
    if (options_.notice) options_.notice(line);
  };
  AttemptHistory history;
  std::optional<std::expected<HttpResponse, HttpFailure>> previous;
  for (;;) {
    if (!gate_->WaitUntilOpen(gateKey)) {
      if (previous) return std::move(*previous);
      return failure(FailureStage::Send, 0,
                     fmt::format("{} {}: not sent, cancelled while {} asked to wait", request.method,
                                 Redacted(request.url), server),
                     FailureKind::Other, ErrorKind::Cancelled);
    }
    // A request that must not be repeated goes on a new connection: libcurl resends a request
    // by itself when a reused connection dies before any answer, which for a compile could
    // mean compiling twice. A second attempt starts afresh too, away from a broken connection.
    bool fresh = request.repeat == Repeat::OnlyIfNotSent || previous.has_value();
    Attempt attempt = sendOnce(request, fresh);

    AttemptOutcome seen;
    if (attempt.result) {
      seen.status = attempt.result->status;
      seen.retryAfter = attempt.result->HeaderValue("Retry-After");
    } else {
      seen.status = attempt.result.error().status;
      seen.failure = attempt.result.error().kind;
    }
    Decision decision =
        DecideNextStep(seen, request.repeat, history, options_.retries, limits, std::chrono::system_clock::now());
    // What the sink took cannot be taken back, so a broken stream is not sent again.
    if (attempt.streamed) decision = Decision{};
    if (options_.trace) {
      std::string followUp;
      if (decision.step == NextStep::WaitOutRateLimit)
        followUp = WaitFollowUp(decision.delay, history.waits + 1, limits.maxWaits);
      if (decision.step == NextStep::Retry) followUp = RetryFollowUp(decision.delay, history.retries + 1, options_.retries);
      options_.trace(TraceLine(attempt.last, followUp));
    }

    switch (decision.step) {
      case NextStep::Finish:
        return std::move(attempt.result);
      case NextStep::WaitOutRateLimit:
        if (options_.waitBudget && !options_.waitBudget->Take(decision.delay)) {
          return failure(FailureStage::Send, seen.status,
                         fmt::format("{} {}: {} answered {} and asked to wait {:.1f} s, but this run has already "
                                     "waited {:.1f} s on rate limits and may wait {:.1f} s in all; raise -wait-limit "
                                     "to wait longer",
                                     request.method, Redacted(request.url), server, seen.status,
                                     decision.delay.count() / 1000.0, options_.waitBudget->spent().count() / 1000.0,
                                     options_.waitBudget->limit().count() / 1000.0),
                         FailureKind::Other, ErrorKind::LimitExceeded);
        }
        ++history.waits;
        // Closed before the note goes out, so nothing can slip through once the wait is told.
        gate_->CloseUntil(gateKey, Clock::now() + decision.delay);
        notify(WaitNotice(server, seen.status, decision.delay, history.waits, limits.maxWaits));
        break;
      case NextStep::Retry: {
        ++history.retries;
        std::string reason =
            seen.failure == FailureKind::None ? fmt::format("HTTP {}", seen.status) : DescribeFailure(seen.failure);
        notify(RetryNotice(request.method, ShownPath(request.url), reason, decision.delay, history.retries + 1,
                           options_.retries + 1));
        if (!SleepUnlessCancelled(decision.delay)) return std::move(attempt.result);
        break;
      }
    }
    previous = std::move(attempt.result);
  }
}

HttpClient::Attempt HttpClient::sendOnce(const HttpRequest& request, bool freshConnection) const {
  const std::optional<Origin> firstOrigin = ParseOrigin(request.url);
  Attempt attempt{std::unexpected(HttpFailure{FailureStage::Send, 0, Error("no request was made")}), {}};
  auto finish = [&](std::expected<HttpResponse, HttpFailure> result) {
    attempt.result = std::move(result);
    return std::move(attempt);
  };

  bool freshHandle = false;
  CURL* pooled = pool_->borrow(freshHandle);
  if (pooled == nullptr) return finish(failure(FailureStage::BuildRequest, 0, "cannot create an HTTP handle"));
  struct GiveBack {
    Pool* pool;
    CURL* handle;
    ~GiveBack() { pool->giveBack(handle); }
  } giveBack{pool_.get(), pooled};

  const TimeLimits limits = timeLimitsOf(request, options_);
  Hop hop{request.method, request.url, request.body ? &*request.body : nullptr,
          request.bodyStream ? &*request.bodyStream : nullptr};
  // Hops to another origin go out on a handle of their own that has no cookie engine, so the
  // session cookie cannot follow them (libcurl matches cookies by host alone, not by port).
  struct Stranger {
    CURL* handle = nullptr;
    ~Stranger() {
      if (handle != nullptr) curl_easy_cleanup(handle);
    }
  } stranger;

  for (int hopNumber = 0;; ++hopNumber) {
    const Clock::time_point started = Clock::now();
    // The target is worded only for a trace line: no other use of the record shows it.
    attempt.last = ExchangeRecord{hop.method, options_.trace ? ShownTarget(hop.url, firstOrigin) : std::string()};
    auto left = limits.idleLimited ? 1 : std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - started).count();
    if (left <= 0) {
      std::string message = fmt::format("{} {}: timeout of {} ms reached", hop.method, Redacted(hop.url),
                                        limits.timeout.count());
      attempt.last.failure = message;
      return finish(failure(FailureStage::Send, 0, message, FailureKind::TimedOut));
    }
    CURL* handle = pooled;
    if (!hop.sameOrigin && options_.keepCookies) {
      if (stranger.handle == nullptr) stranger.handle = curl_easy_init();
      if (stranger.handle == nullptr) return finish(failure(FailureStage::Send, 0, "cannot create an HTTP handle"));
      handle = stranger.handle;
    }
    const bool ownHandle = handle != stranger.handle;

    HopState state{.idle = IdleWatch{options_.idleTimeout}};
    curl_slist* headers = setUpHop(handle, request, options_, limits, left, hop,
                                   HandleUse{pool_->share, ownHandle, hopNumber == 0,
                                             freshConnection, freshHandle},
                                   state);
    Transfer& transfer = state.transfer;

    CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    attempt.streamed = transfer.streamed;
    attempt.last.elapsed = since(started);
    if (code != CURLE_OK)
      return finish(transferFailure(code, state.errorText, transfer, state.idle, options_, hop, hopNumber, attempt.last));

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    attempt.last.status = status;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || location == nullptr) {
      // The body stays as the server sent it: decisions and later requests are made from it.
      // Secrets are masked where text leaves the program (the printer, the report, JUnit).
      transfer.response.body = transfer.JoinedBody();
      return finish(std::move(transfer.response));
    }
    if (hopNumber >= options_.maxRedirects) {
      return finish(failure(FailureStage::Send, 0,
                            fmt::format("{} {}: stopped after {} redirects", hop.method, Redacted(request.url),
                                        options_.maxRedirects)));
    }
    RedirectStep step = JudgeRedirect(*firstOrigin, hop.url, location);
    if (step.refusal)
      return finish(failure(FailureStage::Send, 0, fmt::format("{} {}: {}", hop.method, Redacted(hop.url), *step.refusal)));
    if (options_.trace) options_.trace(TraceLine(attempt.last, ""));
    followRedirect(hop, status, location, step.sameOrigin);
  }
}

}  // namespace docferry::net
