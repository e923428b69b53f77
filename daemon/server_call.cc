/*
 * Runs one generic gRPC call as an object that deletes itself. A call that arrived is freed once
 * both `Done` and `Finished` have run, in either order. `CallCount` follows the live calls, so
 * that `WaitForNone` can block until none is left.
 */
#include "daemon/server_call.h"

#include "sdk/server/memory.h"

namespace quorle::daemon {

void CallCount::Add() {
  base::MutexLock lock(mu_);
  ++live_;
}

void CallCount::Remove() {
  base::MutexLock lock(mu_);
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying the count,
  // before notify_all ends.
  if (--live_ == 0) none_.notify_all();
}

void CallCount::WaitForNone() {
  base::MutexLock lock(mu_);
  lock.Wait(none_, [this]() REQUIRES(mu_) { return live_ == 0; });
}

ServerCall::ServerCall(grpc::ServerCompletionQueue* queue, CallCount* count,
                       std::function<void(ServerCall*, bool)> arrived)
    : queue_(queue), count_(count), arrived_fn_(std::move(arrived)) {
  count_->Add();
}

void ServerCall::Delete() {
  // Copied first, as the member dies with the object. Removing last means a waiter wakes only
  // after the memory is freed.
  CallCount* count = count_;
  delete this;
  count->Remove();
}

void ServerCall::Request(grpc::AsyncGenericService& service) {
  // Asked for before the call starts, as gRPC requires; gRPC reports it only for a call that
  // arrived.
  context_.AsyncNotifyWhenDone(&done_);
  service.RequestCall(&context_, &stream_, queue_, queue_, &arrived_);
}

void ServerCall::ReadRequest(std::function<void(bool)> then) {
  then_ = std::move(then);
  stream_.Read(&request_, &request_read_);
}

void ServerCall::Finish(const grpc::Status& status) { stream_.Finish(status, &finished_); }

void ServerCall::Answer(grpc::ByteBuffer answer) {
  answer_ = std::move(answer);
  stream_.WriteAndFinish(answer_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
}

void ServerCall::Arrived(bool ok) {
  arrived_fn_(this, ok);
  // No done notification follows for a call that never arrived, so it is deleted here.
  if (!ok) Delete();
}

void ServerCall::Done() {
  done_seen_ = true;
  // gRPC allows IsCancelled only after the done notification.
  if (handler_ != nullptr && context_.IsCancelled()) handler_->Cancelled();
  DeleteWhenOver();
}

void ServerCall::Finished() {
  finish_seen_ = true;
  DeleteWhenOver();
}

void ServerCall::DeleteWhenOver() {
  if (!done_seen_ || !finish_seen_) return;
  // Measured now because Delete frees both buffers.
  const bool large =
      request_.Length() >= server::kLargeMessage || answer_.Length() >= server::kLargeMessage;
  Delete();
  // After a large call, what its buffers held goes back now that they are freed.
  if (large) server::ReleaseFreeMemory();
}

}  // namespace quorle::daemon
