// boost/asio/awaitable.hpp, with what its 1.74 release uses but does not
// include (std::exchange). Include this before any other Asio header that
// brings in coroutines.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
