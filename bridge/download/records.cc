// RecordBuilder and ServiceRecords (records.h).
#include "records.h"

#include <new>

#include "automation/error.h"
#include "automation/text.h"

namespace download {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_leading(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_xml_space(s[i])) ++i;
    return s.substr(i);
}

// Appends UTF-8 that a parser has validated as UTF-16.
void append_utf16(std::u16string& out, std::string_view utf8) {
    const std::size_t start = out.size();
    // Never more UTF-16 units than UTF-8 bytes; the room past the text stays
    // from value to value, so it is written (zeroed) once, not per value.
    if (out.capacity() < start + utf8.size()) out.reserve(2 * (start + utf8.size()));
    out.resize(start + utf8.size());
    char16_t* end = automation::utf8_to_utf16_trusted(utf8.data(), utf8.size(), out.data() + start);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

RecordBuilder::RecordBuilder(RecordTarget& target, std::u16string_view counted)
    : target_(target), counted_name_(automation::to_utf8(counted)) {}

// Runs one step of the conversion; its first failure ends the conversion.
template <class F>
void RecordBuilder::guard(F&& f) {
    if (error_) return;
    try {
        f();
    } catch (...) {
        error_ = std::current_exception();
    }
}

void RecordBuilder::start_element(std::string_view name, std::span<const Attribute>,
                                  bool space_before) {
    if (!counted_name_.empty() && name == counted_name_) ++counted_seen_;
    ++depth_;
    if (depth_ == 1) return;  // the document element
    guard([&] {
        if (depth_ == 2) {
            target_.add_row();
            position_ = 0;
        } else if (depth_ == 3) {
            begin_value(name);
        } else if (space_before) {
            space_ = true;
        }
    });
}

void RecordBuilder::end_element(bool space_at_end) {
    const std::size_t depth = depth_--;
    if (depth == 3) {
        guard([&] { end_value(); });
    } else if (depth > 3 && space_at_end) {
        space_ = true;
    }
}

void RecordBuilder::text(std::string_view data, bool space_before) {
    piece("#text", data, space_before, /*is_text=*/true);
}
void RecordBuilder::cdata(std::string_view data, bool space_before) {
    piece("#cdata-section", data, space_before, /*is_text=*/false);
}
void RecordBuilder::comment(std::string_view data, bool space_before) {
    other("#comment", data, space_before);
}
void RecordBuilder::processing_instruction(std::string_view target, std::string_view data,
                                           bool space_before) {
    other(target, data, space_before);
}

// A node that is not an element, at any depth: a record of its own among the
// records, a field of its own in a record, or (deeper) only a place in a value.
void RecordBuilder::other(std::string_view name, std::string_view data, bool space_before) {
    guard([&] {
        if (depth_ == 1) {
            target_.add_row();  // a record without fields
        } else if (depth_ == 2) {
            value_.clear();
            append_utf16(value_, data);
            target_.set_value(column_of(name), value_);
            ++position_;
        } else if (depth_ > 2 && space_before) {
            space_ = true;
        }
    });
}

// Text or CDATA: a field of its own in a record, or part of a field's text.
void RecordBuilder::piece(std::string_view name, std::string_view data, bool space_before,
                          bool is_text) {
    if (depth_ <= 2) return other(name, data, space_before);
    guard([&] {
        if (space_before) space_ = true;
        if (trimming_ && is_text) {
            data = trim_leading(data);
            if (data.empty()) return;
        }
        trimming_ = false;
        if (space_ && content_) value_.push_back(u' ');
        space_ = false;
        content_ = true;
        append_utf16(value_, data);
    });
}

void RecordBuilder::begin_value(std::string_view name) {
    column_ = column_of(name);
    ++position_;
    value_.clear();
    trimming_ = true;
    content_ = false;
    space_ = false;
}

void RecordBuilder::end_value() {
    std::u16string_view v = value_;
    while (!v.empty() && v.back() < 0x80 && is_xml_space(static_cast<char>(v.back())))
        v.remove_suffix(1);
    target_.set_value(column_, v);
}

// The column of a field node's name: a new one the first time the name is
// met. The name at the same position in the record before is tried first.
std::size_t RecordBuilder::column_of(std::string_view name) {
    if (position_ < hints_.size() && hints_[position_].name == name)
        return hints_[position_].column;
    auto it = columns_.find(std::string(name));
    if (it == columns_.end()) {
        const std::size_t c = target_.add_column(name);
        it = columns_.emplace(std::string(name), c).first;
    }
    if (position_ >= hints_.size()) hints_.resize(position_ + 1);
    hints_[position_] = {std::string(name), it->second};
    return it->second;
}

// ---- ServiceRecords ---------------------------------------------------------------

void ServiceRecords::open() {
    if (rs_) return;
    automation::check(recordset::create_recordset(rs_.put()), u"create recordset");
    VARIANT omitted{};
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    automation::check(rs_->Open(omitted, omitted, recordset::adOpenUnspecified,
                                recordset::adLockUnspecified, recordset::adCmdUnspecified),
                      u"Recordset.Open");
    loader_ = recordset::Loader::of(rs_.get());
}

std::size_t ServiceRecords::add_column(std::string_view name) {
    open();
    return loader_.append_column(automation::from_utf8(name), recordset::adVarChar, kColumnSize,
                                 recordset::adFldIsNullable);
}

void ServiceRecords::add_row() {
    open();
    loader_.add_row();
    ++rows_;
}

void ServiceRecords::set_value(std::size_t column, std::u16string_view text) {
    loader_.set_text(column, text);
    ++values_;
}

void ServiceRecords::parsed_bytes(std::size_t fed) {
    if (!rs_ || reserved_ || expected_ <= 0 || rows_ < kSample || fed == 0) return;
    reserved_ = true;
    const double rest = static_cast<double>(expected_) / static_cast<double>(fed) - 1.0;
    if (rest <= 0) return;
    // Over the rate: records are alike, but `fed` may count up to a piece that
    // the parser has not turned into records yet, and room short by one means a
    // doubling (the old and the new room held at once). Room reserved and never
    // used is never touched, so it costs address space, not memory.
    const double margin = 1.10;
    try {
        loader_.reserve(
            static_cast<std::size_t>(static_cast<double>(rows_) * rest * margin) + 16,
            static_cast<std::size_t>(static_cast<double>(values_) * rest * margin) + 16);
    } catch (const std::bad_alloc&) {
        // Only room asked for ahead: the records still grow as they come.
    }
}

automation::ComPtr<recordset::_Recordset> ServiceRecords::take() {
    open();
    automation::check(rs_->MoveFirst(), u"Recordset.MoveFirst");
    return std::move(rs_);
}

}  // namespace download
