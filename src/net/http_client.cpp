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
  std::chrono::milliseconds Limit;
  curl_off_t Seen = -1;  // bytes sent and received so far
  Clock::time_point LastMove = Clock::now();
  bool Expired = false;
};

int onTransferProgress(void* userdata, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  (void)dlTotal;
  (void)ulTotal;
  auto* watch = static_cast<IdleWatch*>(userdata);
  const Clock::time_point now = Clock::now();
  if (dlNow + ulNow != watch->Seen) {
    watch->Seen = dlNow + ulNow;
    watch->LastMove = now;
    return 0;
  }
  watch->Expired = now - watch->LastMove >= watch->Limit;
  return watch->Expired ? 1 : 0;
}

// What one libcurl transfer collected: the response head as it arrived, and the body.
struct Transfer {
  HttpResponse Response;
  bool HeadComplete = false;  // a final (non-1xx) response head was fully received
  const std::function<bool(std::string_view)>* Sink = nullptr;  // the request's bodySink, if any
  bool Streamed = false;  // some of the body went to the sink
  IdleWatch* Idle = nullptr;  // with -timeout: the watch for a transfer that stops moving
  const AnswerLimit* Limit = nullptr;
  size_t HeaderBytes = 0;
  // Why the transfer was stopped from our side (an answer past its limit, an encoding that was
  // not asked for, a cancel); libcurl then reports only that a callback stopped it.
  std::optional<std::string> Refusal;
  ErrorKind RefusalKind = ErrorKind::Unknown;
  std::chrono::milliseconds CancelGrace{0};
  Clock::time_point Started = Clock::now();
  std::vector<std::string> Pieces;  // the body as it arrived
  size_t Received = 0;

