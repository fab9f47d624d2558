#include "dfulib/block_walk.h"

#include <algorithm>

namespace dfulib {

BlockWalk::BlockWalk(std::uint32_t address, std::size_t size, std::uint16_t deviceSize, std::uint16_t carried)
    : address_(address), size_(size), deviceSize_(deviceSize), carried_(carried) {
    Place(false);
}

void BlockWalk::Next() {
    const bool wasWhole = length_ == deviceSize_;
    offset_ += length_;
    Place(wasWhole);
}

// `follows`: the block before this one was of the device's own size, so the
// device's count from the pointer still ends where this block starts.
void BlockWalk::Place(bool follows) {
    length_ = std::min<std::size_t>(carried_, size_ - std::min(offset_, size_));
    if (follows && length_ == deviceSize_ && number_ < kLastBlock)
        ++number_;
    else
        number_ = kFirstDataBlock;
}

}  // namespace dfulib
