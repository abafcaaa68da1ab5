// JSON files, read through nlohmann::json as every JSON file of the system is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"

namespace qorvutils {

// Decodes the first JSON value of the file; what follows it is not examined.
absl::Status FileToJSON(const std::string& path, nlohmann::json* value);

// The same into any record with a from_json conversion.
template <typename T>
absl::Status FileToJSON(const std::string& path, T* record) {
  nlohmann::json value;
  if (absl::Status st = FileToJSON(path, &value); !st.ok()) return st;
  try {
    value.get_to(*record);
  } catch (const nlohmann::json::exception& e) {
    return absl::UnknownError(e.what());
  }
  return absl::OkStatus();
}

}  // namespace qorvutils
