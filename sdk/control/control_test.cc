#include "sdk/control/control.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "sdk/rpc/wire.h"

namespace quorle::control {
namespace {

// Peers call the service and its methods by these names: the generated description and the
// constants must agree, whatever folder the protocol lives in.
TEST(ServiceTest, NamesOnTheWire) {
  const auto* service = DriverPoolState::descriptor()->file()->FindServiceByName("ProtocolService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "quorle.server.daemon.protocol.ProtocolService");
  EXPECT_EQ(service->full_name(), kServiceName);
  ASSERT_EQ(service->method_count(), 2);
  const std::pair<int, const char*> methods[] = {{0, kDriverInstanceStates.path},
                                                 {1, kDriverPoolStates.path}};
  for (const auto& [index, path] : methods) {
    EXPECT_EQ("/" + service->full_name() + "/" + service->method(index)->name(), path);
  }
}

TEST(TextFormTest, Status) {
  const std::pair<int64_t, const char*> cases[] = {
      {pb::CREATED, "Created"}, {pb::RUNNING, "Running"}, {pb::PAUSING, "Pausing"},
      {pb::PAUSED, "Paused"},   {pb::STOPPED, "Stopped"}, {9, "Status(9)"},
      {-3, "Status(-3)"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(StatusString(value), want);
}

TEST(TextFormTest, InstanceStateWireAndText) {
  DriverInstanceState s;
  s.set_id("01h");
  s.set_status(pb::RUNNING);
  // No processes: no field 5; `created` written although unset.
  const std::string want(
      "\x0A\x03"
      "01h"
      "\x18\x01"
      "\x22\x0B\x08\x80\x92\xB8\xC3\x98\xFE\xFF\xFF\xFF\x01",
      20);
  EXPECT_EQ(rpc::Encode(s), want);
  EXPECT_EQ(MessageString(s), "id: \"01h\" status: RUNNING");
}

}  // namespace
}  // namespace quorle::control
