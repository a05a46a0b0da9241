// The fastest strict parse available here, as the baselines use it: libxml2's
// SAX2 push parser with counting handlers (no tree), fed pieces as they come
// (16 KiB from libcurl, or slices of a buffer). Safe settings: the network off,
// no DTD loading, no entity substitution, the parser's default limits; its
// other handlers keep their SAX2 defaults.
#pragma once

#include <cstddef>
#include <string_view>

namespace bench {

class FastCount {
  public:
    FastCount();
    ~FastCount();
    FastCount(const FastCount&) = delete;
    FastCount& operator=(const FastCount&) = delete;

    // Starts a new document (the counts back to zero).
    void begin();
    // Feeds one piece; a libcurl write callback (user: this object).
    static std::size_t write(char* data, std::size_t size, std::size_t n, void* user);
    void feed(std::string_view piece) {
        write(const_cast<char*>(piece.data()), 1, piece.size(), this);
    }
    // Ends the document; false when it was not well-formed.
    bool finish();
    // The whole of `text` in pieces of `piece` bytes; false when it was not well-formed.
    bool parse(std::string_view text, std::size_t piece = 16384);

    std::size_t elements = 0;
    std::size_t characters = 0;
    std::size_t bytes = 0;  // fed since begin()

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace bench
