// The upload procedure, written once for the four layouts.
#include "upload/upload.h"

#include <new>
#include <vector>

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "exchange/exchange.h"
#include "recordset/reader.h"
#include "xml/document.h"
#include "xml/writer.h"

namespace upload {
namespace {

using automation::check;
using automation::ComPtr;
using automation::Variant;

// The host's recordset as the walk uses it. Every call goes to the recordset at
// the moment it is needed, and a failing HRESULT ends the upload with that error.
// The Fields collection is fetched once, when the first value is read, and
// each value through Fields.Item when its element is filled.
//
// One of this service's own recordsets also answers text() for a value that
// holds text: the same text, seen where the recordset keeps it, without a
// Field, a variant and a string of its own per value. Every other value, and
// every recordset that is not its own, is read through the interfaces.
class Cursor {
  public:
    explicit Cursor(ComPtr<recordset::_Recordset> rs)
        : rs_(std::move(rs)), own_(recordset::Reader::of(rs_.get())) {}

    bool eof() const {
        VARIANT_BOOL eof = VARIANT_FALSE;
        check(rs_->get_EOF(&eof), u"Recordset.EOF");
        return eof != VARIANT_FALSE;
    }

    void move_next() const { check(rs_->MoveNext(), u"Recordset.MoveNext"); }

    // The number of rows of this service's own recordset; 0 for any other,
    // which is asked nothing it would not be asked anyway.
    std::size_t own_rows() const {
        LONG n = 0;
        if (!own_ || FAILED(rs_->get_RecordCount(&n)) || n < 0) return 0;
        return static_cast<std::size_t>(n);
    }

    // The value of the field at `position` in the current row, read through
    // Fields.Item with a 16-bit integer index.
    Variant value(SHORT position) const {
        if (!fields_) {
            check(rs_->get_Fields(fields_.put()), u"Recordset.Fields");
            if (!fields_) throw automation::errors::object_not_set();
        }
        ComPtr<recordset::Field> field;
        Variant index = Variant::from_i2(position);
        check(fields_->get_Item(index.get(), field.put()), u"Fields.Item");
        if (!field) throw automation::errors::object_not_set();
        Variant v;
        check(field->get_Value(v.put()), u"Field.Value");
        return v;
    }

    // The text of the field at `position` in the current row when the recordset
    // can tell it directly (see above); false when it is to be read by value().
    bool text(SHORT position, recordset::Reader::Text& out) const {
        return own_ && position >= 0 && own_.text(static_cast<std::size_t>(position), out);
    }

  private:
    ComPtr<recordset::_Recordset> rs_;
    recordset::Reader own_;
    mutable ComPtr<recordset::Fields> fields_;
};

// The text of one child that is not a column of its own: a joined text of two
// columns, a constant, or the session's merchant or company.
std::u16string child_text(const Child& child, const Cursor& row, const exchange::Session& session) {
    switch (child.source) {
        case Source::joined: {
            // The first column is read before the second; Null counts as empty text.
            Variant first = row.value(child.column);
            Variant second = row.value(child.column2);
            return automation::join_text(first.get(), u" ", second.get());
        }
        case Source::column:
            return automation::column_text(row.value(child.column).get());
        case Source::constant:
            return std::u16string(child.constant);
        case Source::merchant:
            return session.strmerchant;
        case Source::company:
            return session.strCompany;
    }
    throw automation::errors::invalid_argument(u"record layout source");
}

// Writes one child's element with its text. A column that holds text gives
// exactly that text (what column_text gives for it), and constants and the
// session's names are texts as they stand: each is written without a copy of its own.
void write_child(xml::Writer& out, xml::Writer::Tag tag, const Child& child, const Cursor& row,
                 const exchange::Session& session) {
    switch (child.source) {
        case Source::column: {
            if (recordset::Reader::Text text; row.text(child.column, text)) {
                if (text.narrow)
                    out.leaf_latin1(tag, text.latin1);
                else
                    out.leaf(tag, text.wide);
                return;
            }
            const Variant v = row.value(child.column);
            if (v.vt() == VT_BSTR) {
                out.leaf(tag, automation::bstr_view(v.get().bstrVal));
                return;
            }
            out.leaf(tag, automation::column_text(v.get()));
            return;
        }
        case Source::constant:
            out.leaf(tag, child.constant);
            return;
        case Source::merchant:
            out.leaf(tag, session.strmerchant);
            return;
        case Source::company:
            out.leaf(tag, session.strCompany);
            return;
        case Source::joined:
            break;
    }
    out.leaf(tag, child_text(child, row, session));
}

// The recordset the walk runs over: the host's, or for a missing one what `missing` says.
ComPtr<recordset::_Recordset> walked_recordset(recordset::_Recordset* rs,
                                               MissingRecordset missing) {
    if (rs) return ComPtr<recordset::_Recordset>(rs);
    if (missing == MissingRecordset::object_not_set) throw automation::errors::object_not_set();
    // A recordset of its own that was never opened: its first EOF fails as closed.
    ComPtr<recordset::_Recordset> stand_in;
    check(recordset::create_recordset(stand_in.put()), u"create recordset");
    return stand_in;
}

}  // namespace

SHORT run(const Layout& layout, recordset::_Recordset* rs, const exchange::Session& session,
          MissingRecordset missing) {
    // The gate comes first: the recordset is neither read nor moved without a login.
    if (!session.logged_in()) return 0;

    // The request document is written front to back as the rows are read: the
    // same text as a tree of REQUEST > record > children would give, without
    // holding the tree. Each child's text is worked out in the order of the
    // layout; MoveNext comes last, so a failure while reading a row leaves the
    // recordset on that row, and nothing is sent.
    xml::Writer request;
    request.start(u"REQUEST");
    // The layout's names are checked once, not per record.
    const xml::Writer::Tag record = request.tag(layout.record);
    std::vector<xml::Writer::Tag> tags;
    tags.reserve(layout.children.size());
    for (const Child& child : layout.children) tags.push_back(request.tag(child.element));
    const Cursor row(walked_recordset(rs, missing));
    for (bool first = true; !row.eof(); first = false) {
        const std::size_t before = request.text().size();
        request.start(record);
        for (std::size_t i = 0; i < layout.children.size(); ++i)
            write_child(request, tags[i], layout.children[i], row, session);
        request.end();
        // Room for the rest at the first record's size and a tenth more, so
        // the text grows once instead of doubling (and copying) its way there.
        if (first) {
            const std::size_t rows = row.own_rows();
            const std::size_t each = request.text().size() - before;
            try {
                if (rows > 1 && each < (std::size_t{1} << 20))
                    request.reserve(request.text().size() + (rows - 1) * each / 10 * 11 + 4096);
            } catch (const std::bad_alloc&) {
                // only a hint: the text grows as it needs
            }
        }
        row.move_next();
    }
    request.end();

    const exchange::Reply reply = exchange::run(
        request.text(), exchange::upload_url(session.serverurl, session.strmerchant), session.http);
    if (!reply.parsed) return 0;
    return automation::text_to_i2(exchange::reply_count(*reply.document));
}

}  // namespace upload
