// Small file-system helpers with the client's rules: files 0600, folders 0700, and no file ever
// left half-written (write a temporary file beside it, then rename over it).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "lib/base/result.h"

namespace base {

// The file's bytes; the error's code() is std::errc::no_such_file_or_directory when missing.
Result<std::string> readFile(const std::string& path);
bool isNotExist(const Error& err);

// Replaces `path` with `data` atomically (temporary file in the same folder, then rename).
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `dir` and missing parents with `mode`; success when it already exists as a folder.
Error mkdirAll(const std::string& dir, unsigned mode = 0700);

std::string dirName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace base
