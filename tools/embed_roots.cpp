// embed-roots: turns a PEM bundle of root certificates into a C++ source holding their DER bytes
// in one constant array and an index sorted by subject-name hash, the table the agent's trust
// store looks roots up in while it verifies (so no root is parsed until a chain needs it).
//
//   embed-roots BUNDLE.pem OUT.cpp
//
// Run at build time. Identical certificates in the bundle are kept once.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Root {
  unsigned long hash;
  std::string der;
  bool operator<(const Root& o) const { return std::tie(hash, der) < std::tie(o.hash, o.der); }
  bool operator==(const Root& o) const { return hash == o.hash && der == o.der; }
};

int fail(const std::string& text) {
  std::fprintf(stderr, "embed-roots: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed-roots BUNDLE.pem OUT.cpp");
  BIO* in = BIO_new_file(argv[1], "r");
  if (!in) return fail(std::string("cannot open ") + argv[1]);
  std::vector<Root> roots;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (!ok || len <= 0) {
      OPENSSL_free(der);
      BIO_free(in);
      return fail("cannot encode a certificate of the bundle");
    }
    roots.push_back({hash, std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len))});
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  BIO_free(in);
  if (roots.empty()) return fail(std::string("no certificate in ") + argv[1]);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  std::string out =
      "// Generated at build time by embed-roots from the Mozilla root list (Debian's ca-certificates).\n"
      "#include \"agent/net/builtin_roots.h\"\n\nnamespace jorv {\n\nnamespace {\n\n"
      "// Every root's DER encoding, one after another.\nconstexpr char kDer[] =\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& root : roots) {
    for (std::size_t at = 0; at < root.der.size(); at += 40) {
      out += "    \"";
      for (std::size_t i = at; i < std::min(root.der.size(), at + 40); ++i) {
        const auto c = static_cast<unsigned char>(root.der[i]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
      out += "\"\n";
    }
  }
  out += "    ;\n\nconstexpr BuiltinRoot kRoots[] = {\n";
  std::size_t offset = 0;
  for (const auto& root : roots) {
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%08lxu, %zu, %zu},\n", root.hash, offset, root.der.size());
    out += line;
    offset += root.der.size();
  }
  out +=
      "};\n\n}  // namespace\n\n"
      "std::span<const BuiltinRoot> builtin_roots() { return kRoots; }\n\n"
      "std::span<const unsigned char> builtin_root_der(const BuiltinRoot& root) {\n"
      "  return {reinterpret_cast<const unsigned char*>(kDer) + root.offset, root.length};\n}\n\n"
      "}  // namespace jorv\n";

  const std::string temp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) return fail("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
