// What the trace and the notes show of a URL: never a password or a token-like query value.
#include "net/exchange_log.h"

#include <gtest/gtest.h>

namespace docferry::net {
namespace {

TEST(ExchangeLog, ShownTargetsHideCredentials) {
  const std::optional<Origin> origin = ParseOrigin("http://iris.example:52773/api/atelier");
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://iris.example:52773/api/atelier/v1/USER/doc/A.cls?ignoreConflict=1",
       "/api/atelier/v1/USER/doc/A.cls?ignoreConflict=1"},
      {"http://dev:s3cret@iris.example:52773/api/atelier/", "/api/atelier/"},
      {"http://iris.example:52773", "/"},
      {"http://iris.example:52773?x=1#frag", "/?x=1"},
      {"http://iris.example:52773/a?ref=main&private_token=abc&Access_Token=def&password=&page=2",
       "/a?ref=main&private_token=xxxxx&Access_Token=xxxxx&password=xxxxx&page=2"},
      // After a redirect to another server, the whole URL, with its password masked.
      {"https://dev:s3cret@other.example/x?sig=abc&a=b", "https://dev:xxxxx@other.example/x?sig=xxxxx&a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownTarget(c.url, origin), c.shown) << c.url;
  EXPECT_EQ(ShownPath("http://dev:s3cret@iris.example:52773/api/atelier/v1/USER/doc/A.cls?ignoreConflict=1"),
            "/api/atelier/v1/USER/doc/A.cls");
  EXPECT_EQ(ShownPath("http://iris.example"), "/");
}

TEST(ExchangeLog, TraceLinesAndNotes) {
  using std::chrono::milliseconds;
  EXPECT_EQ(TraceLine({"PUT", "/doc/A.cls?ignoreConflict=1", 201, "", milliseconds(12)}, ""),
            "→ PUT /doc/A.cls?ignoreConflict=1 → 201 in 12 ms");
  EXPECT_EQ(TraceLine({"GET", "/", 429, "", milliseconds(3)}, WaitFollowUp(milliseconds(1000), 1, 5)),
            "→ GET / → 429 in 3 ms; waiting 1.0 s (wait 1 of 5)");
  EXPECT_EQ(TraceLine({"GET", "/", 0, "Connection refused", milliseconds(0)}, RetryFollowUp(milliseconds(450), 1, 3)),
            "→ GET / → failed after 0 ms: Connection refused; retrying in 0.5 s (retry 1 of 3)");
  EXPECT_EQ(TraceLine({"GET", "/f", 200, "transfer closed", milliseconds(30)}, ""),
            "→ GET /f → 200, then failed after 30 ms: transfer closed");
  EXPECT_EQ(WaitNotice("127.0.0.1:8080", 429, milliseconds(1000), 1, 5),
            "⏳ 127.0.0.1:8080 answered 429; waiting 1.0 s before trying again (wait 1 of 5)");
  EXPECT_EQ(RetryNotice("PUT", "/doc/A.cls", "HTTP 503", milliseconds(500), 2, 4),
            "↻ retrying PUT /doc/A.cls in 0.5 s after HTTP 503 (attempt 2 of 4)");
}

}  // namespace
}  // namespace docferry::net
