/*
 * Answers control requests by calling a pool-listing callback once per request and copying what
 * the pools or their instances report into the protobuf response, together with the time taken.
 * Both calls return an OK gRPC status even when an instance's state cannot be read, so a client
 * has to look for errors in the response body.
 */
#include "daemon/control_service.h"

#include <chrono>

namespace quorle::daemon {
namespace {

// Writes the time since `start` into a response's elapsed field.
template <class Response>
void SetElapsed(Response* response, std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Whole seconds and the remainder go to separate fields: 2,500,000,000 ns becomes seconds 2 and
  // nanos 500,000,000.
  response->mutable_elapsed()->set_seconds(ns / 1'000'000'000);
  response->mutable_elapsed()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
}

}  // namespace

ControlService::ControlService(Pools pools) : pools_(std::move(pools)) {}

grpc::Status ControlService::DriverPoolStates(const control::DriverPoolStatesRequest&,
                                              control::DriverPoolStatesResponse* response) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [language, pool] : pools_())
    (*response->mutable_state())[language] = pool->State();
  SetElapsed(response, start);
  return grpc::Status::OK;
}

grpc::Status ControlService::DriverInstanceStates(const control::DriverInstanceStatesRequest&,
                                                  control::DriverInstanceStatesResponse* response) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [language, pool] : pools_()) {
    for (const auto& driver : pool->Current()) {
      auto state = driver->State();
      if (!state) {
        // States already gathered from earlier instances are dropped, so a partial list never
        // accompanies the error.
        response->clear_state();
        response->add_errors(state.error().Text());
        SetElapsed(response, start);
        return grpc::Status::OK;
      }
      *response->add_state() = std::move(*state);
    }
  }
  SetElapsed(response, start);
  return grpc::Status::OK;
}

}  // namespace quorle::daemon
