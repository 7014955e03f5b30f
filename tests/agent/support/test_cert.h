#pragma once

// Certificates made in the test process with OpenSSL, for loopback TLS servers.

#include <string>
#include <vector>

namespace jorv::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate (it is its own trust anchor) for the given DNS names and IP literals.
TestCert make_self_signed_cert(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

}  // namespace jorv::testing
