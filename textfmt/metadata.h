// Call metadata as the system passes it around: lower-case keys, every value of
// a key in arrival order, keys sorted. "-bin" values are raw bytes.
#pragma once

#include <map>
#include <string>

namespace textfmt {

using Metadata = std::multimap<std::string, std::string>;

}  // namespace textfmt
