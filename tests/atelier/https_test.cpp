// HTTPS to an IRIS server: the server's certificate is checked, and a certificate from an
// authority the client does not trust is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atelier/client.h"
#include "fakes/fake_iris.h"
#include "test_support.h"

namespace docferry::atelier {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

// Makes a throwaway self-signed certificate, serves one canned server-info answer over TLS with
// it, and calls that server through two clients. The first client has no CA file and must fail
// before a request is recorded. The second gets the certificate itself as its CA file and must
// decode the answer. The server's request count ties the halves together: 0 after the refusal, 1
// after the success.
TEST(AtelierHttps, TrustsOnlyCertificatesFromAKnownAuthority) {
  docferry::testing::TempDir dir;
  std::string cert = dir.path() + "/cert.pem";
  std::string key = dir.path() + "/key.pem";
  // The client connects to an IP address, so the certificate carries it as an IP subject
  // alternative name. Without -nodes the key would be encrypted and need a passphrase.
  auto made = docferry::testing::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                             "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;

  std::string info = fakes::FakeIris::Envelope({{"content", {{"version", "IRIS over TLS"}}}});
  fakes::FakeHttpServer server([&](const fakes::RecordedRequest&) { return fakes::Reply{.body = info}; },
                               fakes::FakeHttpServerOptions{.certFile = cert, .keyFile = key});
  ASSERT_TRUE(server.listening());
  ASSERT_THAT(server.url(), StartsWith("https://127.0.0.1:"));

  net::HttpClientOptions options;
  options.Timeout = 5s;
  options.KeepCookies = true;
  auto untrusting = NewClient(server.url(), "u", "p", {WithHttpOptions(options)});
  Result<SystemInfoResponse> refused = untrusting->ServerInfo();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("HTTP request failed: "));
  EXPECT_EQ(server.RequestCount(), 0u);

  options.CaFile = cert;
  auto trusting = NewClient(server.url(), "u", "p", {WithHttpOptions(options)});
  Result<SystemInfoResponse> accepted = trusting->ServerInfo();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->Result.Content.Version, "IRIS over TLS");
  ASSERT_EQ(server.RequestCount(), 1u);
  // Basic credentials are the Base64 of "u:p", which is dTpw.
  EXPECT_EQ(server.Requests()[0].Header("authorization"), "Basic dTpw");
}

}  // namespace
}  // namespace docferry::atelier