  // The body in one string, each piece freed as soon as it is copied.
  std::string JoinedBody() {
    if (Pieces.size() == 1) return std::move(Pieces[0]);
    std::string body;
    body.reserve(Received);
    for (std::string& piece : Pieces) {
      body += piece;
      std::string().swap(piece);
    }
    return body;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const long status = transfer->Response.Status;
  if (transfer->Sink != nullptr && transfer->HeadComplete && status >= 200 && status <= 299) {
    transfer->Streamed = true;
    // Any count other than the one given stops the transfer. The sink bounds what it keeps.
    return (*transfer->Sink)(std::string_view(data, size * count)) ? size * count : 0;
  }
  size_t length = size * count;
  if (transfer->Received + length > transfer->Limit->Bytes) {
    transfer->Refusal = AnswerLimitMessage(*transfer->Limit);
    transfer->RefusalKind = ErrorKind::LimitExceeded;
    return 0;
  }
  transfer->Received += length;
  // Kept in pieces and joined once at the end: a string grown by doubling would hold up to
  // twice the limit while it moves.
  while (length > 0) {
    if (transfer->Pieces.empty() || transfer->Pieces.back().size() >= kBodyPiece) {
      transfer->Pieces.emplace_back();
      // Small answers stay small; once one piece is full, the next are made whole at once.
      if (transfer->Pieces.size() > 1) transfer->Pieces.back().reserve(kBodyPiece);
    }
    std::string& piece = transfer->Pieces.back();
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
  if (transfer->Idle != nullptr && onTransferProgress(transfer->Idle, dlTotal, dlNow, ulTotal, ulNow) != 0) return 1;
  // After Ctrl-C or SIGTERM a request still has a moment to finish; then it is cut, so that
  // the run can end and write its report. One started after the cancel (the compile's own
  // cancelling request) gets the same moment.
  if (CancelRequested() && Clock::now() - std::max(CancelRequestedAt(), transfer->Started) >= transfer->CancelGrace) {
    transfer->Refusal = "cut short by the cancel";
    transfer->RefusalKind = ErrorKind::Cancelled;
    return 1;
  }
  return 0;
}

// libcurl rewinds the body when it must send it again on its own (a reused connection that
// turns out dead, an authentication round): a pass from the start replaces the one under way.
struct RewindableBody {
  const BodyStream* Stream;
  std::function<size_t(char*, size_t)> ReadPiece;
};

size_t readRewindablePiece(char* buffer, size_t size, size_t count, void* userdata) {
  return static_cast<RewindableBody*>(userdata)->ReadPiece(buffer, size * count);
}

int rewindBody(void* userdata, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto* body = static_cast<RewindableBody*>(userdata);
  body->ReadPiece = body->Stream->Open();
  return CURL_SEEKFUNC_OK;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  transfer->HeaderBytes += line.size();
  if (transfer->HeaderBytes > kHeaderLimit) {
    transfer->Refusal = fmt::format("the answer's header lines passed their limit of {}", DescribeSize(kHeaderLimit));
    transfer->RefusalKind = ErrorKind::LimitExceeded;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx): start over.
    transfer->Response.Headers.clear();
    transfer->HeadComplete = false;
    size_t space = line.find(' ');
    transfer->Response.Status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (transfer->Response.Status >= 200) transfer->HeadComplete = true;
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      std::string_view name = line.substr(0, colon);
      if (std::optional<std::string> refused = unaskedEncoding(name, value)) {
        transfer->Refusal = std::move(refused);
        transfer->RefusalKind = ErrorKind::BadAnswer;
        return 0;
      }
      const bool toSink = transfer->Sink != nullptr && transfer->Response.Status >= 200 &&
                          transfer->Response.Status <= 299;
      if (sameText(name, "Content-Length") && transfer->Response.Status >= 200 && !toSink) {
        // Told before a byte of it arrives: no need to read up to the limit.
        uint64_t length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (length > transfer->Limit->Bytes) {
          transfer->Refusal = AnswerLimitMessage(*transfer->Limit);
          transfer->RefusalKind = ErrorKind::LimitExceeded;
          return 0;
        }
      }
      transfer->Response.Headers.push_back({std::string(name), std::string(value)});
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
  std::chrono::milliseconds Timeout;
  bool IdleLimited = false;
  Clock::time_point Deadline;
};

TimeLimits timeLimitsOf(const HttpRequest& request, const HttpClientOptions& options) {
  TimeLimits limits;
  limits.Timeout = request.Timeout ? std::min(*request.Timeout, options.Timeout) : options.Timeout;
  limits.IdleLimited = options.IdleTimeout.count() > 0 && !request.Timeout;
  limits.Deadline = limits.IdleLimited ? Clock::time_point::max() : Clock::now() + limits.Timeout;
  return limits;
}

// Where one hop of an attempt goes and what it carries; a redirect changes it.
struct Hop {
  std::string Method;
  std::string Url;
  const std::string* Body = nullptr;
  const BodyStream* Stream = nullptr;
  bool SameOrigin = true;
};

// The limits of one hop, with `leftMillis` of the attempt's time left.
void setTimeLimits(CURL* handle, const HttpRequest& request, const HttpClientOptions& options,
                   const TimeLimits& limits, long long leftMillis, Transfer& transfer, IdleWatch& idle) {
  if (limits.IdleLimited) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(options.IdleTimeout, kMaxConnectTime).count()));
    transfer.Idle = &idle;
  } else if (request.BodySink) {
    // A stall of the timeout's length fails the transfer; a long but steady one goes on.
    const long stallSeconds = std::max<long>(1, static_cast<long>((options.Timeout.count() + 999) / 1000));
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
  if (request.BodySink) transfer.Sink = &request.BodySink;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
}

void setCertificateChecks(CURL* handle, const HttpClientOptions& options) {
  if (!options.CaFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.CaFile.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (options.Insecure) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// The hop's method and its body: streamed (through `streamed`, which must outlive the
// transfer), in one piece, or none.
void setMethodAndBody(CURL* handle, const Hop& hop, RewindableBody& streamed) {
  if (hop.Stream != nullptr) {
    streamed.ReadPiece = hop.Stream->Open();
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readRewindablePiece);
    curl_easy_setopt(handle, CURLOPT_READDATA, &streamed);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &rewindBody);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &streamed);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.Stream->Size));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
    // curl gives every streamed upload a buffer of its own; many uploads run at once (several
    // targets, each with its pool), and a body that fits the smallest buffer needs no more.
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE,
                     hop.Stream->Size <= static_cast<uint64_t>(kSmallUploadBuffer) ? kSmallUploadBuffer
                                                                                 : kDefaultUploadBuffer);
  } else if (hop.Body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.Body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.Body->size()));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
  } else if (hop.Method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
  }
}

