// The API cache: the account service's address and the sign-in, kept across restarts in one
// small encrypted file ("cache.bin" in the configuration folder).
#pragma once

#include <string>
#include <tuple>

#include "core/apicache/gcm.h"
#include "lib/base/json.h"

namespace core {

struct ApiCache {
  std::string URL;
  std::string Token;
  std::string Email;
  std::string SavedAt;
  std::string LearnedFrom;
  static constexpr auto jsonFields() {
    using wire::field;
    using wire::omitEmpty;
    return std::tuple{field("url", &ApiCache::URL), field("token", &ApiCache::Token, omitEmpty),
                      field("email", &ApiCache::Email, omitEmpty), field("saved_at", &ApiCache::SavedAt),
                      field("learned_from", &ApiCache::LearnedFrom)};
  }
};

struct LoadedCache {
  bool found = false;
  ApiCache record;
  base::Error error;
};

base::Result<Bytes> encryptAPICache(std::string_view json);
base::Result<std::string> decryptAPICache(std::string_view file);

// What loading makes of the file's bytes: opened with the cache's key (bytes that do not open
// are taken as plain JSON), decoded, and checked: "url" must be a valid http(s) URL. The record
// comes back with "url" cleaned (trailing "/" removed, then a final "/api/config", "/config" or
// "/api"). Fails with the JSON error or "cache url ... is not an http(s) URL".
base::Result<ApiCache> decodeAPICache(std::string_view bytes);

// Reads and checks the cache; an invalid one is deleted ("缓存内容无效，已删除").
LoadedCache loadAPICache(const std::string& path);
// Records a learned base address, keeping the stored sign-in.
base::Error saveAPICache(const std::string& path, std::string_view base, std::string_view learnedFrom);
// Records an address and a sign-in, keeping where the address came from; an empty `base`
// keeps the stored address. (saveAPIState in core/config/api_state.h does it for a Config.)
base::Error saveAPISignIn(const std::string& path, std::string_view base, std::string_view token,
                          std::string_view email);

// Local time in RFC 3339 with whole seconds ("2026-12-16T07:36:47+08:00", "Z" for UTC).
std::string rfc3339Now();

}  // namespace core
