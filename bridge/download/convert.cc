// The reply-to-recordset conversion: one record per child node of the document
// element, one nullable adVarChar(300) column per distinct field node name.
//
// The algorithm is two passes over the same nodes. Field discovery appends a
// column the first time a name is met (the name set decides); record fill adds
// one record per record node and sets, for each field node, the column of its
// name to its text. Neither pass keeps anything from the other but the columns.
//
// Speed: a reply of many records repeats the same names in the same places, so
// both passes remember, per field position, the name seen there in the previous
// record. A name equal to that one is known to be in the name set already (the
// discovery pass skips the question) and resolves to the same column (the fill
// pass reuses the Field it looked up). The Field of a column reads and writes
// the recordset's current record at the time of each call, so one Field per
// column serves every record. Names and texts are read as views into the reply
// and each text reaches Field.Value through one reused buffer, so the fill
// makes no copy of its own per value beyond the one the recordset keeps.
//
// Bulk fill: when the recordset is the recordset service's own (the default
// factory), the record fill goes through its Loader, which gives the same rows
// and values as AddNew and Field.Value puts without a call through the
// interfaces per value (no BSTR argument, no guard, no variant). A recordset of
// any other factory (a test's wrapper) is filled through its interfaces, call
// for call as before.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/error.h"
#include "automation/oleauto.h"
#include "dictionary/dictionary.h"
#include "download/download.h"
#include "recordset/loader.h"

namespace download {

namespace {

using automation::Bstr;
using automation::check;
using automation::ComPtr;
using automation::Variant;

constexpr LONG kColumnSize = 300;

// An argument left out: VT_ERROR holding DISP_E_PARAMNOTFOUND.
Variant unspecified() {
    Variant v;
    v.get().vt = VT_ERROR;
    v.get().scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// The name met at each field position of the previous record node (views of
// the reply's own names, which live as long as the reply).
class PositionHints {
  public:
    // True when `name` is the name last recorded at `position`.
    bool same(std::size_t position, std::u16string_view name) const {
        return position < names_.size() && names_[position] == name;
    }
    void remember(std::size_t position, std::u16string_view name) {
        if (position >= names_.size()) names_.resize(position + 1);
        names_[position] = name;
    }

  private:
    std::vector<std::u16string_view> names_;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view s) const noexcept {
        return std::hash<std::u16string_view>{}(s);
    }
};

// The Field of each column, looked up by name (Fields.Item) the first time the
// record fill needs it, and reused from then on.
class ColumnCache {
  public:
    explicit ColumnCache(recordset::Fields* fields) : fields_(fields) {}

    recordset::Field* find(std::size_t position, std::u16string_view name) {
        if (position < hints_.size() && hints_[position].field && hints_[position].name == name)
            return hints_[position].field;
        auto it = by_name_.find(name);
        if (it == by_name_.end()) {
            ComPtr<recordset::Field> field;
            Variant key = Variant::from(name);
            check(fields_->get_Item(key.get(), field.put()), u"Fields.Item");
            it = by_name_.emplace(std::u16string(name), std::move(field)).first;
        }
        if (position >= hints_.size()) hints_.resize(position + 1);
        hints_[position] = {it->first, it->second.get()};
        return it->second.get();
    }

