#pragma once

// The reference of the codec benchmark: RapidJSON's DOM at its best, in a translation unit of its
// own (bench/CMakeLists.txt compiles it with SSE4.2 on x86-64) so that our codec keeps the
// instructions of the ordinary build.

#include <memory>
#include <string>

namespace rapidjson_reference {

// A DOM parse of a NUL-terminated text, checking UTF-8 and converting numbers at full precision,
// as our reader does. False on any error.
bool parse(const std::string& text);

class Document;
struct DocumentDeleter {
  void operator()(Document* d) const;
};
using DocumentPtr = std::unique_ptr<Document, DocumentDeleter>;

// A parsed text kept for writing; null when it does not parse.
DocumentPtr parse_kept(const std::string& text);
// Writes the document as compact text into a fresh buffer; returns its length.
std::size_t write(const Document& document);

}  // namespace rapidjson_reference
