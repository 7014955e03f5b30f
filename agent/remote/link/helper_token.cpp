// Making and checking helper tokens.

#include "agent/remote/link/helper_token.h"

#include <string>

#include "agent/base/random.h"
#include "agent/base/text.h"

namespace jorv {

SecretString make_helper_token() {
  std::string text;
  // Room for both 32-digit halves up front: growing during the second append could leave an
  // unwiped copy of the first half in freed memory.
  text.reserve(kHelperTokenLength);
  for (int i = 0; i < 2; ++i) {
    std::string half = Uuid::v4().simple();
    text += half;
    // Destroying a string does not clear its characters.
    secure_wipe(half.data(), half.size());
  }
  return SecretString(std::move(text));
}

bool helper_token_matches(const SecretString& token, std::string_view line) {
  return SecretString(std::string(text::trim_white_space(line))) == token;
}

}  // namespace jorv
