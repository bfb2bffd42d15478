// The hostile servers the tests and bench/hostile_servers.sh run docferry against, by name. Each
// answers the way a broken or malicious Atelier or GitLab server might: see HostileCaseNames().
#pragma once

#include <string>
#include <vector>

#include "fakes/hostile_server.h"

namespace docferry::fakes {

// An empty function for a name that is not a case.
RawResponder HostileCase(const std::string& name);

// Every case, each with a line saying what it does.
std::vector<std::pair<std::string, std::string>> HostileCaseNames();

// Real-shaped Atelier answers, for responders that answer some requests as a server should.
std::string ServerInfoBody();
void SendJson(RawConnection& connection, int status, const std::string& body, const std::string& extraHeaders = "");

}  // namespace docferry::fakes
