// A program of its own, without the other tests' kept channel: the process's last channel goes on
// one of the callback queue's own threads, and the process goes on.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;

// The server and every other reference go while the call's callback holds its channel: the
// callback drops the last one on the thread it runs on. Which thread that is varies, so the step
// is repeated; each round needs a fresh queue unless the runtime keeps one.
void LastChannelGoesInTheCallback() {
  Items items;
  items.get = [](CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  std::optional<Served> served(std::in_place, items);
  auto connection = std::make_shared<Connection>(served->Connect());
  std::promise<void> answered, released;
  std::shared_future<void> go = released.get_future().share();
  ItemsClient(*connection)
      .Get(
          Context(), MakeItem("a", 1),
          [&answered, go, keep = connection](Result<Item> r) mutable {
            EXPECT_TRUE(r.ok());
            answered.set_value();
            go.wait();
            keep.reset();
          },
          Within());
  answered.get_future().wait();
  served.reset();
  connection.reset();
  released.set_value();
}

TEST(CallbackQueueTest, TheLastChannelMayGoInACallsCallback) {
  for (int i = 0; i < 10; ++i) LastChannelGoesInTheCallback();
  // The queue is still sound: a new server and channel work.
  Items items;
  items.get = [](CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  Served served(items);
  ItemsClient client(served.Connect());
  EXPECT_TRUE(client.Get(Context(), MakeItem("b", 2), Within()).ok());
}

}  // namespace
}  // namespace crv::rpc::server
