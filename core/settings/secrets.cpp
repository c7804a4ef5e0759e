#include "core/settings/secrets.h"

#include <stdexcept>

#include "core/settings/build_settings.h"
#include "lib/base/encoding.h"

namespace core {

namespace {
template <size_t N>
std::array<uint8_t, N> xorTables(std::string_view a, std::string_view b) {
  auto ta = base::hexDecode(a);
  auto tb = base::hexDecode(b);
  // The build checks the tables' lengths; a wrong build must not run with a weak key.
  if (!ta || !tb || ta->size() != N || tb->size() != N) throw std::logic_error("bad secret tables in build settings");
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = (*ta)[i] ^ (*tb)[i];
  return out;
}
}  // namespace

const std::array<uint8_t, 40>& gcmSecret() {
  static const auto secret = xorTables<40>(settings::kGcmSecretTableA, settings::kGcmSecretTableB);
  return secret;
}

const std::array<uint8_t, 97>& lambdaCredentials() {
  static const auto secret =
      xorTables<97>(settings::kLambdaCredentialsTableA, settings::kLambdaCredentialsTableB);
  return secret;
}

}  // namespace core
