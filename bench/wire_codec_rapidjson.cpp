// RapidJSON's DOM parse and write, the reference the codec benchmark measures against.

#include "bench/wire_codec_rapidjson.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace rapidjson_reference {

// Both parse functions build a new DOM with these same flags; one keeps only the verdict, the
// other hands the tree over for write to serialize.
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// RapidJSON's own Document is a typedef of a template, so the header forward-declares this class
// instead.
class Document : public rapidjson::Document {};

// Defined here, where Document is a complete type.
void DocumentDeleter::operator()(Document* d) const { delete d; }

bool parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse<kParseFlags>(text.c_str());
  return !d.HasParseError();
}

DocumentPtr parse_kept(const std::string& text) {
  DocumentPtr d(new Document);
  // Reading ends at the first NUL, even one inside the string.
  d->Parse<kParseFlags>(text.c_str());
  if (d->HasParseError()) return nullptr;
  return d;
}

std::size_t write(const Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  // Counts bytes, without a terminator.
  return buffer.GetSize();
}

}  // namespace rapidjson_reference
