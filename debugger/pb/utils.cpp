/*
 * Converts debugger pipe payloads between std::variant values and PipeBody protobuf messages. The
 * Wrap functions mark the body as a request or response, then copy the variant's active
 * alternative into the matching oneof field. The Parse functions check the body case and switch on
 * the payload's oneof to rebuild the variant, so a wrapped std::monostate parses back as
 * std::monostate.
 */
#include "utils.h"

namespace qorv::zintaro::debugger {

PipeBody WrapPipeRequest(const PipeRequestData& data) {
  PipeBody body;
  // Setting the case before the visit means a std::monostate, which no branch copies, still yields
  // a body holding an empty request.
  PipeReq* req = body.mutable_request();
  std::visit(
      [req](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ZAppsReq>) *req->mutable_zapps() = v;
        if constexpr (std::is_same_v<T, RedirectZAppReq>) *req->mutable_redirectzapp() = v;
        if constexpr (std::is_same_v<T, GetOutputReq>) *req->mutable_getoutput() = v;
      },
      data);
  return body;
}

PipeBody WrapPipeResponse(const PipeResponseData& data) {
  PipeBody body;
  PipeRes* res = body.mutable_response();
  std::visit(
      [res](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ZAppsRes>) *res->mutable_zapps() = v;
        if constexpr (std::is_same_v<T, RedirectZAppRes>) *res->mutable_redirectzapp() = v;
        if constexpr (std::is_same_v<T, GetOutputRes>) *res->mutable_getoutput() = v;
      },
      data);
  return body;
}

std::optional<PipeRequestData> ParsePipeRequest(const PipeBody& body) {
  if (body.body_case() != PipeBody::kRequest) return std::nullopt;
  const PipeReq& req = body.request();
  switch (req.data_case()) {
    case PipeReq::kZapps: return PipeRequestData(req.zapps());
    case PipeReq::kRedirectZApp: return PipeRequestData(req.redirectzapp());
    case PipeReq::kGetOutput: return PipeRequestData(req.getoutput());
    // Covers an unset data field and any oneof case not named above.
    default: return PipeRequestData(std::monostate{});
  }
}

std::optional<PipeResponseData> ParsePipeResponse(const PipeBody& body) {
  if (body.body_case() != PipeBody::kResponse) return std::nullopt;
  const PipeRes& res = body.response();
  switch (res.data_case()) {
    case PipeRes::kZapps: return PipeResponseData(res.zapps());
    case PipeRes::kRedirectZApp: return PipeResponseData(res.redirectzapp());
    case PipeRes::kGetOutput: return PipeResponseData(res.getoutput());
    default: return PipeResponseData(std::monostate{});
  }
}

}  // namespace qorv::zintaro::debugger
