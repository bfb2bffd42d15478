// Web applications: folders of the tree whose files an IRIS web application serves. Each file
// below such a folder deploys as a document named by its URL path ("/csp/user/js/app.js"),
// whatever its extension. The run names its applications once (-web-app), before any file is
// read; the kinds table asks here first whether a path or a name is a web file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docferry::kinds {

struct WebApp {
  std::string Path;    // the application's URL path: "/csp/user" (a leading "/", no trailing one)
  std::string Folder;  // the folder of the tree holding its files: "csp/user" ("/" separated, "" for the top)
};

// Sets the run's web applications. Called once, before any thread reads them.
void SetWebApps(std::vector<WebApp> apps);
const std::vector<WebApp>& WebApps();

// The application whose folder is the deepest one holding the file at `relPath` ("/" or
// backslash separated); nullptr when none does.
const WebApp* WebAppOfPath(std::string_view relPath);

// The application whose path is the deepest one `docName` lies below, compared without letter
// case; a name without its leading "/" (as some servers give it) is taken too. nullptr: none.
const WebApp* WebAppOfDocName(std::string_view docName);

// The document name of the file at `relPath` below `app`'s folder: "web/js/a.js" under
// /csp/app=web is "/csp/app/js/a.js".
std::string WebDocName(const WebApp& app, std::string_view relPath);

// Where the web document `docName` of `app` belongs in the tree; nothing when its name has an
// empty, "." or ".." segment, a backslash or a NUL, which would place it outside the folder.
std::optional<std::string> WebFilePath(const WebApp& app, std::string_view docName);

// Whether a web file goes as text lines: its extension is a text type and its bytes are UTF-8
// without NUL and without a byte-order mark. Anything else goes as bytes.
bool TravelsAsText(std::string_view path, std::string_view bytes);

}  // namespace docferry::kinds
