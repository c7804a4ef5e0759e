// The query of a request target, as the stand-ins and the page world's controls read it.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// The members of the target's query ("/x?email=a%40b.example&n=2"), names and values percent-
// and plus-decoded; empty members are skipped and a name given twice keeps its last value. A
// target without "?" has none.
std::map<std::string, std::string> queryMembers(const std::string& target);

}  // namespace testsupport
