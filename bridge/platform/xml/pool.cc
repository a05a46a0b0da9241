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

void* map(std::size_t bytes) {
    void* p = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

}  // namespace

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
        void* q = ::mremap(p, pages(old_bytes), pages(new_bytes), MREMAP_MAYMOVE);
        if (q == MAP_FAILED) throw std::bad_alloc();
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
