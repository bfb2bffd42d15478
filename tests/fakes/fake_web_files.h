// How the stand-in IRIS server treats web-application files: their names (a URL path, taken
// with or without its leading "/"), their category (CSP), which of them compile (.csp and
// .csr pages), and the cspapps answer. Their enc:true pieces are atelier/binary_content.h's.
#pragma once

#include <string>
#include <vector>

namespace docferry::fakes {

// True for a web file's name as the server keeps it: one that starts with "/".
bool IsWebName(const std::string& docName);

// The name as the server keeps it: a name below one of `apps` always with its leading "/".
std::string StoredName(std::string docName, const std::vector<std::string>& apps);

// True when `docName` lies below one of `apps` (letter case ignored).
bool BelowWebApp(const std::string& docName, const std::vector<std::string>& apps);

// The status a server gives a web name below no web application of the namespace.
std::string InvalidWebNameStatus(const std::string& docName);

// True for a web page the compiler takes: .csp and .csr.
bool IsWebPage(const std::string& docName);

// The body of GET /v1/%SYS/cspapps/{ns}[?detail=1].
std::string WebAppsAnswer(const std::vector<std::string>& apps, bool detail);

}  // namespace docferry::fakes