// The request's header lines for this hop (secret ones only to the first origin); the caller
// frees the list after the transfer.
curl_slist* headerLines(const HttpRequest& request, const Hop& hop) {
  bool hasContentType = false;
  curl_slist* headers = nullptr;
  for (const Header& header : request.Headers) {
    hasContentType |= strcasecmp(header.Name.c_str(), "Content-Type") == 0;
    if (header.Secret && !hop.SameOrigin) continue;
    headers = curl_slist_append(headers, (header.Name + ": " + header.Value).c_str());
  }
  // libcurl would otherwise wait for "100 Continue" on larger bodies, which servers that
  // never send it turn into a stall, and label bodies as form data.
  headers = curl_slist_append(headers, "Expect:");
  if ((hop.Body != nullptr || hop.Stream != nullptr) && !hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  return headers;
}

// Everything one hop's transfer writes into, kept alive across curl_easy_perform.
struct HopState {
  char ErrorText[CURL_ERROR_SIZE] = "";
  net::Transfer Transfer;
  IdleWatch Idle;
  RewindableBody Streamed;
};

// Which handle a hop goes out on, and what that handle has done before.
struct HandleUse {
  CURLSH* Share;     // the pool's shared DNS, TLS sessions and cookies, for its own handles
  bool OwnHandle;    // the pooled handle, not the one for other origins
  bool FirstHop;
  bool FreshConnection;  // the request must not go out on a reused connection
  bool FreshHandle;      // the handle has never made a request
};

// Sets `handle` up for one hop from scratch; the answer is collected into `state`. Returns the
// header lines, for the caller to free after the transfer.
curl_slist* setUpHop(CURL* handle, const HttpRequest& request, const HttpClientOptions& options,
                     const TimeLimits& limits, long long leftMillis, const Hop& hop, const HandleUse& use,
                     HopState& state) {
  // libcurl 7.88's curl_easy_reset drops the list of cookie files without freeing it;
  // emptying the list first avoids the leak (the shared cookie store is kept).
  if (options.KeepCookies && use.OwnHandle) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(handle);
  state.Transfer.Limit = &request.AnswerLimit;
  state.Transfer.CancelGrace = options.CancelGrace;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state.ErrorText);
  curl_easy_setopt(handle, CURLOPT_URL, hop.Url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  setTimeLimits(handle, request, options, limits, leftMillis, state.Transfer, state.Idle);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (use.OwnHandle) curl_easy_setopt(handle, CURLOPT_SHARE, use.Share);
  watchTransfer(handle, request, state.Transfer);
  if (use.FreshConnection && use.FirstHop) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  // Switches the handle's cookie engine on; it stays on across curl_easy_reset.
  if (options.KeepCookies && use.FreshHandle && use.FirstHop) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  setCertificateChecks(handle, options);
  state.Streamed = RewindableBody{hop.Stream, {}};
  setMethodAndBody(handle, hop, state.Streamed);
  curl_slist* headers = headerLines(request, hop);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.BasicAuth && hop.SameOrigin) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.BasicAuth->User.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.BasicAuth->Password.c_str());
  }
  return headers;
}

// A transfer libcurl ended with `code`: the failure, worded for the user, and what `record`
// shows of it.
std::unexpected<HttpFailure> transferFailure(CURLcode code, const char* errorText, const Transfer& transfer,
                                             const IdleWatch& idle, const HttpClientOptions& options, const Hop& hop,
                                             int hopNumber, ExchangeRecord& record) {
  std::string detail = transfer.Refusal ? *transfer.Refusal
                       : errorText[0] != '\0' ? errorText
                                              : curl_easy_strerror(code);
  FailureKind kind = kindOf(code);
  if (code == CURLE_ABORTED_BY_CALLBACK && idle.Expired) {
    detail = fmt::format("nothing sent or received for {} ms (the -timeout limit)", options.IdleTimeout.count());
    kind = FailureKind::TimedOut;
  }
  const ErrorKind errorKind = transfer.Refusal ? transfer.RefusalKind
                              : kind == FailureKind::TimedOut ? ErrorKind::Timeout
                                                              : errorKindOf(code, kind, detail);
  if (kind == FailureKind::Certificate && !options.CertificateHint.empty()) detail += "; " + options.CertificateHint;
  record.Failure = detail;
  std::string message = fmt::format("{} {}: {}", hop.Method, Redacted(hop.Url), detail);
  if (transfer.HeadComplete) {
    record.Status = transfer.Response.Status;
    return failure(FailureStage::ReadBody, transfer.Response.Status, message, kind, errorKind);
  }
  // A URL libcurl cannot even parse (a port that is not a number, say) never made a request.
  if (code == CURLE_URL_MALFORMAT && hopNumber == 0) return failure(FailureStage::BuildRequest, 0, message);
  return failure(FailureStage::Send, 0, message, kind, errorKind);
}

