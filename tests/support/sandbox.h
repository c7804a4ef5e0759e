// Keeping tests that run as root off the machine's own network settings: a network namespace of
// the calling thread's own, and a command prefix that runs a program over a private copy of /etc
// (so a resolver file it rewrites is never the machine's).
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace testsupport {

// Moves the calling thread, and every program it starts from then on, into a new network
// namespace with loopback up. The namespace has no name and no file: it ends with the last
// thread or program in it, whichever way the test ends. Needs root.
base::Error enterOwnNetworkNamespace();

// Runs ip(8) with `args`; its output is in the error when it fails.
base::Error runIp(const std::vector<std::string>& args);

// Moves the calling thread, and every thread and program it starts from then on, into a new
// mount namespace where /etc is an overlay whose changes land under `scratchDir` (which must
// exist): code run in-process that rewrites the resolver file never touches the machine's.
// Needs root.
base::Error enterPrivateEtc(const std::string& scratchDir);

// A prefix for ClientOptions::runAs: the program runs in a mount namespace of its own where
// /etc is an overlay whose changes land under `scratchDir` (which must exist) and vanish with
// the program. Needs root.
std::vector<std::string> privateEtcPrefix(const std::string& scratchDir);

}  // namespace testsupport
