// Document::save: the serialised document replaces the file atomically
// (ReplacingFile, file.cc), serialised a buffer at a time straight into it.
#include "encoding.h"
#include "file.h"
#include "impl.h"

namespace xml {

void Document::save(std::u16string_view path) const {
    ReplacingFile file(path);
    // A parsed reply's copy starts with its declaration and is written in the
    // encoding that names, where the reply decoder knows it; else UTF-8.
    const Declaration& declared = impl_->declaration;
    const bool with_declaration = declared.present && impl_->nodes[0].count > 0;
    const FileEncoding encoding =
        with_declaration && !declared.encoding.empty() ? file_encoding(declared.encoding)
                                                       : FileEncoding::utf8;
    EncodingSink encoded(file, encoding, declared.encoding);
    if (with_declaration) {
        const std::string declaration = declaration_text(declared, true) + "\r\n";
        encoded.write(declaration.data(), declaration.size());
    }
    serialise_body(*impl_, encoded);
    encoded.finish();
    file.commit();
}

}  // namespace xml
