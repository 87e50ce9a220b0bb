// Owned native byte buffers, and the decoded image every operation hands
// back. Plain C++: nothing here knows about the interpreter.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvor {

struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// A byte buffer from the C heap. Result arrays take it over without a copy
// and release it with std::free, so it must never come from operator new.
class Buffer {
public:
    Buffer() = default;

    // Zero-filled buffer of `size` bytes, or nothing when memory is short.
    // A zero-byte request still yields a valid, unique pointer.
    static std::optional<Buffer> zeroed(std::uint64_t size) {
        if (size > SIZE_MAX) return std::nullopt;
        auto* p = static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1));
        if (!p) return std::nullopt;
        prefer_huge_pages(p, size);
        return Buffer(p, size);
    }

    // Uninitialised buffer, for callers that write every byte.
    static std::optional<Buffer> uninitialised(std::uint64_t size) {
        if (size > SIZE_MAX) return std::nullopt;
        auto* p = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
        if (!p) return std::nullopt;
        prefer_huge_pages(p, size);
        return Buffer(p, size);
    }

    std::uint8_t* data() noexcept { return ptr_.get(); }
    const std::uint8_t* data() const noexcept { return ptr_.get(); }
    std::uint64_t size() const noexcept { return size_; }

    // Shrinks the logical size (never the allocation); used when a stream
    // turns out shorter than its worst case.
    void truncate(std::uint64_t size) noexcept {
        if (size < size_) size_ = size;
    }

    // Hands the allocation to a new owner, who must std::free it.
    std::uint8_t* release() noexcept {
        size_ = 0;
        return ptr_.release();
    }

private:
    Buffer(std::uint8_t* p, std::uint64_t size) : ptr_(p), size_(size) {}

    // Large buffers are often fresh memory that the kernel must map page by
    // page on first touch (over 32 MiB the C library maps new memory for
    // every allocation); asking for transparent huge pages, as NumPy does for
    // its own arrays of 4 MiB and more, makes that 512 times fewer faults. A
    // 4096 x 4096 BC1 texture (64 MiB of pixels) decodes in 15 ms instead of
    // 34. Only a hint: where huge pages are off it changes nothing.
    static void prefer_huge_pages(std::uint8_t* p, std::uint64_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::uint64_t HUGE_PAGE_MIN = std::uint64_t{1} << 22;
        constexpr std::uintptr_t PAGE = 4096;
        if (size < HUGE_PAGE_MIN) return;
        const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + size;
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
        (void)p;
        (void)size;
#endif
    }

    std::unique_ptr<std::uint8_t, FreeDeleter> ptr_;
    std::uint64_t size_ = 0;
};

// Decoded pixels: rows top to bottom, pixels left to right, channels
// interleaved, one byte each. pixels.size() == height * width * channels.
struct Image {
    Buffer pixels;
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    std::uint64_t channels = 0;
};

}  // namespace kelvor
