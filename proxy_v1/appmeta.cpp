/*
 * Turns request metadata into an AppMeta. parseMetadata reads the app hash, name, remote address,
 * optional permissions and domain in that order, stops at the first missing or bad one, and
 * resolves the caller through the given PeerFinder. Permissions arrive as JSON text and are
 * decoded into Permission messages. A root permission counts only for a peer with uid 0 or when
 * its value verifies against the app hash. parseZServiceInfo and parsePeer read single fields from
 * the same metadata.
 */
#include "proxy_v1/appmeta.h"

#include <cstdio>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "nlohmann/json.hpp"
#include "textfmt/textfmt.h"
#include "zbootstrap/sign.h"

namespace proxy_v1 {
namespace {

using Json = nlohmann::ordered_json;  // key order decides which duplicate wins

// The first value of `key` in arrival order.
const std::string* First(const textfmt::Metadata& md, const std::string& key) {
  // lower_bound finds the first entry whose key is not less than key; a different key there means
  // the key is absent, so null is returned.
  auto it = md.lower_bound(key);
  return it == md.end() || it->first != key ? nullptr : &it->second;
}

bool IsHash(std::string_view s) {
  // Exactly 32 lower-case hex digits: an upper-case 'A' or a 31-character text fails.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

absl::Status MissingRemoteAddr(const textfmt::Metadata& md) {
  return absl::UnknownError(
      "invalid zintaro.proxy version. can't find x-zintaro-remoteaddr. MD:" +
      textfmt::FormatMetadata(md));
}

const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    // Every remaining kind, such as integer, unsigned or floating, is reported as a number.
    default: return "number";
  }
}

// A JSON array of {"type": ..., "value": ...}; key case does not matter,
// other keys are ignored, null gives an empty list or an empty field.
absl::StatusOr<std::vector<qorv::zintaro::Permission>> DecodePermissions(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t p = what.find("] "); what.rfind("[json.exception.", 0) == 0 && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return absl::UnknownError("json: " + what);
  }
  std::vector<qorv::zintaro::Permission> out;
  // A literal null document is an empty list, not an error.
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return absl::UnknownError(absl::StrFormat(
        "json: cannot unmarshal %s into a list of permissions", JsonKind(doc)));
  }
  for (const Json& item : doc) {
    qorv::zintaro::Permission p;
    if (item.is_null()) {
      // A null element still adds an entry, with both fields left empty.
      out.push_back(p);
      continue;
    }
    if (!item.is_object()) {
      return absl::UnknownError(
          absl::StrFormat("json: cannot unmarshal %s into a permission", JsonKind(item)));
    }
    for (const auto& [key, v] : item.items()) {
      bool is_type = absl::EqualsIgnoreCase(key, "type");
      if (!is_type && !absl::EqualsIgnoreCase(key, "value")) continue;
      // A null field is skipped, so an earlier key of the same name, such as "Type", keeps the
      // value it set.
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return absl::UnknownError(absl::StrFormat(
            "json: cannot unmarshal %s into permission field %s of type string", JsonKind(v),
            is_type ? "type" : "value"));
      }
      // Keys are visited in document order, so if both "type" and "TYPE" appear, the later one
      // sets the field.
      if (is_type) {
        p.set_type(v.get<std::string>());
      } else {
        p.set_value(v.get<std::string>());
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::string AppMeta::UUID() const {
  std::vector<std::string> perms;
  perms.reserve(Permissions.size());
  for (const auto& p : Permissions) {
    perms.push_back("{" + textfmt::Quote(p.type()) + " " + textfmt::Quote(p.value()) + "}");
  }
  // With name "a", hash "h", domain "d", a peer uid of 1000, no permissions and no root, the
  // result is &{"a" "h" "d" {1000} [] false}; a null PeerInfo prints uid 0.
  return absl::StrFormat("&{%s %s %s {%d} [%s] %s}", textfmt::Quote(AppName),
                         textfmt::Quote(AppHash), textfmt::Quote(Domain),
                         PeerInfo ? PeerInfo->UID() : 0, absl::StrJoin(perms, " "),
                         root ? "true" : "false");
}

// A root app reports uid 0 whatever the peer's uid is.
uint32_t AppMeta::GetEUID() const { return root ? 0 : PeerInfo->UID(); }

absl::StatusOr<AppMeta> parseMetadata(std::string_view listener, const textfmt::Metadata& md,
                                      const PeerFinder& find) {
  AppMeta am;
  const std::string* hash = First(md, "x-zintaro-app-hash");
  if (hash == nullptr) return absl::UnknownError("please specify the x-zintaro-app-hash");
  if (!IsHash(*hash)) return absl::UnknownError("Invalid Hash Value");
  am.AppHash = *hash;

  const std::string* name = First(md, "x-zintaro-app-name");
  if (name == nullptr) return absl::UnknownError("please specify the x-zintaro-app-name");
  am.AppName = *name;

  const std::string* remote = First(md, "x-zintaro-remoteaddr");
  // The peer is looked up before permissions and domain are read, so a failed lookup is reported
  // ahead of any error in those fields.
  if (remote == nullptr) return MissingRemoteAddr(md);
  absl::StatusOr<std::shared_ptr<peer::PeerInfo>> who = find(listener, *remote);
  if (!who.ok()) return who.status();
  am.PeerInfo = *std::move(who);

  if (const std::string* perms = First(md, "x-zintaro-app-permissions")) {
    absl::StatusOr<std::vector<qorv::zintaro::Permission>> list = DecodePermissions(*perms);
    if (!list.ok()) return list.status();
    am.Permissions = *std::move(list);
  }

  const std::string* domain = First(md, "x-zintaro-app-domain");
  if (domain == nullptr) return absl::UnknownError("please sepcify the x-zintaro-app-domain");
  am.Domain = *domain;

  // Root runs the back end with every right on the machine: only root itself
  // or the publisher, by signing the app hash, may grant it.
  for (const auto& p : am.Permissions) {
    // The type is lower-cased, so "Root" also needs a signature; one root entry that fails to
    // verify fails the whole call.
    if (absl::AsciiStrToLower(p.type()) != "root") continue;
    if (am.PeerInfo->UID() == 0) continue;
    if (!zbootstrap::RsaVerySignWithSha1Hex(am.AppHash, p.value()).ok()) {
      return absl::UnknownError(absl::StrFormat(
          "root permission refused for app hash %s: not signed by the publisher",
          textfmt::Quote(am.AppHash)));
    }
  }
  // Runs only after every root entry has passed, so the root flag is never set on a call that
  // fails.
  for (const auto& p : am.Permissions) {
    std::string type = absl::AsciiStrToLower(p.type());
    if (type == "root") {
      am.root = true;
      continue;
    }
    // Other permission types are only announced on stdout and leave the result unchanged.
    std::string line = absl::StrFormat("警告: permission:%s=%s 暂未实现。\n", textfmt::Quote(type),
                                       textfmt::Quote(p.value()));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return am;
}

std::pair<std::string, std::string> parseZServiceInfo(const textfmt::Metadata& md) {
  std::string type, name;
  // Exactly one value is required: a repeated app-type or app-name key leaves that part empty.
  if (md.count("x-zintaro-app-type") == 1 && *First(md, "x-zintaro-app-type") == "service") {
    type = "service";
  }
  if (md.count("x-zintaro-app-name") == 1) name = *First(md, "x-zintaro-app-name");
  return {type, name};
}

absl::StatusOr<std::shared_ptr<peer::PeerInfo>> parsePeer(const textfmt::Metadata& md,
                                                          std::string_view listener,
                                                          const PeerFinder& find) {
  // Gives the same error as parseMetadata when the address is missing, and reads no other field.
  const std::string* remote = First(md, "x-zintaro-remoteaddr");
  if (remote == nullptr) return MissingRemoteAddr(md);
  return find(listener, *remote);
}

}  // namespace proxy_v1
