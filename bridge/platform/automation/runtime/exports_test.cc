// libautomation.so exports exactly what automation.map lists: the test reads the
// dynamic symbol table of the loaded library (found with dladdr) and the map
// beside this file, and compares the two.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automation/oleauto.h"

namespace {

// Compares two views of the library's interface: the defined dynamic symbols of the loaded
// library's file, and the names the linker version script makes global. Each side is read into a
// string and parsed into a set, and the test then checks the sets in both directions, with a
// tolerance for functions that may still be missing. An unreadable file gives an empty string here
// and empty sets further on, so the test asserts that each set has content before comparing;
// otherwise a failed read could look like agreement.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string library_path() {
    Dl_info info{};
    // dladdr names the object containing this address, so the file examined is the one the loader
    // mapped. An empty result means the lookup failed.
    if (!dladdr(reinterpret_cast<void*>(&SysAllocString), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

struct MapFile {
    std::set<std::string> versions;  // version nodes, which the linker also lists as symbols
    std::set<std::string> globals;
};

// Scans the text rather than parsing the full script grammar. It relies on one global list, placed
// before the first "local:"; names in a later node's list are not collected.
MapFile read_map(const std::string& text) {
    MapFile map;
    std::string body;
    std::istringstream lines(text);
    // Joins the lines without their '#' comments, so that names or braces inside a comment are not
    // picked up. A line without '#' is kept whole, because substr accepts npos as its length.
    for (std::string line; std::getline(lines, line);)
        body += line.substr(0, line.find('#')) + "\n";
    std::smatch m;
    std::regex node(R"(([A-Za-z_][A-Za-z0-9_.]*)\s*\{)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), node);
         it != std::sregex_iterator(); ++it)
        map.versions.insert((*it)[1]);
    const auto global = body.find("global:");
    const auto local = body.find("local:");
    if (global == std::string::npos || local == std::string::npos) return map;
    // "global:" is 7 characters long, so the slice starts just after its colon and ends where
    // "local:" begins.
    std::istringstream names(body.substr(global + 7, local - global - 7));
    for (std::string token; std::getline(names, token, ';');) {
        // Splitting on whitespace strips indentation and newlines: "\n  SysAllocString" gives one
        // name, and the blank text after the last ';' gives none.
        std::istringstream words(token);
        for (std::string w; words >> w;) map.globals.insert(w);
    }
    return map;
}

// Names of the defined global and weak symbols of an ELF64 shared object's
// dynamic symbol table; empty when the file is not one.
std::set<std::string> exported_symbols(const std::string& image) {
    std::set<std::string> out;
    if (image.size() < sizeof(Elf64_Ehdr)) return out;
    Elf64_Ehdr eh;
    // Headers and symbols are copied out with memcpy because offsets in the image carry no
    // alignment guarantee for these structs.
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    // A header that would run past the end of the image stays zeroed; its type is then not
    // SHT_DYNSYM, so the loop below skips it.
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh{};
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_DYNSYM || symtab.sh_entsize != sizeof(Elf64_Sym)) continue;
        // For a dynamic symbol table, sh_link is the index of the string table that holds its
        // names.
        const Elf64_Shdr strtab = section(symtab.sh_link);
        for (std::size_t k = 0; k < symtab.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            const std::size_t at = symtab.sh_offset + k * sizeof sym;
            if (at + sizeof sym > image.size()) break;
            std::memcpy(&sym, image.data() + at, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports from other libraries, and local ones are not visible
            // to users, so neither counts as an export.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            const std::size_t name = strtab.sh_offset + sym.st_name;
            if (name >= image.size()) continue;
            // strnlen keeps the read inside the image even when a name has no terminator.
            out.insert(std::string(image.data() + name,
                                   strnlen(image.data() + name, image.size() - name)));
        }
    }
    return out;
}

// Registry and activation functions, which may still be missing while they are built.
bool may_be_missing(const std::string& name) {
    static const std::set<std::string> kLater = {
        "CoInitialize",     "CoInitializeEx",   "CoUninitialize",        "CLSIDFromProgID",
        "CoGetClassObject", "CoCreateInstance", "CoFreeUnusedLibraries",
    };
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "OrxRegistryPath" passes, "MyOrx" does not.
    return kLater.count(name) || name.rfind("Orx", 0) == 0;
}

TEST(Exports, ExactlyTheVersionScript) {
    const std::string path = library_path();
    ASSERT_FALSE(path.empty()) << "dladdr found no library for SysAllocString";
    const std::set<std::string> exported = exported_symbols(read_file(path));
    ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << path;

    std::string source = __FILE__;
    // The script is looked up one directory above this source, so the source tree must be present
    // at the path it was compiled from.
    const std::string map_path = source.substr(0, source.rfind('/')) + "/../automation.map";
    const MapFile map = read_map(read_file(map_path));
    ASSERT_FALSE(map.globals.empty()) << "no names read from " << map_path;

    for (const std::string& name : exported) {
        if (map.versions.count(name)) continue;
        EXPECT_TRUE(map.globals.count(name))
            << path << " exports " << name << ", which the map does not list";
    }
    for (const std::string& name : map.globals) {
        // The tolerance works in this direction only: such a function, once exported, must still
        // be listed to pass the loop above.
        if (may_be_missing(name)) continue;
        EXPECT_TRUE(exported.count(name)) << path << " does not export " << name;
    }
    // The runtime's own functions stay inside.
    EXPECT_EQ(exported.count("VariantChangeTypeEx"), 1u);
    // C++ mangling keeps namespace names readable, as in "_ZN10automation...", so a substring
    // search finds leaked internal symbols.
    for (const std::string& name : exported)
        EXPECT_EQ(name.find("automation"), std::string::npos) << name;
}

}  // namespace
