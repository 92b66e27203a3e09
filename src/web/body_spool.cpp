/*
 * Takes in a request body piece by piece, in a string while it is small and the shared BodyMemory
 * has room, otherwise in a temporary file. Begin comes first and picks the place; Append may later
 * move the body from string to file, never back; Read and Text serve it from wherever it ended up.
 * What a spool has reserved from the shared budget is kept in taken_ and returned on spill, on
 * being overwritten by a move, or on destruction.
 */
#include "web/body_spool.hpp"

#include <algorithm>

#include "common/temp_file.hpp"

namespace web {

bool BodyMemory::TryTake(std::uint64_t n) {
  std::uint64_t used = used_.load();
  do {
    // A very large n can wrap the sum round to a small number, which the second test catches. A
    // failed exchange puts the current count into used, so both tests run again on it.
    if (used + n > limit_ || used + n < used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void BodyMemory::Give(std::uint64_t n) {
  used_.fetch_sub(n);
}

// Zeroing taken_ in the source keeps its destructor from giving back bytes that now belong to this
// spool.
BodySpool::BodySpool(BodySpool&& other) noexcept
    : memory_(std::move(other.memory_)),
      file_(std::move(other.file_)),
      size_(std::exchange(other.size_, 0)),
      spill_at_(other.spill_at_),
      counted_in_(std::move(other.counted_in_)),
      taken_(std::exchange(other.taken_, 0)),
      error_(std::move(other.error_)) {}

BodySpool& BodySpool::operator=(BodySpool&& other) noexcept {
  if (this != &other) {
    GiveMemory();
    memory_ = std::move(other.memory_);
    file_ = std::move(other.file_);
    size_ = std::exchange(other.size_, 0);
    spill_at_ = other.spill_at_;
    counted_in_ = std::move(other.counted_in_);
    taken_ = std::exchange(other.taken_, 0);
    error_ = std::move(other.error_);
  }
  return *this;
}

BodySpool::~BodySpool() {
  GiveMemory();
}

void BodySpool::GiveMemory() {
  if (counted_in_ && taken_ > 0) counted_in_->Give(taken_);
  taken_ = 0;
}

bool BodySpool::Begin(std::optional<std::uint64_t> content_length, SpoolPlan plan) {
  spill_at_ = plan.spill_at;
  counted_in_ = std::move(plan.memory);
  if (content_length && *content_length > spill_at_) return ToFile();
  // Held in memory, at least at first: what it announced is taken now, so that bodies arriving
  // together cannot overrun the bound; a chunked body takes its bytes as they come.
  const std::uint64_t want = content_length.value_or(0);
  bool room = true;
  // A chunked or zero-length body reserves nothing here and is turned away only if the budget is
  // already used up.
  if (counted_in_) room = want > 0 ? counted_in_->TryTake(want) : !counted_in_->Spent();
  if (!room) return plan.file_when_spent && ToFile();
  taken_ = want;
  memory_.reserve(static_cast<std::size_t>(want));
  return true;
}

bool BodySpool::ToFile() {
  if (file_) return true;
  file_ = common::OpenTempFile(error_);
  if (!file_) return false;
  if (!common::WriteAll(file_.get(), memory_)) {
    error_ = "cannot write a temporary file";
    file_.reset();
    return false;
  }
  // Swapping frees the buffer itself, which clear() need not do, before the budget is given back.
  std::string().swap(memory_);
  GiveMemory();
  return true;
}

bool BodySpool::Append(std::string_view bytes) {
  if (!file_) {
    const std::uint64_t need = size_ + bytes.size();
    // Only the shortfall is taken: with 100 bytes reserved and 150 needed, 50 more are requested.
    const bool fits = need <= spill_at_ &&
                      (need <= taken_ || !counted_in_ || counted_in_->TryTake(need - taken_));
    if (fits) {
      if (counted_in_) taken_ = std::max(taken_, need);
      memory_.append(bytes);
      size_ = need;
      return true;
    }
    if (!ToFile()) return false;
  }
  if (!common::WriteAll(file_.get(), bytes)) {
    error_ = "cannot write a temporary file";
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool BodySpool::Read(const std::function<bool(std::string_view)>& sink, std::size_t piece) const {
  if (file_) return common::ReadPieces(file_.get(), size_, piece, sink);
  for (std::size_t at = 0; at < memory_.size(); at += piece) {
    if (!sink(std::string_view(memory_).substr(at, piece))) break;
  }
  return true;
}

std::string BodySpool::Text() const {
  if (!file_) return memory_;
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  Read([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace web
