// The three wire schemas: names, numbers, method paths and source file names
// as peers see them, plus the pipe wrap/parse helpers.
#include <gtest/gtest.h>

#include "debuger.grpc.pb.h"
#include "pb/bootstrap.grpc.pb.h"
#include "proxy.grpc.pb.h"
#include "utils.h"

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

namespace {

// Naming one message of each schema links its generated code into the test,
// which registers the schema's descriptors in the generated pool.
const DescriptorPool* Pool() {
  // The static runs the check once. The result is discarded; what the test needs is the references
  // to the generated types.
  static const bool linked = qorv::zintaro::LaunchInfo::descriptor() != nullptr &&
                             qorv::zintaro::AppLaunchInfo::descriptor() != nullptr &&
                             qorv::zintaro::debugger::PipeBody::descriptor() != nullptr;
  (void)linked;
  // The generated pool holds the descriptors of every generated .proto file linked into the
  // binary.
  return DescriptorPool::generated_pool();
}

// One expected field: the message's full name, the field name, its number, its type and whether it
// is repeated.
struct FieldCase {
  const char* message;
  const char* field;
  int number;
  FieldDescriptor::Type type;
  bool repeated;
};

// Checks each listed field's number, type and repeated flag. Any of them changing alters the bytes
// on the wire, and peers built from the old schema would misread them.
TEST(Schemas, FieldNumbersAndTypes) {
  const FieldCase cases[] = {
      {"qorv.zintaro.LaunchInfo", "programs", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.LaunchInfo", "args", 2, FieldDescriptor::TYPE_STRING, true},
      {"qorv.zintaro.LaunchInfo.Program", "url", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.LaunchInfo.Program", "hash", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.LaunchInfo.Program", "sign", 3, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.RuntimeInfo", "addrs", 1, FieldDescriptor::TYPE_STRING, true},
      {"qorv.zintaro.RuntimeInfo", "platform", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.RuntimeInfo", "hash", 3, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.PongResponse", "platform", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.PongResponse", "version", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.ListProxysResponse", "proxys", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.Program", "path", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.Program", "hash", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.Program", "size", 3, FieldDescriptor::TYPE_UINT64, false},
      {"qorv.zintaro.Permission", "type", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.Permission", "value", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.AppLaunchInfo", "namespace", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.AppLaunchInfo", "name", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.AppLaunchInfo", "programs", 4, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.AppLaunchInfo", "permissions", 5, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.ProgressInfo", "title", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.ProgressInfo", "msg", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.ProgressInfo", "progress", 3, FieldDescriptor::TYPE_FLOAT, false},
      {"qorv.zintaro.UpdateBootstrapResponse", "platform", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.RegisterTokenReq", "tokens", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.AuthInfo", "token", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.AuthInfo", "address", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.debugger.ZApp", "name", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.debugger.ZApp", "hash", 2, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.debugger.ZApp", "euid", 3, FieldDescriptor::TYPE_INT32, false},
      {"qorv.zintaro.debugger.ZApp", "permissions", 4, FieldDescriptor::TYPE_STRING, true},
      {"qorv.zintaro.debugger.ZApp", "metadata", 5, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.debugger.ZAppsRes", "zapps", 1, FieldDescriptor::TYPE_MESSAGE, true},
      {"qorv.zintaro.debugger.RedirectZAppReq", "zapp", 1, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.GetOutputReq", "name", 1, FieldDescriptor::TYPE_STRING, false},
      {"qorv.zintaro.debugger.GetOutputRes", "msg", 1, FieldDescriptor::TYPE_BYTES, false},
      {"qorv.zintaro.debugger.PipeReq", "zapps", 1, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeReq", "redirectZApp", 2, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeReq", "getOutput", 3, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeRes", "zapps", 1, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeRes", "redirectZApp", 2, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeRes", "getOutput", 3, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeBody", "request", 1, FieldDescriptor::TYPE_MESSAGE, false},
      {"qorv.zintaro.debugger.PipeBody", "response", 2, FieldDescriptor::TYPE_MESSAGE, false},
  };
  // SCOPED_TRACE labels any failure with message.field. An ASSERT failure returns from the whole
  // test, so a missing message or field ends it at that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    auto* m = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(m, nullptr);
    auto* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_repeated(), c.repeated);
    // json_name equals the name only when the name has no underscores, so JSON keys such as
    // redirectZApp match the field names exactly.
    EXPECT_EQ(f->json_name(), f->name());
  }
  // The two Program messages stay distinct full names in one package.
  EXPECT_NE(Pool()->FindMessageTypeByName("qorv.zintaro.LaunchInfo.Program"),
            Pool()->FindMessageTypeByName("qorv.zintaro.Program"));
  // AppLaunchInfo was already found by the loop above. Number 3 must stay unused, and "version"
  // must be its only reserved name, so that name cannot come back as a new field.
  auto* ali = Pool()->FindMessageTypeByName("qorv.zintaro.AppLaunchInfo");
  EXPECT_EQ(ali->FindFieldByNumber(3), nullptr);
  ASSERT_EQ(ali->reserved_name_count(), 1);
  EXPECT_EQ(ali->reserved_name(0), "version");
}

// value(i) follows declaration order, not numeric order, so TCPPort (7890) comes before
// BootstrapVersion (1). The number of Zero is not checked.
TEST(Schemas, ConfigEnumInDeclaredOrder) {
  auto* e = Pool()->FindEnumTypeByName("qorv.zintaro.Config");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->value_count(), 3);
  EXPECT_EQ(e->value(0)->name(), "Zero");
  EXPECT_EQ(e->value(1)->name(), "TCPPort");
  EXPECT_EQ(e->value(1)->number(), 7890);
  EXPECT_EQ(e->value(2)->name(), "BootstrapVersion");
  EXPECT_EQ(e->value(2)->number(), 1);
}

// One expected method: its service, name, call path, streaming flags and source file.
struct MethodCase {
  const char* service;
  const char* method;
  const char* path;
  bool client_streaming;
  bool server_streaming;
  const char* file;
};

// Builds each path as "/" + service full name + "/" + method, giving for example
// "/qorv.zintaro.bootstrap/Ping". Peers must send exactly that path to reach the method.
TEST(Schemas, ServicesAndMethodPaths) {
  const MethodCase cases[] = {
      {"qorv.zintaro.bootstrap", "Ping", "/qorv.zintaro.bootstrap/Ping", false, false, "pb/bootstrap.proto"},
      {"qorv.zintaro.bootstrap", "LaunchProxy", "/qorv.zintaro.bootstrap/LaunchProxy", false, false, "pb/bootstrap.proto"},
      {"qorv.zintaro.bootstrap", "AttachProxy", "/qorv.zintaro.bootstrap/AttachProxy", false, false, "pb/bootstrap.proto"},
      {"qorv.zintaro.bootstrap", "ListProxys", "/qorv.zintaro.bootstrap/ListProxys", false, false, "pb/bootstrap.proto"},
      {"qorv.zintaro.proxy_v1", "RegisterZApp", "/qorv.zintaro.proxy_v1/RegisterZApp", false, true, "proxy.proto"},
      {"qorv.zintaro.proxy_v1", "UpdateBootstrap", "/qorv.zintaro.proxy_v1/UpdateBootstrap", false, false, "proxy.proto"},
      {"qorv.zintaro.proxy_v1", "RegisterToken", "/qorv.zintaro.proxy_v1/RegisterToken", false, false, "proxy.proto"},
      {"qorv.zintaro.debugger.ZDebuggerProxy", "Pipe", "/qorv.zintaro.debugger.ZDebuggerProxy/Pipe", true, true, "debuger.proto"},
      {"qorv.zintaro.debugger.Debugger", "ZApps", "/qorv.zintaro.debugger.Debugger/ZApps", false, false, "debuger.proto"},
      {"qorv.zintaro.debugger.Debugger", "RedirectZApp", "/qorv.zintaro.debugger.Debugger/RedirectZApp", false, false, "debuger.proto"},
      {"qorv.zintaro.debugger.Debugger", "GetOutput", "/qorv.zintaro.debugger.Debugger/GetOutput", false, false, "debuger.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto* s = Pool()->FindServiceByName(c.service);
    ASSERT_NE(s, nullptr);
    // The file name is compared as registered, so the case expects "debuger.proto" as that file's
    // registered name.
    EXPECT_EQ(s->file()->name(), c.file);
    auto* m = s->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(), c.path);
    // Of the listed methods, only Pipe streams both ways, only RegisterZApp streams from the
    // server, and every other method is plain unary.
    EXPECT_EQ(m->client_streaming(), c.client_streaming);
    EXPECT_EQ(m->server_streaming(), c.server_streaming);
  }
  // Checks that ProgressInfo's file declares the qorv.zintaro package.
  EXPECT_EQ(Pool()->FindMessageTypeByName("qorv.zintaro.ProgressInfo")->file()->package(), "qorv.zintaro");
}

namespace dbg = qorv::zintaro::debugger;

// Wraps a ZAppsRes as a response body and parses it back into a variant. The serialized bytes must
// be identical, and the same body must not parse as a request.
TEST(Pipe, WrapAndParseRoundTrip) {
  dbg::ZAppsRes res;
  auto* z = res.add_zapps();
  z->set_name("/a.B/C");
  z->set_metadata("{}");
  dbg::PipeBody body = dbg::WrapPipeResponse(res);
  ASSERT_TRUE(body.has_response());
  auto back = dbg::ParsePipeResponse(body);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<dbg::ZAppsRes>(*back));
  EXPECT_EQ(std::get<dbg::ZAppsRes>(*back).SerializeAsString(), res.SerializeAsString());
  EXPECT_FALSE(dbg::ParsePipeRequest(body).has_value());

  dbg::GetOutputReq get;
  get.set_name("app");
  // The request direction: a GetOutputReq wrapped and parsed keeps its type and name.
  auto req = dbg::ParsePipeRequest(dbg::WrapPipeRequest(get));
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(std::holds_alternative<dbg::GetOutputReq>(*req));
  EXPECT_EQ(std::get<dbg::GetOutputReq>(*req).name(), "app");
}

TEST(Pipe, EmptyVariantsAndEmptyBody) {
  dbg::PipeBody body;
  body.mutable_request();  // a request with no data set
  // A request that is present but empty parses to monostate. Only a missing request gives nullopt.
  auto req = dbg::ParsePipeRequest(body);
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*req));
  // A body holding a request is never read as a response.
  EXPECT_FALSE(dbg::ParsePipeResponse(body).has_value());

  dbg::PipeBody none;
  // A body with neither part set gives nullopt from both parsers.
  EXPECT_FALSE(dbg::ParsePipeRequest(none).has_value());
  EXPECT_FALSE(dbg::ParsePipeResponse(none).has_value());

  // A redirect request keeps its nested app.
  dbg::RedirectZAppReq redirect;
  redirect.mutable_zapp()->set_name("n");
  redirect.mutable_zapp()->set_hash("h");
  // Checks that the nested app comes back with its hash after a wrap and parse.
  auto r = dbg::ParsePipeRequest(dbg::WrapPipeRequest(redirect));
  ASSERT_TRUE(r && std::holds_alternative<dbg::RedirectZAppReq>(*r));
  EXPECT_EQ(std::get<dbg::RedirectZAppReq>(*r).zapp().hash(), "h");
}

}  // namespace
