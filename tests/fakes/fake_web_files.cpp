/*
 * Matches document names against a list of web applications, ignoring letter case, and builds the
 * JSON answer that lists those applications. StoredName leans on BelowWebApp to tell a web name
 * that lacks its leading slash from an ordinary document name.
 */
#include "fakes/fake_web_files.h"

#include <nlohmann/json.hpp>

namespace docferry::fakes {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string envelope(const nlohmann::json& content) {
  nlohmann::json body = {{"status", {{"errors", nlohmann::json::array()}, {"summary", ""}}},
                         {"console", nlohmann::json::array()},
                         {"result", {{"content", content}}}};
  return body.dump();
}

}  // namespace

bool IsWebName(const std::string& docName) { return docName.starts_with('/'); }

std::string StoredName(std::string docName, const std::vector<std::string>& apps) {
  // With the app "/csp/user", "csp/user/a.csp" becomes "/csp/user/a.csp", while "A.mac" lies below
  // no app and comes back unchanged.
  if (!docName.starts_with('/') && BelowWebApp("/" + docName, apps)) docName.insert(0, "/");
  return docName;
}

bool BelowWebApp(const std::string& docName, const std::vector<std::string>& apps) {
  const std::string name = lower(docName);
  for (const std::string& app : apps) {
    const std::string prefix = lower(app) + "/";
    // The slash ending the prefix keeps "/csp/user2/a.csp" out of "/csp/user", and the size test
    // refuses the bare folder "/csp/user/".
    if (name.starts_with(prefix) && name.size() > prefix.size()) return true;
  }
  return false;
}

std::string InvalidWebNameStatus(const std::string& docName) {
  return "ERROR #16006: Document '" + docName + "' name is invalid";
}

bool IsWebPage(const std::string& docName) {
  const std::string name = lower(docName);
  return name.ends_with(".csp") || name.ends_with(".csr");
}

std::string WebAppsAnswer(const std::vector<std::string>& apps, bool detail) {
  nlohmann::json content = nlohmann::json::array();
  for (size_t i = 0; i < apps.size(); ++i) {
    if (detail)
      content.push_back({{"name", apps[i]}, {"default", i == 0}});
    else
      content.push_back(apps[i]);
  }
  return envelope(content);
}

}  // namespace docferry::fakes
