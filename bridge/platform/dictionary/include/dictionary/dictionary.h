// The dictionary: keys compared exactly (letter case counts, no normalisation),
// each with an item.
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dictionary {

class Dictionary {
  public:
    // True when `key` has been added, compared code unit by code unit.
    bool exists(std::u16string_view key) const;
    // Adds key and item. Throws errors::key_already_exists (457) for a key that
    // is there (the dictionary is then unchanged), std::bad_alloc without memory.
    void add(std::u16string_view key, std::u16string_view item);
    std::size_t count() const { return items_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view s) const noexcept {
            return std::hash<std::u16string_view>{}(s);
        }
    };
    std::unordered_map<std::u16string, std::u16string, Hash, std::equal_to<>> items_;
};

}  // namespace dictionary
