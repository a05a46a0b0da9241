// The reply-to-recordset conversion as one consumer of a document's events
// (xml::ContentHandler), whoever produces them: the streamed parse of a reply
// as it arrives, or the replay of a parsed tree (xml::Document::replay).
//
// RecordBuilder reads the records out of the events: one record per child
// node of the document element, one column per distinct field node name in
// first-met order (names compared exactly; a node that is not an element is
// named by its kind: "#text", "#cdata-section", "#comment", a processing
// instruction's target), each value the field node's text by the document's
// `text` rule (descendant text and CDATA in order, one space where dropped
// white space stood between two pieces, leading white space trimmed up to the
// first text, trailing white space trimmed), the last field of a name in a
// record winning. It hands them to a RecordTarget: the recordset service's own
// recordset through its bulk loader (ServiceRecords), or any recordset through
// its interfaces (to_recordset in convert.cc).
//
// The events of a text that turns out not to be a document stop where the
// parser stopped: the builder's records only count once the parse said true.
// A target's first failure ends the conversion (error() then holds it; the
// events that follow are ignored): only the whole reply says whether the
// conversion counts.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/raii.h"
#include "recordset/loader.h"
#include "recordset/recordset.h"
#include "xml/stream.h"

namespace download {

// Every column of a reply's recordset: adVarChar of this defined size, nullable.
inline constexpr LONG kColumnSize = 300;

// Where the records go.
class RecordTarget {
  public:
    // A field node's name met for the first time: the column's index, counting from 0.
    virtual std::size_t add_column(std::string_view name) = 0;
    // A record begins.
    virtual void add_row() = 0;
    // The value of a field of the current record.
    virtual void set_value(std::size_t column, std::u16string_view text) = 0;

  protected:
    ~RecordTarget() = default;
};

class RecordBuilder final : public xml::ContentHandler {
  public:
    // `counted`: the element name whose occurrences (at any depth) counted() tells; may be empty.
    RecordBuilder(RecordTarget& target, std::u16string_view counted = {});

    std::size_t counted() const { return counted_seen_; }
    // The first failure of the target, or null.
    std::exception_ptr error() const { return error_; }

    void declaration(const xml::Declaration&) override {}
    void start_element(std::string_view name, std::span<const Attribute>,
                       bool space_before) override;
    void end_element(bool space_at_end) override;
    void text(std::string_view data, bool space_before) override;
    void cdata(std::string_view data, bool space_before) override;
    void comment(std::string_view data, bool space_before) override;
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space_before) override;

  private:
    template <class F>
    void guard(F&& f);
    void other(std::string_view name, std::string_view data, bool space_before);
    void piece(std::string_view name, std::string_view data, bool space_before, bool is_text);
    void begin_value(std::string_view name);
    void end_value();
    std::size_t column_of(std::string_view name);

    RecordTarget& target_;
    const std::string counted_name_;
    std::size_t counted_seen_ = 0;
    std::exception_ptr error_;
    std::size_t depth_ = 0;     // elements open
    std::size_t position_ = 0;  // of the next field node in its record
    // Records repeat one shape: the name at each position of the record before.
    struct Hint {
        std::string name;
        std::size_t column = 0;
    };
    std::vector<Hint> hints_;
    std::unordered_map<std::string, std::size_t> columns_;
    // The value of the field element being read, by the `text` rule.
    std::size_t column_ = 0;
    std::u16string value_;
    bool trimming_ = true;  // nothing but leading white space met so far
    bool content_ = false;  // a piece of text or CDATA has been met
    bool space_ = false;    // dropped white space since the last piece
};

// The recordset service's own recordset, opened before its first column or
// record (or by take(), for a reply without either) and filled through its bulk
// loader, columns appended as they are met. Each call raises what the service raises.
class ServiceRecords final : public RecordTarget {
  public:
    std::size_t add_column(std::string_view name) override;
    void add_row() override;
    void set_value(std::size_t column, std::u16string_view text) override;

    // The body's announced length (-1: not announced) and the bytes of it parsed
    // so far: once a sample of records has come, the rest is reserved at their
    // rate, so the rows and values grow once instead of doubling (which held the
    // old and the new room at once).
    void expect(long long length) { expected_ = length; }
    void parsed_bytes(std::size_t n);

    // The recordset, moved to its first record.
    automation::ComPtr<recordset::_Recordset> take();

  private:
    void open();
    static constexpr std::size_t kSample = 1000;  // records before the reservation
    automation::ComPtr<recordset::_Recordset> rs_;
    recordset::Loader loader_ = recordset::Loader::of(nullptr);
    long long expected_ = -1;
    std::size_t rows_ = 0;
    std::size_t values_ = 0;
    bool reserved_ = false;
};

}  // namespace download