  private:
    struct Hint {
        std::u16string_view name;  // a key of by_name_ (stable while the map lives)
        recordset::Field* field = nullptr;
    };
    recordset::Fields* fields_;
    std::unordered_map<std::u16string, ComPtr<recordset::Field>, NameHash, std::equal_to<>>
        by_name_;
    std::vector<Hint> hints_;
};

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

// Returns the number of field nodes met, for the bulk fill's reservation.
std::size_t discover_fields(const xml::Node& root, recordset::Fields* fields,
                            dictionary::Dictionary& names) {
    std::size_t values_met = 0;
    const Variant no_value = unspecified();
    PositionHints hints;
    const xml::NodeList records = root.child_nodes();
    const std::int32_t record_count = records.length();
    for (std::int32_t i = 0; i < record_count; ++i) {
        const xml::NodeList values = records.item(i).child_nodes();
        const std::int32_t value_count = values.length();
        values_met += static_cast<std::size_t>(value_count);
        for (std::int32_t j = 0; j < value_count; ++j) {
            const std::u16string_view name = values.item(j).node_name_view();
            const auto position = static_cast<std::size_t>(j);
            if (hints.same(position, name)) continue;  // in the name set already
            hints.remember(position, name);
            if (names.exists(name)) continue;
            names.add(name, name);
            const Bstr column(name);
            check(fields->Append(column.get(), recordset::adVarChar, kColumnSize,
                                 recordset::adFldIsNullable, no_value.get()),
                  u"Fields.Append");
        }
    }
    return values_met;
}

void fill_records(const xml::Node& root, recordset::_Recordset* rs, recordset::Fields* fields) {
    const Variant omitted = unspecified();
    ColumnCache columns(fields);
    TextArgument argument;
    std::u16string scratch;  // the text of a field node that is not one piece
    const xml::NodeList records = root.child_nodes();
    const std::int32_t record_count = records.length();
    for (std::int32_t i = 0; i < record_count; ++i) {
        check(rs->AddNew(omitted.get(), omitted.get()), u"Recordset.AddNew");
        const xml::NodeList values = records.item(i).child_nodes();
        const std::int32_t value_count = values.length();
        for (std::int32_t j = 0; j < value_count; ++j) {
            const xml::Node value = values.item(j);
            recordset::Field* field =
                columns.find(static_cast<std::size_t>(j), value.node_name_view());
            check(field->put_Value(argument.hold(value.text_view(scratch))), u"Field.Value");
        }
    }
}

// The record fill through the recordset's Loader: the same rows and values as
// fill_records, with the column of each name looked up in the store itself.
void fill_records_in_bulk(const xml::Node& root, recordset::Loader& loader, std::size_t values) {
    struct Hint {
        std::u16string_view name;  // a view of the reply's own name
        std::size_t column = 0;
    };
    std::vector<Hint> hints;
    std::u16string scratch;
    const xml::NodeList records = root.child_nodes();
    const std::int32_t record_count = records.length();
    loader.reserve(static_cast<std::size_t>(std::max(record_count, 0)), values);
    for (std::int32_t i = 0; i < record_count; ++i) {
        loader.add_row();
        const xml::NodeList fields = records.item(i).child_nodes();
        const std::int32_t value_count = fields.length();
        for (std::int32_t j = 0; j < value_count; ++j) {
            const xml::Node value = fields.item(j);
            const std::u16string_view name = value.node_name_view();
            const auto position = static_cast<std::size_t>(j);
            if (position >= hints.size()) hints.resize(position + 1);
            Hint& hint = hints[position];
            if (hint.name.data() == nullptr || hint.name != name) {
                const std::size_t column = loader.column(name);
                if (column == recordset::Loader::npos)
                    throw automation::errors::item_not_found(name);
                hint = {name, column};
            }
            loader.set_text(hint.column, value.text_view(scratch));
        }
    }
}

}  // namespace

automation::ComPtr<recordset::_Recordset> to_recordset(const xml::Document& reply,
                                                       const RecordsetFactory& create) {
    ComPtr<recordset::_Recordset> rs;
    check(create(rs.put()), u"create recordset");
    {
        dictionary::Dictionary names;
        ComPtr<recordset::Fields> fields;
        check(rs->get_Fields(fields.put()), u"Recordset.Fields");
        const xml::Node root = reply.document_element();

        const std::size_t values = discover_fields(root, fields.get(), names);

        const Variant omitted = unspecified();
        check(rs->Open(omitted.get(), omitted.get(), recordset::adOpenUnspecified,
                       recordset::adLockUnspecified, recordset::adCmdUnspecified),
              u"Recordset.Open");

        if (recordset::Loader loader = recordset::Loader::of(rs.get()))
            fill_records_in_bulk(root, loader, values);
        else
            fill_records(root, rs.get(), fields.get());

        check(rs->MoveFirst(), u"Recordset.MoveFirst");
    }  // the name set, Fields and every Field are released here: the caller holds the only
       // reference
    return rs;
}

}  // namespace download
