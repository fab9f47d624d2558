// Where each DNLOAD or UPLOAD data block of a stretch goes, and which blocks
// must have the address pointer (command 0x21) set right before them.
//
// Device firmware places data block n (n >= 2) at
//     pointer + (n - 2) x its own wTransferSize,
// whatever length the request carries. A stretch is cut into blocks of the
// size the USB backend carries (at most wTransferSize), and:
//   - a block of the device's own size that follows one of that size keeps
//     the numbering: one pointer, then blocks 2, 3, 4, ...;
//   - any other block, and so every block shorter than wTransferSize (all of
//     them when the backend carries less than the device's size, otherwise
//     a stretch's short last block), is sent as block 2 right after a pointer
//     set to its own address, the one place such a device puts it at
//     whatever rule it counts by;
//   - after block 0xFFFF the numbering starts again at a fresh pointer.
// What it costs: a device whose wTransferSize the backend carries whole pays
// one address command per stretch, and one more when the stretch ends in a
// short block; a device with a larger wTransferSize pays one per block.
// Reading and writing walk a stretch the same way, so a read-back asks for
// the very addresses that were written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dfulib {

class BlockWalk {
public:
    static constexpr std::uint16_t kFirstDataBlock = 2;
    static constexpr std::uint16_t kLastBlock = 0xFFFF;

    // `size` bytes from `address`; `deviceSize` is the device's
    // wTransferSize, `carried` the block size the passes use (1 to
    // deviceSize).
    BlockWalk(std::uint32_t address, std::size_t size, std::uint16_t deviceSize, std::uint16_t carried);

    bool More() const { return offset_ < size_; }
    void Next();

    std::size_t offset() const { return offset_; }  // into the stretch
    std::size_t length() const { return length_; }
    std::uint32_t address() const { return address_ + static_cast<std::uint32_t>(offset_); }
    std::uint16_t number() const { return number_; }
    // The address pointer is set to address() before this block.
    bool setsPointer() const { return number_ == kFirstDataBlock; }

private:
    void Place(bool follows);

    std::uint32_t address_;
    std::size_t size_;
    std::uint16_t deviceSize_;
    std::uint16_t carried_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
    std::uint16_t number_ = kFirstDataBlock;
};

}  // namespace dfulib
