// Blocks for PodVector: malloc for small ones, mappings for large ones.
#include <sys/mman.h>
#include <unistd.h>

#include "impl.h"

namespace xml {

namespace {

constexpr std::size_t kMapFrom = std::size_t{256} << 10;
constexpr std::size_t kPage = 4096;

bool mapped(std::size_t bytes) { return bytes >= kMapFrom; }
std::size_t pages(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

constexpr std::size_t kHuge = std::size_t{2} << 20;
// A fresh mapping aligned to 2 MiB. Huge pages are not asked for: where the
// kernel compacts memory for them at fault time (the usual "madvise" setting),
// the faults of a large parse stalled for long on a busy machine (getOrders of
// 100,000 records about 1.7 x slower at the median, bench/ and docs/performance.md).
void* map(std::size_t bytes) {
    const std::size_t size = pages(bytes);
    char* raw = static_cast<char*>(
        ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // The first huge-page boundary in the mapping, reached from raw itself.
    const std::size_t skip =
        (kHuge - (reinterpret_cast<std::uintptr_t>(raw) & (kHuge - 1))) & (kHuge - 1);
    char* p = raw + skip;
    if (p > raw) ::munmap(raw, static_cast<std::size_t>(p - raw));
    const std::size_t tail = static_cast<std::size_t>(raw + size + kHuge - (p + size));
    if (tail) ::munmap(p + size, tail);
    return p;
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = (addr + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
    const auto end = (addr + bytes) & ~(std::uintptr_t{kHuge} - 1);
    if (end > begin) ::madvise(static_cast<char*>(p) + (begin - addr), end - begin, MADV_HUGEPAGE);
}

void* resize_block(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    if (new_bytes == 0) {
        free_block(p, old_bytes);
        return nullptr;
    }
    if (!p) {
        if (mapped(new_bytes)) return map(new_bytes);
        void* q = std::malloc(new_bytes);
        if (!q) throw std::bad_alloc();
        return q;
    }
    if (mapped(old_bytes) && mapped(new_bytes)) {
        if (pages(old_bytes) == pages(new_bytes)) return p;
        if (pages(new_bytes) < pages(old_bytes)) {
            ::munmap(static_cast<char*>(p) + pages(new_bytes), pages(old_bytes) - pages(new_bytes));
            return p;
        }
        void* q = map(new_bytes);
        if (::mremap(p, pages(old_bytes), pages(old_bytes), MREMAP_MAYMOVE | MREMAP_FIXED, q) ==
            MAP_FAILED) {
            ::munmap(q, pages(new_bytes));
            throw std::bad_alloc();
        }
        return q;
    }
    if (!mapped(old_bytes) && !mapped(new_bytes)) {
        void* q = std::realloc(p, new_bytes);
        if (!q) throw std::bad_alloc();
        return q;
    }
    // From one kind to the other: copy what fits.
    void* q = mapped(new_bytes) ? map(new_bytes) : std::malloc(new_bytes);
    if (!q) throw std::bad_alloc();
    std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
    free_block(p, old_bytes);
    return q;
}

void free_block(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (mapped(bytes))
        ::munmap(p, pages(bytes));
    else
        std::free(p);
}

}  // namespace xml
