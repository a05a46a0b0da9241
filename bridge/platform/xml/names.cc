// Interned names: one open-addressing table per encoding over one list of entries.
#include "automation/text.h"
#include "impl.h"

namespace xml {

namespace {

// FNV-1a over the bytes. Reading them as unsigned char keeps bytes from 0x80 up from being
// sign-extended before the XOR.
std::uint32_t hash_bytes(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Mixes in whole 16-bit units, so a non-ASCII name generally hashes differently here than in
// hash_bytes; each table must be probed with its own hash.
std::uint32_t hash_units(std::u16string_view s) {
    std::uint32_t h = 2166136261u;
    for (char16_t c : s) h = (h ^ static_cast<std::uint32_t>(c)) * 16777619u;
    return h;
}

}  // namespace

// The entry that `slots` (open addressing, 0 for empty, else entry + 1) holds
// for a name of hash `hash` for which `same(entry)` is true, or kNone.
template <class Slots, class Same>
static std::uint32_t probe(const Slots& slots, std::size_t hash, Same&& same) {
    if (slots.empty()) return kNone;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots[i];
        if (s == 0) return kNone;
        if (same(s - 1)) return s - 1;
    }
}

std::uint32_t Names::find(std::string_view utf8) const {
    return probe(slots8_, hash_bytes(utf8),
                 [&](std::uint32_t e) { return entries_[e].u8 == utf8; });
}

std::uint32_t Names::find(std::u16string_view name) const {
    return probe(slots16_, hash_units(name),
                 [&](std::uint32_t e) { return entries_[e].u16 == name; });
}

// A hit in one table is enough, since add() enters each name in both under the same id.
std::uint32_t Names::intern(std::string_view utf8) {
    const std::uint32_t id = find(utf8);
    return id != kNone ? id : add(automation::from_utf8(utf8), std::string(utf8));
}

std::uint32_t Names::intern(std::u16string_view name) {
    const std::uint32_t id = find(name);
    return id != kNone ? id : add(std::u16string(name), automation::to_utf8(name));
}

std::uint32_t Names::add(std::u16string u16, std::string u8) {
    if ((entries_.size() + 1) * 2 > slots8_.size())
        rehash(slots8_.empty() ? 64 : slots8_.size() * 2);
    const auto id = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{std::move(u16), std::move(u8)});
    place(id);
    return id;
}

// Puts entry `id` in the first free slot of each table from its names' hashes.
void Names::place(std::uint32_t id) {
    const std::size_t mask = slots8_.size() - 1;
    std::size_t i = hash_bytes(entries_[id].u8) & mask;
    while (slots8_[i] != 0) i = (i + 1) & mask;
    slots8_[i] = id + 1;
    i = hash_units(entries_[id].u16) & mask;
    while (slots16_[i] != 0) i = (i + 1) & mask;
    slots16_[i] = id + 1;
}

void Names::rehash(std::size_t slot_count) {
    slots8_.assign(slot_count, 0);
    slots16_.assign(slot_count, 0);
    for (std::uint32_t id = 0; id < entries_.size(); ++id) place(id);
}

// Ids handed out earlier become meaningless, as numbering restarts at 0.
void Names::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    slots8_.clear();
    slots8_.shrink_to_fit();
    slots16_.clear();
    slots16_.shrink_to_fit();
}

}  // namespace xml
