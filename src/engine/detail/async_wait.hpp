#pragma once
// Parking a task on a WaitOwner with Asio: the task's completion handler waits in the owner's
// list until the owner notifies it, the task is cancelled through its cancellation slot, or
// its runtime shuts down.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/detail/waiter.hpp"

namespace quillon::engine::detail {

namespace asio = boost::asio;

template <class Handler, class Executor>
class AsyncWaitNode final : public Waiter {
 public:
  AsyncWaitNode(Handler handler, Executor executor, asio::cancellation_slot slot)
      : handler_(std::move(handler)),
        executor_(std::move(executor)),
        slot_(slot),
        id_(next_waiter_id()),
        context_(&asio::query(executor_, asio::execution::context)) {}

  void notify() override { complete(boost::system::error_code{}); }
  void cancelled() override { complete(asio::error::operation_aborted); }
  std::uint64_t id() const override { return id_; }
  const void* context() const override { return context_; }
  void abandon() override { delete this; }

 private:
  void complete(boost::system::error_code ec) {
    // The slot is cleared on the task's own executor, where cancellations are emitted, before
    // the task goes on; a late emission then finds no handler.
    asio::post(executor_, [handler = std::move(handler_), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
    delete this;
  }

  Handler handler_;
  Executor executor_;
  asio::cancellation_slot slot_;
  std::uint64_t id_;
  const void* context_;
};

// Completes with no error once `ready()` (called under the owner's mutex, may take what it
// waits for) answers true; with operation_aborted when cancelled first.
template <class Owner, class Ready, class Token>
auto async_park(std::shared_ptr<Owner> owner, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Owner> owner, Ready ready) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        using Node = AsyncWaitNode<decltype(handler), decltype(executor)>;
        std::unique_lock lock(owner->mutex);
        if (ready()) {
          lock.unlock();
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
          });
          return;
        }
        auto* node = new Node(std::move(handler), executor, slot);
        if (slot.is_connected()) {
          slot.assign([owner, node, id = node->id()](asio::cancellation_type) {
            owner->cancel_waiter(node, id);
          });
        }
        owner->waiters.push_back(node);
      },
      token, std::move(owner), std::move(ready));
}

}  // namespace quillon::engine::detail
