/*
 * Parses one JSON value from a file opened in binary mode, turning failures into statuses.
 */
#include "qorvutils/json.h"

#include <fstream>

#include "textfmt/textfmt.h"

namespace qorvutils {

absl::Status FileToJSON(const std::string& path, nlohmann::json* value) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return textfmt::PathError("open", path, errno);
  try {
    // operator>> stops after the first complete value.
    in >> *value;
  } catch (const nlohmann::json::exception& e) {
    // Parse failures, an empty file among them, become Unknown with the library's message.
    return absl::UnknownError(e.what());
  }
  return absl::OkStatus();
}

}  // namespace qorvutils
