// The one place that includes Boost.Asio. Boost 1.74's awaitable header
// forgets <utility>, so it comes first.
#pragma once

#include <utility>

// Asio 1.74 looks for the coroutine TS under clang; clang's C++20 coroutines
// work all the same (fuzzing builds use clang).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
