// The interface of a driver pool member.
//
// A `Driver` is one running instance of a language driver: a parser program in a container of its
// own, reached over the parse protocol. The daemon's driver instance implements it; the pool only
// starts, lends, checks and stops members through this interface, so tests can stand in their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "sdk/control/control.pb.h"
#include "sdk/rpc/unary.h"

namespace quorle::daemon {

// Control-protocol records a driver reports about itself.
using DriverInstanceState = ::quorle::server::daemon::protocol::DriverInstanceState;
using DriverPoolState = ::quorle::server::daemon::protocol::DriverPoolState;
// State of a driver's container: CREATED 0, RUNNING 1, PAUSING 2, PAUSED 3, STOPPED 4.
using ContainerStatus = ::quorle::server::daemon::protocol::Status;

// One driver instance. Implementations are safe to use from several threads; the pool lends an
// instance to one request at a time, but may read its `ID`, `State` and `Status` concurrently.
class Driver {
 public:
  virtual ~Driver() = default;

  // The instance's identifier (its container ID); fixed for the instance's life.
  virtual std::string ID() const = 0;
  // The client of the instance's connection, on which parse-protocol calls are made. Owned by the
  // instance and valid until it is destroyed.
  virtual rpc::Client* Service() = 0;
  // Starts the instance: its container, its driver process and the connection to it.
  virtual errors::Error Start() = 0;
  // The control-protocol record of the instance: ID, image, container status, creation time and
  // the processes of its container.
  virtual errors::Result<DriverInstanceState> State() = 0;
  // The state of the instance's container, or the error met while reading it.
  virtual errors::Result<ContainerStatus> Status() = 0;
  // Stops the instance and its container.
  virtual errors::Error Stop() = 0;
  // Ends the instance at once, whatever its driver is doing: for an instance that may be stuck
  // in a call. Succeeds for an instance that has ended already.
  virtual errors::Error Kill() = 0;
  // What a call that failed on this instance with `err` tells its caller: ErrDriverOutOfMemory
  // when the kernel ended the driver at its memory limit, else `err` itself.
  virtual errors::Error Explain(errors::Error err) { return err; }
};

// Makes and starts one instance; called by a pool whenever it grows.
using FactoryFunction = std::function<errors::Result<std::shared_ptr<Driver>>()>;

// The work a request runs on a lent instance. The instance is the caller's only until the
// function returns; it must not be kept.
using Function = std::function<errors::Error(Driver&)>;

// What a Function returns, alone or around the cause, when its instance may still be busy with
// the work it was given: a call that ran past its deadline or was cancelled, which the driver
// goes on serving. The pool kills that instance at once and never lends it again; its scaling
// starts another in its place.
inline const errors::Kind ErrInstanceAbandoned = errors::NewKind("driver instance abandoned");

// A driver the kernel ended because it reached its instance's memory limit (a size such as
// "2GiB"). The instance is gone; the pool replaces it.
inline const errors::Kind ErrDriverOutOfMemory =
    errors::NewKind("the driver ran out of memory (limit %s)");

}  // namespace quorle::daemon
