#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "util/text_case.h"

namespace docferry::net {
namespace {

// The authority: what stands between "://" and the next "/", "?" or "#".
bool splitAuthority(std::string_view url, size_t& begin, size_t& end) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  begin = scheme + 3;
  end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

}  // namespace

std::optional<Origin> ParseOrigin(std::string_view url) {
  size_t begin = 0, end = 0;
  if (!splitAuthority(url, begin, end)) return std::nullopt;
  Origin origin;
  origin.Scheme = ToLowerText(url.substr(0, begin - 3));
  if (origin.Scheme != "http" && origin.Scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(begin, end - begin);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.Host = ToLowerText(host);
  origin.Port = port.empty() ? (origin.Scheme == "https" ? "443" : "80") : std::string(port);
  return origin;
}

std::string Redacted(std::string_view url) {
  // libcurl's own parser decides where the password is, so what is masked is what libcurl
  // would send as the password.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  std::string text(url);
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    // A URL libcurl cannot read may still hold a password, with a "/", "?" or "#" in it that
    // hides where it ends: everything up to the last "@" of the text is masked.
    size_t scheme = text.find("://");
    size_t at = text.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return text;
    return text.substr(0, scheme + 3) + "xxxxx" + text.substr(at);
  }
  char* found = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PASSWORD, &found, 0) != CURLUE_OK) return text;
  const std::string password(found);
  curl_free(found);
  // The password as written stands between the user's ":" and the "@" before the host; it is
  // replaced there, so the rest of the URL is shown exactly as given.
  size_t at = text.find(":" + password + "@", text.find("://") + 3);
  if (at == std::string::npos) return "(a URL whose password could not be masked)";
  return text.replace(at + 1, password.size(), "xxxxx");
}

}  // namespace docferry::net
