/*
 * Looks keys up by view without building a string; adding checks first, because emplace would
 * silently ignore a duplicate key.
 */
#include "dictionary/dictionary.h"

#include "automation/error.h"

namespace dictionary {

bool Dictionary::exists(std::u16string_view key) const { return items_.find(key) != items_.end(); }

void Dictionary::add(std::u16string_view key, std::u16string_view item) {
    if (exists(key)) throw automation::errors::key_already_exists(key);
    items_.emplace(std::u16string(key), std::u16string(item));
}

}  // namespace dictionary
