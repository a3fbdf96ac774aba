#pragma once
// A plain time limit around one operation, for steps that run without an engine command (a
// keep-alive, FTP's QUIT): nothing is logged when it runs out, and the operation is abandoned
// through Asio cancellation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

namespace quillon::engine::detail {

// The operation's value, or none when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_time_limit(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace quillon::engine::detail
