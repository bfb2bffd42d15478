#include "net/url.h"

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
  origin.scheme = ToLowerText(url.substr(0, begin - 3));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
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
  origin.host = ToLowerText(host);
  origin.port = port.empty() ? (origin.scheme == "https" ? "443" : "80") : std::string(port);
  return origin;
}

std::string Redacted(std::string_view url) {
  size_t begin = 0, end = 0;
  if (!splitAuthority(url, begin, end)) return std::string(url);
  std::string_view authority = url.substr(begin, end - begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin + colon + 1));
  out += "xxxxx";
  out += url.substr(begin + at);
  return out;
}

}  // namespace docferry::net
