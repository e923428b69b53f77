// A gzip decoder that runs on a thread of its own (internal to the unpacker).
//
// Unpacking a layer is two jobs of about equal cost: reading, hashing and inflating the blob, and
// writing the files. `GunzipPipe` does the first on its own thread and hands the decoded bytes
// over through a short queue, so the two overlap on two cores, as "tar -xzf" with its gzip
// child does. Nothing is spooled: the queue holds at most kQueueDepth chunks.
//
// The source is read only by the decoder thread while the pipe lives; the destructor stops the
// thread and joins it, after which the caller may use the source again (to read its tail).
// `Read` is for one consumer thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "utils/archive_stream.h"
#include "utils/unpack.h"

namespace quorle::utils {

class GunzipPipe : public ByteReader {
 public:
  // Opens a gzip decoder over `in`, whose first bytes (`pending`) were already read, and starts
  // decoding. Fails when the gzip header can't be read.
  static errors::Result<std::unique_ptr<GunzipPipe>> Open(ByteReader& in, std::string pending);
  ~GunzipPipe() override;
  GunzipPipe(const GunzipPipe&) = delete;
  GunzipPipe& operator=(const GunzipPipe&) = delete;

  // The decoded stream; a decoding or source failure is returned as the error.
  errors::Result<size_t> Read(void* buffer, size_t size) override;

 private:
  static constexpr size_t kQueueDepth = 4;
  GunzipPipe() = default;
  void run();

  // Used by the decoder thread only, once it runs.
  StreamSource src_;
  ArchivePtr archive_;

  base::Mutex mu_;
  std::condition_variable cv_;  // signalled on every change of the fields below
  // Decoded chunks not yet read, the end or failure of the stream, and the consumer's request to
  // stop.
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
  errors::Error error_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;

  // The consumer's chunk in progress.
  std::string current_;
  size_t pos_ = 0;

  std::thread thread_;
};

}  // namespace quorle::utils
