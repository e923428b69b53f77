#include "daemon/protocol/protocol.h"

#include <atomic>
#include <chrono>

#include "sdk/format/format.h"
#include "sdk/rpc/wire.h"

namespace quorle::daemon::protocol {
namespace {

std::atomic<std::shared_ptr<Service>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Service>>();  // lives until exit
  return *slot;
}

// Sets a response's Elapsed to the time since `start` when it goes out of scope, so that every
// way out of a call is measured.
template <class Response>
class ElapsedSince {
 public:
  explicit ElapsedSince(Response* response)
      : response_(response), start_(std::chrono::steady_clock::now()) {}
  ~ElapsedSince() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    response_->mutable_elapsed()->set_seconds(ns / 1'000'000'000);
    response_->mutable_elapsed()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  }

 private:
  Response* response_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string StatusString(int64_t status) {
  switch (status) {
    case pb::CREATED:
      return "Created";
    case pb::RUNNING:
      return "Running";
    case pb::PAUSING:
      return "Pausing";
    case pb::PAUSED:
      return "Paused";
    case pb::STOPPED:
      return "Stopped";
    default:
      return format::Sprintf("Status(%d)", status);
  }
}

std::string MessageString(const google::protobuf::Message& message) {
  return message.ShortDebugString();
}

std::shared_ptr<Service> DefaultService() { return Slot().load(); }

void SetDefaultService(std::shared_ptr<Service> service) { Slot().store(std::move(service)); }

DriverPoolStatesResponse DriverPoolStates() {
  DriverPoolStatesResponse response;
  {
    ElapsedSince<DriverPoolStatesResponse> measure(&response);
    auto service = DefaultService();
    if (!service) {
      response.add_errors(kNoDefaultService);
    } else {
      for (auto& [language, state] : service->DriverPoolStates()) {
        (*response.mutable_state())[language] = std::move(state);
      }
    }
  }
  return response;
}

DriverInstanceStatesResponse DriverInstanceStates() {
  DriverInstanceStatesResponse response;
  {
    ElapsedSince<DriverInstanceStatesResponse> measure(&response);
    auto service = DefaultService();
    if (!service) {
      response.add_errors(kNoDefaultService);
    } else if (auto states = service->DriverInstanceStates(); !states) {
      response.add_errors(states.error().Text());
    } else {
      for (auto& state : *states) *response.add_state() = std::move(state);
    }
  }
  rpc::FillAlwaysWritten(&response);
  return response;
}

}  // namespace quorle::daemon::protocol
