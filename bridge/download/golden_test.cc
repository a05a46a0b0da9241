// The diagnostic file of every reply of the conversion table and of the
// hostile set, held against bytes kept in golden/diagnostic_files.txt: the
// streamed reply and the tree's save share the writer, so only a record made
// apart from both tells when the two change together.
//
// ORLIVEX_WRITE_GOLDEN=1 rewrites the record from the streamed path (for a
// change of the file that is meant; the diff then shows it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "conversion_cases.h"
#include "hostile_cases.h"
#include "http/body.h"
#include "reply_stream.h"
#include "xml/document.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(ORLIVEX_GOLDEN_DIR) / "diagnostic_files.txt";
const char* const kTypes[] = {"text/xml", "text/xml; charset=iso-8859-1"};
// Longer files are kept as their length and digest.
constexpr std::size_t kKeptWhole = 2048;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// One line: the file as printable ASCII with \xNN escapes, or its length and digest.
std::string record_of(const std::optional<std::string>& file) {
    if (!file) return "(no file)";
    if (file->size() > kKeptWhole) {
        char digest[64];
        std::snprintf(digest, sizeof digest, "%zu bytes, fnv1a %016llx", file->size(),
                      static_cast<unsigned long long>(fnv1a(*file)));
        return digest;
    }
    std::string out = "\"";
    for (unsigned char c : *file) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        }
    }
    return out + "\"";
}

struct Drive {
    Drive() {
        char pattern[] = "/tmp/golden_test.XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("ORLIVEX_DRIVE_C", (root / "drive_c").c_str(), 1);
    }
    ~Drive() {
        unsetenv("ORLIVEX_DRIVE_C");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::optional<std::string> take() {
        const fs::path file = root / "drive_c" / "xml.xml";
        std::optional<std::string> bytes = read_file(file);
        std::error_code ec;
        fs::remove(file, ec);
        return bytes;
    }
    fs::path root;
};

std::optional<std::string> streamed_copy(Drive& drive, const std::string& type,
                                         const std::string& body) {
    download::ReplyStream stream(download::kOrders);
    stream.begin(type, static_cast<long long>(body.size()));
    for (std::size_t at = 0; at < body.size(); at += 4093)
        stream.piece(std::string_view(body).substr(at, 4093));
    stream.finish();
    return drive.take();
}

// The tree's way, as the exchange parses a reply: its bytes when they decode as
// UTF-8, else (or when that fails) the decoded text; then the document's save.
std::optional<std::string> saved_copy(Drive& drive, const std::string& type,
                                      const std::string& body) {
    http::TextDecoder decoder(type);
    std::string text;
    decoder.decode(body, text);
    decoder.finish(text);
    xml::Document reply;
    if (!(decoder.utf8() && reply.load_xml_utf8(body))) reply.load_xml(automation::from_utf8(text));
    try {
        reply.save(u"C:\\xml.xml");
    } catch (const automation::Error&) {
    }
    return drive.take();
}

std::vector<std::pair<std::string, std::string>> cases() {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& c : download_testing::kConversionCases) all.emplace_back(c.name, c.reply);
    for (auto& [name, body] : download_testing::hostile_replies()) all.emplace_back(name, body);
    return all;
}

TEST(GoldenDiagnosticFiles, BothPathsWriteTheKeptBytes) {
    Drive drive;
    std::map<std::string, std::string> expected;
    std::vector<std::string> order;
    const bool rewrite = std::getenv("ORLIVEX_WRITE_GOLDEN") != nullptr;
    if (!rewrite) {
        std::ifstream in(kGolden);
        ASSERT_TRUE(in) << kGolden;
        for (std::string key, value; std::getline(in, key) && std::getline(in, value);)
            expected[key] = value;
    }
    std::ostringstream written;
    for (const auto& [name, body] : cases()) {
        for (const char* type : kTypes) {
            const std::string key = name + " | " + type;
            SCOPED_TRACE(key);
            const std::string streamed = record_of(streamed_copy(drive, type, body));
            const std::string saved = record_of(saved_copy(drive, type, body));
            written << key << "\n" << streamed << "\n";
            EXPECT_EQ(streamed, saved) << "the stream's copy and the save differ";
            if (rewrite) continue;
            const auto it = expected.find(key);
            ASSERT_NE(it, expected.end()) << "no kept bytes for this reply";
            EXPECT_EQ(streamed, it->second);
        }
    }
    if (rewrite) std::ofstream(kGolden, std::ios::binary) << written.str();
}

}  // namespace
