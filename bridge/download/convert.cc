// The reply-to-recordset conversion of a parsed tree: the tree's events
// (xml::Document::replay) through the one RecordBuilder (records.h) that the
// streamed reply uses too.
//
// Into the recordset service's own recordset (no factory given) in one pass,
// through its bulk loader. Into a recordset of any other factory (a test's
// wrapper) through its interfaces, in the algorithm's two passes over the same
// nodes: field discovery appends a column the first time a name is met, then
// the recordset is opened, then record fill adds one record per record node
// and sets, for each field node, the column of its name to its text. Neither
// pass keeps anything from the other but the columns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/text.h"
#include "download/download.h"
#include "records.h"

namespace download {

namespace {

using automation::Bstr;
using automation::check;
using automation::ComPtr;
using automation::Variant;

// One text at a time as the BSTR argument of Field.Value, in one buffer reused
// from value to value: Value put copies what it is given, so the buffer only
// has to hold each text for the length of the call, and the fill allocates
// nothing per value. The buffer keeps the platform's BSTR layout (a 32-bit byte
// length just before the characters, a 16-bit zero after them); the length is
// rewritten for each text.
class TextArgument {
  public:
    TextArgument() { arg_.vt = VT_EMPTY; }
    // A VT_BSTR variant holding `text`, valid until the next call; borrowed, not owned.
    const VARIANT& hold(std::u16string_view text) {
        if (text.size() > kMaxUnits) {  // beyond the buffer's reach: an ordinary string
            large_ = Variant::from(text);
            return large_.get();
        }
        if (!buffer_.get() || text.size() > capacity_) grow(text.size());
        BSTR b = buffer_.get();
        if (!text.empty()) std::memcpy(b, text.data(), text.size() * sizeof(char16_t));
        b[text.size()] = 0;
        const auto bytes = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
        std::memcpy(reinterpret_cast<unsigned char*>(b) - sizeof bytes, &bytes, sizeof bytes);
        arg_.vt = VT_BSTR;
        arg_.bstrVal = b;
        return arg_;
    }

  private:
    static constexpr std::size_t kMaxUnits = std::size_t{1} << 28;
    void grow(std::size_t units) {
        const std::size_t capacity = std::max<std::size_t>({units, 2 * capacity_, 256});
        Bstr fresh;
        *fresh.put() = SysAllocStringLen(nullptr, static_cast<UINT>(capacity));
        if (!fresh.get()) throw std::bad_alloc();
        buffer_ = std::move(fresh);
        capacity_ = capacity;
    }
    Bstr buffer_;
    std::size_t capacity_ = 0;
    VARIANT arg_;  // points into buffer_; owns nothing
    Variant large_;
};

// Field discovery through the interfaces: Fields.Append for each name the first time it is met.
class AppendedColumns final : public RecordTarget {
  public:
    explicit AppendedColumns(recordset::Fields* fields) : fields_(fields) {}
    std::size_t add_column(std::string_view name) override {
        const Bstr column(automation::from_utf8(name));
        check(fields_->Append(column.get(), recordset::adVarChar, kColumnSize,
                              recordset::adFldIsNullable, no_value_.get()),
              u"Fields.Append");
        return count_++;
    }
    void add_row() override {}
    void set_value(std::size_t, std::u16string_view) override {}

  private:
    recordset::Fields* fields_;
    const Variant no_value_ = Variant::omitted();
    std::size_t count_ = 0;
};

// Record fill through the interfaces: AddNew per record, Field.Value per field
// node; the Field of each column is looked up by name (Fields.Item) when the
// fill first meets it and serves every record after (a Field reads and writes
// the current record at the time of each call).
class FilledRecords final : public RecordTarget {
  public:
    FilledRecords(recordset::_Recordset* rs, recordset::Fields* fields)
        : rs_(rs), fields_(fields) {}
    std::size_t add_column(std::string_view name) override {
        ComPtr<recordset::Field> field;
        Variant key = Variant::from(automation::from_utf8(name));
        check(fields_->get_Item(key.get(), field.put()), u"Fields.Item");
        columns_.push_back(std::move(field));
        return columns_.size() - 1;
    }
    void add_row() override {
        check(rs_->AddNew(omitted_.get(), omitted_.get()), u"Recordset.AddNew");
    }
    void set_value(std::size_t column, std::u16string_view text) override {
        check(columns_[column]->put_Value(argument_.hold(text)), u"Field.Value");
    }

  private:
    recordset::_Recordset* rs_;
    recordset::Fields* fields_;
    const Variant omitted_ = Variant::omitted();
    std::vector<ComPtr<recordset::Field>> columns_;
    TextArgument argument_;
};

// One pass of the conversion over the tree's events.
void pass(const xml::Document& reply, RecordTarget& target) {
    RecordBuilder builder(target);
    reply.replay(builder);
    if (builder.error()) std::rethrow_exception(builder.error());
}

}  // namespace

automation::ComPtr<recordset::_Recordset> to_recordset(const xml::Document& reply,
                                                       const RecordsetFactory& create) {
    // The records are the document element's children: a document without one
    // raises what using the missing node raises (object not set), as the
    // algorithm's first read of them does.
    (void)reply.document_element().child_nodes();
    if (!create) {
        ServiceRecords records;
        pass(reply, records);
        return records.take();
    }
    ComPtr<recordset::_Recordset> rs;
    check(create(rs.put()), u"create recordset");
    {
        ComPtr<recordset::Fields> fields;
        check(rs->get_Fields(fields.put()), u"Recordset.Fields");
        AppendedColumns discovery(fields.get());
        pass(reply, discovery);
        const Variant omitted = Variant::omitted();
        check(rs->Open(omitted.get(), omitted.get(), recordset::adOpenUnspecified,
                       recordset::adLockUnspecified, recordset::adCmdUnspecified),
              u"Recordset.Open");
        FilledRecords fill(rs.get(), fields.get());
        pass(reply, fill);
        check(rs->MoveFirst(), u"Recordset.MoveFirst");
    }  // Fields and every Field are released here: the caller holds the only reference
    return rs;
}

}  // namespace download
