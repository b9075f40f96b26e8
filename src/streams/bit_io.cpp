// The bit layer: the parts of BitOutput and BitInput that leave the word buffer.
#include "streams/bit_io.h"

namespace vorc {

void BitOutput::drain() {
  out_.write(bytes_.data(), fill_);
  fill_ = 0;
}

void BitOutput::flush_bitset() {
  if (count_ >= 32) spill_word();
  // At most 31 bits remain: whole bytes first, then the started byte padded with zero bits.
  while (count_ > 0) {
    std::uint8_t byte;
    if (count_ >= 8) {
      count_ -= 8;
      byte = static_cast<std::uint8_t>(word_ >> count_);
    } else {
      byte = static_cast<std::uint8_t>(word_ << (8 - count_));
      count_ = 0;
    }
    if (fill_ == bytes_.size()) drain();
    bytes_[fill_++] = byte;
  }
  word_ = 0;
  drain();
}

void BitInput::refill_slow() {
  while (count_ <= 56) {
    if (pos_ == end_) {
      const std::span<const std::uint8_t> block = in_.next_block(STREAM_READ::kBufferSize);
      if (block.empty()) return;  // the end of the data: the window reads as zeros below count_
      pos_ = block.data();
      end_ = pos_ + block.size();
    }
    window_ |= std::uint64_t{*pos_++} << (56 - count_);
    count_ += 8;
  }
}

}  // namespace vorc
