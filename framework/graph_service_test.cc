/*
 * Checks that only a service that specialises CreateDefaultObject makes a default object, that the
 * manager returns a stored object or null, and that a binding without an object dies on access.
 */
#include "framework/graph_service.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "framework/graph_service_manager.h"
#include "framework/packet.h"

namespace orvanta {
namespace {

struct Widget {
  int id = 0;
};

}  // namespace

// Must be declared before kWidgetService is defined; calls through the base then reach it and
// produce a Widget with id 7.
template <>
absl::StatusOr<Packet> GraphService<Widget>::CreateDefaultObject() const {
  return MakePacket<std::shared_ptr<Widget>>(std::make_shared<Widget>(Widget{7}));
}

namespace {

constexpr GraphService<Widget> kWidgetService(
    "kWidgetService", GraphServiceBase::kAllowDefaultInitialization);
constexpr GraphService<std::string> kNameService("kNameService");

TEST(GraphServiceTest, DefaultObjectOnlyWhereTheServiceMakesOne) {
  // Called through a base reference, so the result comes from virtual dispatch, not from the
  // static type.
  const GraphServiceBase& name_service = kNameService;
  absl::StatusOr<Packet> packet = name_service.CreateDefaultObject();
  EXPECT_EQ(packet.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(packet.status().message(),
            "Graph service 'kNameService' does not support default "
            "initialization");
  EXPECT_EQ(kNameService.default_init,
            GraphServiceBase::kDisallowDefaultInitialization);

  const GraphServiceBase& widget_service = kWidgetService;
  packet = widget_service.CreateDefaultObject();
  ASSERT_TRUE(packet.ok()) << packet.status();
  GraphServiceManager manager;
  ASSERT_TRUE(manager.SetServicePacket(kWidgetService, *packet).ok());
  EXPECT_EQ(manager.GetServiceObject(kWidgetService)->id, 7);
  // kNameService was never set, so its empty packet yields null without calling Get.
  EXPECT_EQ(manager.GetServiceObject(kNameService), nullptr);
}

TEST(GraphServiceTest, BindingWithoutObjectIsUnavailable) {
  ServiceBinding<Widget> missing;
  EXPECT_FALSE(missing.IsAvailable());
  EXPECT_DEATH(missing.GetObject(), "Service is unavailable.");
  ServiceBinding<Widget> present(std::make_shared<Widget>(Widget{3}));
  EXPECT_EQ(present.GetObject().id, 3);
}

}  // namespace
}  // namespace orvanta
