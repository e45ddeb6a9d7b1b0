// Buffers on a boundary of ALIGNMENT bytes (a power of two), freed as they
// were taken: the streaming pass's windows on a page, the chunked scan's
// buffers on a cache line.
#ifndef SLOTPATCH_ALIGNED_BUFFER_H
#define SLOTPATCH_ALIGNED_BUFFER_H

#include <cstddef>
#include <memory>
#include <new>

template <std::size_t ALIGNMENT> struct AlignedDelete {
    void operator()(unsigned char* p) const {
        ::operator delete[](p, std::align_val_t {ALIGNMENT});
    }
};

template <std::size_t ALIGNMENT>
using AlignedBuffer = std::unique_ptr<unsigned char[], AlignedDelete<ALIGNMENT>>;

// `size` bytes on a boundary of ALIGNMENT bytes; std::bad_alloc as new.
template <std::size_t ALIGNMENT> AlignedBuffer<ALIGNMENT> aligned_buffer(std::size_t size) {
    return AlignedBuffer<ALIGNMENT>(
        static_cast<unsigned char*>(::operator new[](size, std::align_val_t {ALIGNMENT})));
}

#endif
