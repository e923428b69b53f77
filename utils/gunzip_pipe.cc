/*
 * Decodes a gzip stream in the background and serves the bytes to a consumer that pulls them.
 * `Open` prepares libarchive on the caller's thread and then starts `run`, which draws compressed
 * bytes through `StreamSource::Read` and queues decoded chunks for `Read` to copy out. One mutex
 * and one condition variable serve both directions, and the end of the stream or its error reaches
 * the consumer behind the chunks already queued.
 */
#include "utils/gunzip_pipe.h"

#include <cstring>

namespace quorle::utils {

la_ssize_t StreamSource::Read(struct archive* a, void* self, const void** out) {
  auto* s = static_cast<StreamSource*>(self);
  if (!s->pending_given) {
    s->pending_given = true;
    // A block of length 0 means end of input to libarchive, so empty pending bytes fall through to
    // the reader.
    if (!s->pending.empty()) {
      *out = s->pending.data();
      return static_cast<la_ssize_t>(s->pending.size());
    }
  }
  auto n = s->reader->Read(s->buffer.data(), s->buffer.size());
  if (!n) {
    s->error = n.error();
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  *out = s->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

errors::Error ArchiveError(struct archive* a, const StreamSource& src) {
  if (src.error) return src.error;
  const char* text = archive_error_string(a);
  return errors::Error::Plain(text != nullptr ? text : "unknown archive error");
}

errors::Result<std::unique_ptr<GunzipPipe>> GunzipPipe::Open(ByteReader& in, std::string pending) {
  std::unique_ptr<GunzipPipe> pipe(new GunzipPipe());
  pipe->src_.reader = &in;
  pipe->src_.pending = std::move(pending);
  pipe->archive_.reset(archive_read_new());
  struct archive* a = pipe->archive_.get();
  if (a == nullptr) return errors::Fail(errors::Error::Plain("out of memory"));
  // The "raw" format hands over the filter's output as it is.
  archive_read_support_format_raw(a);
  archive_read_append_filter(a, ARCHIVE_FILTER_GZIP);
  struct archive_entry* entry;
  if (archive_read_open(a, &pipe->src_, nullptr, &StreamSource::Read, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
    return errors::Fail(ArchiveError(a, pipe->src_));
  }
  // Started last, because the header read above uses the source and the archive on this thread; a
  // failed open leaves no thread to join.
  pipe->thread_ = std::thread([p = pipe.get()] { p->run(); });
  return pipe;
}

GunzipPipe::~GunzipPipe() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GunzipPipe::run() {
  for (;;) {
    std::string chunk(kReadBufferSize, '\0');
    la_ssize_t n = archive_read_data(archive_.get(), chunk.data(), chunk.size());
    // The lock is taken only after decoding, so the consumer can drain chunks meanwhile.
    base::MutexLock lock(mu_);
    if (n <= 0) {
      if (n < 0) error_ = ArchiveError(archive_.get(), src_);
      eof_ = true;
      cv_.notify_all();
      return;
    }
    chunk.resize(static_cast<size_t>(n));
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return stop_ || queue_.size() < kQueueDepth; });
    if (stop_) return;
    queue_.push_back(std::move(chunk));
    cv_.notify_all();
  }
}

errors::Result<size_t> GunzipPipe::Read(void* buffer, size_t size) {
  if (pos_ == current_.size()) {
    base::MutexLock lock(mu_);
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return !queue_.empty() || eof_; });
    // The end state is never cleared, so later calls get the same answer.
    if (queue_.empty()) {
      if (error_) return errors::Fail(error_);
      return 0;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    pos_ = 0;
    cv_.notify_all();
  }
  // A chunk may take several calls: 262144 bytes read with a size of 100000 come out as 100000,
  // 100000 and 62144.
  size_t n = std::min(size, current_.size() - pos_);
  std::memcpy(buffer, current_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace quorle::utils
