// Wrapping and unwrapping of the unit sent over the debugger pipe.
//
// A pipe carries PipeBody values: requests flow from the tool to the proxy and
// responses back. These helpers put one request or response variant into a
// PipeBody and take it out again; the variant is one of the oneof fields, or
// std::monostate when the body holds a request/response with nothing set.
#pragma once

#include <optional>
#include <variant>

#include "debuger.pb.h"

namespace qorv::zintaro::debugger {

using PipeRequestData = std::variant<std::monostate, ZAppsReq, RedirectZAppReq, GetOutputReq>;
using PipeResponseData = std::variant<std::monostate, ZAppsRes, RedirectZAppRes, GetOutputRes>;

PipeBody WrapPipeRequest(const PipeRequestData& data);
PipeBody WrapPipeResponse(const PipeResponseData& data);

// nullopt when the body does not hold a request (resp. response); otherwise the
// variant, std::monostate when no data field is set.
std::optional<PipeRequestData> ParsePipeRequest(const PipeBody& body);
std::optional<PipeResponseData> ParsePipeResponse(const PipeBody& body);

}  // namespace qorv::zintaro::debugger
