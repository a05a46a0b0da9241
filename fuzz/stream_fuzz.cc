// The streamed reply against the tree's, on any bytes.
//
// Input: the first byte picks the reply's Content-Type (of kContentTypes), the
// second seeds the places where the body is cut into pieces; the rest is the
// body. The tree's result is worked out here as the exchange and the download
// make it: the bytes parsed as they stand when the body decodes as UTF-8, else
// (or when that fails) its decoded text; the document saved; the recordset
// converted when an ORDER element is in it. The stream (download::ReplyStream,
// the pieces fed one by one) must give the same verdicts, the same recordset
// (columns, types, every value, order) and the same diagnostic file, byte for
// byte. Any difference aborts.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "download/download.h"
#include "http/body.h"
#include "reply_stream.h"
#include "xml/document.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

const char* const kContentTypes[] = {"text/xml", "text/xml; charset=utf-8",
                                     "text/xml; charset=utf-16", "text/xml; charset=utf-16be",
                                     "text/xml; charset=iso-8859-1",
                                     "text/xml; charset=windows-1252"};

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "stream_fuzz: %s\n", what);
        std::abort();
    }
}

std::string dump(recordset::_Recordset* rs) {
    if (!rs) return "(none)";
    std::string out;
    ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    LONG count = 0;
    fields->get_Count(&count);
    std::vector<ComPtr<recordset::Field>> field(static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        Variant index = Variant::from_i4(i);
        fields->get_Item(index.get(), field[static_cast<std::size_t>(i)].put());
        Bstr name;
        LONG type = 0, size = 0, attributes = 0;
        field[static_cast<std::size_t>(i)]->get_Name(name.put());
        field[static_cast<std::size_t>(i)]->get_Type(&type);
        field[static_cast<std::size_t>(i)]->get_DefinedSize(&size);
        field[static_cast<std::size_t>(i)]->get_Attributes(&attributes);
        out += "[" + automation::to_utf8(name.view()) + " " + std::to_string(type) + " " +
               std::to_string(size) + " " + std::to_string(attributes) + "]";
    }
    VARIANT_BOOL eof = VARIANT_TRUE;
    for (rs->get_EOF(&eof); eof == VARIANT_FALSE; rs->get_EOF(&eof)) {
        out += "\n";
        for (auto& f : field) {
            Variant v;
            f->get_Value(v.put());
            out += v.vt() == VT_NULL ? "|Null"
                                     : "|'" + automation::to_utf8(automation::bstr_view(v.get().bstrVal)) + "'";
        }
        rs->MoveNext();
    }
    return out;
}

std::filesystem::path drive() {
    static const std::filesystem::path d = [] {
        char pattern[] = "/tmp/stream_fuzz.XXXXXX";
        require(mkdtemp(pattern) != nullptr, "no temporary directory");
        const std::filesystem::path p = std::filesystem::path(pattern) / "drive_c";
        setenv("ORLIVEX_DRIVE_C", p.c_str(), 1);
        return p;
    }();
    return d;
}

std::optional<std::string> take_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(path);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string type = kContentTypes[data[0] % std::size(kContentTypes)];
    std::mt19937 cuts(data[1]);
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::filesystem::path dir = drive();

    // The tree's way.
    http::TextDecoder decoder(type);
    std::string text;
    decoder.decode(body, text);
    decoder.finish(text);
    xml::Document reply;
    bool parsed = decoder.utf8() && reply.load_xml_utf8(body);
    if (!parsed) parsed = reply.load_xml(automation::from_utf8(text));
    try {
        reply.save(u"C:\\xml.xml");
    } catch (const automation::Error&) {
    }
    const std::optional<std::string> tree_file = take_file(dir / "xml.xml");
    const bool counted = parsed && reply.get_elements_by_tag_name(u"ORDER").length() > 0;
    ComPtr<recordset::_Recordset> tree_rs;
    if (counted) tree_rs = download::to_recordset(reply);

    // The stream's.
    download::ReplyStream stream(download::kOrders);
    stream.begin(type, static_cast<long long>(body.size()));
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t n = 1 + cuts() % 4096;
        stream.piece(std::string_view(body).substr(at, n));
        at += n;
    }
    download::ReplyStream::Outcome streamed = stream.finish();
    const std::optional<std::string> stream_file = take_file(dir / "xml.xml");

    require(streamed.parsed == parsed, "the paths disagree on whether the reply parsed");
    require(streamed.counted == counted, "the paths disagree on the counted element");
    require(!streamed.conversion_error, "the stream's conversion failed");
    require(dump(streamed.recordset.get()) == dump(tree_rs.get()), "the recordsets differ");
    require(stream_file == tree_file, "the diagnostic files differ");
    return 0;
}