// The next hop after a redirect to `location`.
void followRedirect(Hop& hop, long status, const char* location, bool sameOrigin) {
  hop.SameOrigin = sameOrigin;
  hop.Url = location;
  // As browsers and common clients do: 303 always, and 301/302 after a POST, become a GET.
  if (status == 303 || ((status == 301 || status == 302) && hop.Method == "POST")) {
    if (hop.Method != "HEAD") hop.Method = "GET";
    hop.Body = nullptr;
    hop.Stream = nullptr;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::HeaderValue(std::string_view name) const {
  for (const Header& header : Headers) {
    if (header.Name.size() == name.size() && strncasecmp(header.Name.data(), name.data(), name.size()) == 0)
      return header.Value;
  }
  return std::nullopt;
}

// Idle libcurl handles, each keeping its own live connections, plus a share of DNS results,
// TLS sessions and (when asked for) cookies across all handles. A request borrows a handle,
// so concurrent requests never share one, and handles are reused so their connections are.
struct HttpClient::Pool {
  std::mutex Mutex;
  std::vector<CURL*> Idle;
  CURLSH* Share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> ShareLocks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Pool*>(userptr)->ShareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Pool*>(userptr)->ShareLocks[data].unlock();
  }

  explicit Pool(bool shareCookies) {
    Share = curl_share_init();
    curl_share_setopt(Share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(Share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(Share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (shareCookies) curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  ~Pool() {
    for (CURL* handle : Idle) curl_easy_cleanup(handle);
    curl_share_cleanup(Share);
  }

  // `fresh` tells whether the handle is new, i.e. has never made a request.
  CURL* borrow(bool& fresh) {
    {
      std::lock_guard<std::mutex> guard(Mutex);
      if (!Idle.empty()) {
        CURL* handle = Idle.back();
        Idle.pop_back();
        fresh = false;
        return handle;
      }
    }
    fresh = true;
    return curl_easy_init();
  }

  void giveBack(CURL* handle) {
    std::lock_guard<std::mutex> guard(Mutex);
    Idle.push_back(handle);
  }
};

// One attempt: the request sent once, redirects followed; `last` describes its final exchange.
struct HttpClient::Attempt {
  std::expected<HttpResponse, HttpFailure> Result;
  ExchangeRecord Last;
  bool Streamed = false;  // part of the body already went to the request's sink
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  initCurlOnce();
  pool_ = std::make_unique<Pool>(options_.KeepCookies);
  gate_ = std::make_unique<RateGate>();
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpFailure> HttpClient::Send(const HttpRequest& request) const {
  std::optional<Origin> origin = ParseOrigin(request.Url);
  if (!origin) {
    // A URL without an http or https scheme is well formed but cannot be sent; one with such a
    // scheme but no host cannot be made into a request at all.
    if (!hasHttpScheme(request.Url))
      return failure(FailureStage::Send, 0, fmt::format("unsupported protocol scheme in URL {}", Redacted(request.Url)));
    return failure(FailureStage::BuildRequest, 0, fmt::format("invalid URL {}", Redacted(request.Url)));
  }
  // libcurl sends header lines as given: a line break in a value (a pasted token, say) would
  // add headers of the caller's choosing, and a NUL would cut the value short. The value is
  // not quoted in the message: it may be a credential.
  constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);
  for (const Header& header : request.Headers) {
    if (header.Name.find_first_of(kLineBreakOrNul) != std::string::npos ||
        header.Value.find_first_of(kLineBreakOrNul) != std::string::npos)
      return failure(FailureStage::BuildRequest, 0, "a request header holds a line break or NUL byte");
  }

  const std::string server = origin->Host + ":" + origin->Port;
  const std::string gateKey = origin->Scheme + "://" + server;
  const WaitLimits& limits = options_.WaitLimits;
  auto notify = [&](const std::string& line) {
    if (options_.Notice) options_.Notice(line);
  };
  AttemptHistory history;
  std::optional<std::expected<HttpResponse, HttpFailure>> previous;
  for (;;) {
    if (!gate_->WaitUntilOpen(gateKey)) {
      if (previous) return std::move(*previous);
      return failure(FailureStage::Send, 0,
                     fmt::format("{} {}: not sent, cancelled while {} asked to wait", request.Method,
                                 Redacted(request.Url), server),
                     FailureKind::Other, ErrorKind::Cancelled);
    }
    // A request that must not be repeated goes on a new connection: libcurl resends a request
    // by itself when a reused connection dies before any answer, which for a compile could
    // mean compiling twice. A second attempt starts afresh too, away from a broken connection.
    bool fresh = request.Repeat == Repeat::OnlyIfNotSent || previous.has_value();
    Attempt attempt = sendOnce(request, fresh);

    AttemptOutcome seen;
    if (attempt.Result) {
      seen.Status = attempt.Result->Status;
      seen.RetryAfter = attempt.Result->HeaderValue("Retry-After");
    } else {
      seen.Status = attempt.Result.error().Status;
      seen.Failure = attempt.Result.error().Kind;
    }
    Decision decision =
        DecideNextStep(seen, request.Repeat, history, options_.Retries, limits, std::chrono::system_clock::now());
    // What the sink took cannot be taken back, so a broken stream is not sent again.
    if (attempt.Streamed) decision = Decision{};
    if (options_.Trace) {
      std::string followUp;
      if (decision.Step == NextStep::WaitOutRateLimit)
        followUp = WaitFollowUp(decision.Delay, history.Waits + 1, limits.MaxWaits);
      if (decision.Step == NextStep::Retry) followUp = RetryFollowUp(decision.Delay, history.Retries + 1, options_.Retries);
      options_.Trace(TraceLine(attempt.Last, followUp));
    }

    switch (decision.Step) {
      case NextStep::Finish:
        return std::move(attempt.Result);
      case NextStep::WaitOutRateLimit:
        if (options_.WaitBudget && !options_.WaitBudget->Take(decision.Delay)) {
          return failure(FailureStage::Send, seen.Status,
                         fmt::format("{} {}: {} answered {} and asked to wait {:.1f} s, but this run has already "
                                     "waited {:.1f} s on rate limits and may wait {:.1f} s in all; raise -wait-limit "
                                     "to wait longer",
                                     request.Method, Redacted(request.Url), server, seen.Status,
                                     decision.Delay.count() / 1000.0, options_.WaitBudget->spent().count() / 1000.0,
                                     options_.WaitBudget->limit().count() / 1000.0),
                         FailureKind::Other, ErrorKind::LimitExceeded);
        }
        ++history.Waits;
        // Closed before the note goes out, so nothing can slip through once the wait is told.
        gate_->CloseUntil(gateKey, Clock::now() + decision.Delay);
        notify(WaitNotice(server, seen.Status, decision.Delay, history.Waits, limits.MaxWaits));
        break;
      case NextStep::Retry: {
        ++history.Retries;
        std::string reason =
            seen.Failure == FailureKind::None ? fmt::format("HTTP {}", seen.Status) : DescribeFailure(seen.Failure);
        notify(RetryNotice(request.Method, ShownPath(request.Url), reason, decision.Delay, history.Retries + 1,
                           options_.Retries + 1));
        if (!SleepUnlessCancelled(decision.Delay)) return std::move(attempt.Result);
        break;
      }
    }
    previous = std::move(attempt.Result);
  }
}

HttpClient::Attempt HttpClient::sendOnce(const HttpRequest& request, bool freshConnection) const {
  const std::optional<Origin> firstOrigin = ParseOrigin(request.Url);
  Attempt attempt{std::unexpected(HttpFailure{FailureStage::Send, 0, Error("no request was made")}), {}};
  auto finish = [&](std::expected<HttpResponse, HttpFailure> result) {
    attempt.Result = std::move(result);
    return std::move(attempt);
  };

  bool freshHandle = false;
  CURL* pooled = pool_->borrow(freshHandle);
  if (pooled == nullptr) return finish(failure(FailureStage::BuildRequest, 0, "cannot create an HTTP handle"));
  struct GiveBack {
    HttpClient::Pool* Pool;
    CURL* Handle;
    ~GiveBack() { Pool->giveBack(Handle); }
  } giveBack{pool_.get(), pooled};

  const TimeLimits limits = timeLimitsOf(request, options_);
  Hop hop{request.Method, request.Url, request.Body ? &*request.Body : nullptr,
          request.BodyStream ? &*request.BodyStream : nullptr};
  // Hops to another origin go out on a handle of their own that has no cookie engine, so the
  // session cookie cannot follow them (libcurl matches cookies by host alone, not by port).
  struct Stranger {
    CURL* Handle = nullptr;
    ~Stranger() {
      if (Handle != nullptr) curl_easy_cleanup(Handle);
    }
  } stranger;

  for (int hopNumber = 0;; ++hopNumber) {
    const Clock::time_point started = Clock::now();
    // The target is worded only for a trace line: no other use of the record shows it.
    attempt.Last = ExchangeRecord{hop.Method, options_.Trace ? ShownTarget(hop.Url, firstOrigin) : std::string()};
    auto left = limits.IdleLimited ? 1 : std::chrono::duration_cast<std::chrono::milliseconds>(limits.Deadline - started).count();
    if (left <= 0) {
      std::string message = fmt::format("{} {}: timeout of {} ms reached", hop.Method, Redacted(hop.Url),
                                        limits.Timeout.count());
      attempt.Last.Failure = message;
      return finish(failure(FailureStage::Send, 0, message, FailureKind::TimedOut));
    }
    CURL* handle = pooled;
    if (!hop.SameOrigin && options_.KeepCookies) {
      if (stranger.Handle == nullptr) stranger.Handle = curl_easy_init();
      if (stranger.Handle == nullptr) return finish(failure(FailureStage::Send, 0, "cannot create an HTTP handle"));
      handle = stranger.Handle;
    }
    const bool ownHandle = handle != stranger.Handle;

    HopState state{.Idle = IdleWatch{options_.IdleTimeout}};
    curl_slist* headers = setUpHop(handle, request, options_, limits, left, hop,
                                   HandleUse{pool_->Share, ownHandle, hopNumber == 0,
                                             freshConnection, freshHandle},
                                   state);
    Transfer& transfer = state.Transfer;

    CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    attempt.Streamed = transfer.Streamed;
    attempt.Last.Elapsed = since(started);
    if (code != CURLE_OK)
      return finish(transferFailure(code, state.ErrorText, transfer, state.Idle, options_, hop, hopNumber, attempt.Last));

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.Response.Status = status;
    attempt.Last.Status = status;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || location == nullptr) {
      // The body stays as the server sent it: decisions and later requests are made from it.
      // Secrets are masked where text leaves the program (the printer, the report, JUnit).
      transfer.Response.Body = transfer.JoinedBody();
      return finish(std::move(transfer.Response));
    }
    if (hopNumber >= options_.MaxRedirects) {
      return finish(failure(FailureStage::Send, 0,
                            fmt::format("{} {}: stopped after {} redirects", hop.Method, Redacted(request.Url),
                                        options_.MaxRedirects)));
    }
    RedirectStep step = JudgeRedirect(*firstOrigin, hop.Url, location);
    if (step.Refusal)
      return finish(failure(FailureStage::Send, 0, fmt::format("{} {}: {}", hop.Method, Redacted(hop.Url), *step.Refusal)));
    if (options_.Trace) options_.Trace(TraceLine(attempt.Last, ""));
    followRedirect(hop, status, location, step.SameOrigin);
  }
}

}  // namespace docferry::net
