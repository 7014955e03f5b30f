#pragma once

// The server's self-signed TLS identity: a P-256 key and a certificate for localhost, 127.0.0.1
// and ::1. Written to --cert-out for agents to trust; with --key-file the pair of an earlier start
// is reused when both files exist, so a restarted server keeps the identity its agents trust.
//
// Called once by main before the server runs; throws std::runtime_error with the path and cause.

#include <optional>
#include <string>

namespace jorv::dev_server {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

struct LoadedCertificate {
  Certificate pair;
  bool reused = false;  // read from the two files rather than made now
};

// The pair in `cert_path` and `key_path` when `key_path` is given and both files exist; otherwise a
// fresh pair, its certificate written to `cert_path` and (when given) its key to `key_path`,
// readable by its owner only from the moment it exists.
LoadedCertificate load_or_make_certificate(const std::string& cert_path, const std::optional<std::string>& key_path);

}  // namespace jorv::dev_server
