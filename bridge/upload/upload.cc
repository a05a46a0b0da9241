// The upload procedure, written once for the four layouts.
#include "upload/upload.h"

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "exchange/exchange.h"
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
class Cursor {
  public:
    explicit Cursor(ComPtr<recordset::_Recordset> rs) : rs_(std::move(rs)) {}

    bool eof() const {
        VARIANT_BOOL eof = VARIANT_FALSE;
        check(rs_->get_EOF(&eof), u"Recordset.EOF");
        return eof != VARIANT_FALSE;
    }

    void move_next() const { check(rs_->MoveNext(), u"Recordset.MoveNext"); }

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

  private:
    ComPtr<recordset::_Recordset> rs_;
    mutable ComPtr<recordset::Fields> fields_;
};

// The text of one child, worked out from the current row where its source is a column.
std::u16string child_text(const Child& child, const Cursor& row, const exchange::Session& session) {
    switch (child.source) {
        case Source::column:
            return automation::column_text(row.value(child.column).get());
        case Source::joined: {
            // The first column is read before the second; Null counts as empty text.
            Variant first = row.value(child.column);
            Variant second = row.value(child.column2);
            return automation::join_text(first.get(), u" ", second.get());
        }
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
// exactly that text (what column_text gives for it), so it is written as it
// stands, without a copy of its own.
void write_child(xml::Writer& out, const Child& child, const Cursor& row,
                 const exchange::Session& session) {
    if (child.source == Source::column) {
        const Variant v = row.value(child.column);
        if (v.vt() == VT_BSTR) {
            out.leaf(child.element, automation::bstr_view(v.get().bstrVal));
            return;
        }
        out.leaf(child.element, automation::column_text(v.get()));
        return;
    }
    out.leaf(child.element, child_text(child, row, session));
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
    const Cursor row(walked_recordset(rs, missing));
    while (!row.eof()) {
        request.start(layout.record);
        for (const Child& child : layout.children) write_child(request, child, row, session);
        request.end();
        row.move_next();
    }
    request.end();

    const exchange::Reply reply =
        exchange::run(request.text(), exchange::upload_url(session.serverurl, session.strmerchant),
                      session.http);
    if (!reply.parsed) return 0;
    return automation::text_to_i2(exchange::reply_count(*reply.document));
}

}  // namespace upload
