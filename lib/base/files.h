// Small file-system helpers with the client's rules: files 0600, folders 0700, and no file ever
// left half-written (write a temporary file beside it, then rename over it).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "lib/base/result.h"

namespace base {

// The file's bytes; the error's code() is std::errc::no_such_file_or_directory when missing.
// Errors read like "open PATH: permission denied" or "read PATH: is a directory".
Result<std::string> readFile(const std::string& path);
bool isNotExist(const Error& err);

// The system's text for a code, starting in lower case ("permission denied").
std::string osErrorText(std::error_code code);

// Replaces the file at `path` with `data` atomically (a temporary file "NAME.tmp" in the same
// folder, then rename over it). When `path` is a symbolic link, the file it leads to is
// replaced and the link stays as it is. On failure the old file is untouched and the temporary
// file is removed; the error names the path and the cause ("open PATH.tmp: permission denied").
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `dir` and missing parents with `mode`; success when it already exists as a folder.
Error mkdirAll(const std::string& dir, unsigned mode = 0700);

std::string dirName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace base
