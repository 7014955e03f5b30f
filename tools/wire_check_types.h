#pragma once

// The types wire-check knows, each with the function that decodes one line and writes either the
// re-encoding (or diagnostic form) or the error text into `out`.

#include <span>
#include <string>
#include <string_view>

#include "shared/wire/tagged.h"

namespace jorv::tools {

using WireCheckRun = bool (*)(std::string_view line, bool debug, std::string& out);

struct WireCheckType {
  std::string_view name;
  WireCheckRun run;  // null: the type's messages are not built yet
};

std::span<const WireCheckType> wire_check_types();

template <class V>
bool run_tagged(std::string_view line, bool debug, std::string& out) {
  auto decoded = wire::decode_tagged<V>(line);
  if (!decoded) {
    out = decoded.error().text();
    return false;
  }
  if (debug) wire::Codec<V>::debug(out, *decoded);
  else wire::encode_tagged(out, *decoded);
  return true;
}

}  // namespace jorv::tools
