#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace vorn {
namespace asio = boost::asio;
}

namespace vorn::base {

// Completion token for coroutines: errors come back as the first tuple element, never as a throw.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vorn::base
