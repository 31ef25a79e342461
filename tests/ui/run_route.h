// Test helper: runs the route table to completion on a private runtime.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ui/hud_routes.h"

namespace vantorell::testing {

// Starts the route coroutine on a new io_context, runs it until no work is left and returns its
// response, rethrowing anything it threw. Changes to engine and state outlast the call, so a test
// can send several requests in sequence against the same pair.
inline HudResponse run_route(SuiteEngine& engine, HudState& state, const HudRequest& request,
                             std::uint16_t port, HudSurface surface = HudSurface::dashboard) {
  asio::io_context runtime;
  HudResponse response;
  std::exception_ptr failure;
  asio::co_spawn(runtime, route_hud_request(engine, state, request, port, surface),
                 [&](std::exception_ptr error, HudResponse answer) {
                   failure = error;
                   response = std::move(answer);
                 });
  runtime.run();
  if (failure) std::rethrow_exception(failure);
  return response;
}

}  // namespace vantorell::testing
