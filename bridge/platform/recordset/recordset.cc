// The interface objects over the in-memory store: one recordset object that
// owns the store, and Fields and Field objects that each hold a reference to it
// (never the other way round, so there is no cycle). Every vtable function is a
// guard around a call of the store; IDispatch comes from the member tables below.
#include "recordset/recordset.h"

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "recordset/interfaces.h"
#include "recordset/loader.h"
#include "recordset/reader.h"
#include "store.h"

namespace recordset {

namespace {

// Answered only by this service's own recordset objects, so Loader::of can tell
// them from a host's or a wrapper. Not an interface of its own: QueryInterface
// gives the object's _Recordset.
const IID IID_OwnRecordset = {
    0x5E0D8A31, 0x7B44, 0x4F6C, {0x9A, 0x1D, 0x3C, 0x62, 0xB0, 0x8E, 0x47, 0xF5}};

using automation::Bstr;
using automation::ComPtr;
using automation::dispatch::Args;
using automation::dispatch::Dispatcher;
using automation::dispatch::Kind;
using automation::dispatch::Member;
using automation::dispatch::Param;

// These names reach automation::guard as each class's kSource, so an error tells whether the
// recordset, its Fields or a Field raised it.
constexpr std::u16string_view kRecordsetSource = u"Orlivex.Recordset";
constexpr std::u16string_view kFieldsSource = u"Orlivex.Fields";
constexpr std::u16string_view kFieldSource = u"Orlivex.Field";

// Checks an out-parameter and clears it; the caller writes it once all went well.
template <class T>
void clear_out(T* out) {
    // Thrown rather than returned, so clear_out must run inside a guard body; called directly in a
    // vtable slot, the exception would cross the interface boundary.
    if (!out) throw automation::Error(E_POINTER, u"A result pointer is null");
    *out = T{};
}

// IUnknown, IDispatch and ISupportErrorInfo for an object with one dual interface
// `Itf`. `Derived` names its IID (kIid), its member table (kTable) and its error
// source. Both bases share the one reference count below: the IUnknown slots of
// ISupportErrorInfo land on the same overriders as those of `Itf`.
template <class Derived, class Itf>
class DualObject : public Itf, public ISupportErrorInfo {
  public:
    // *ppv is null on every failing path but the first, and the reference is added only once an
    // interface has matched, so a refused request leaves the count as it was.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through Itf whichever base the question came in by. COM compares
        // objects by that pointer, so it must be the same each time, and a plain cast to IUnknown
        // would be ambiguous with two bases that both carry it.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == *Derived::kIid)
            *ppv = static_cast<Itf*>(this);
        else if (riid == IID_ISupportErrorInfo)
            *ppv = static_cast<ISupportErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Relaxed order is enough: whoever adds a reference already holds one, so the object cannot go
    // away meanwhile and no other data is published by the increment.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // fetch_sub returns the count before the decrement, so a count of 1 gives left == 0. The
        // acquire-release order makes what other threads did before their own Release visible to
        // the thread that deletes.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // The cast is needed: the destructor is protected and not virtual, so deleting through a
        // base would not run that of the derived class with its store or references.
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        return dispatcher().GetTypeInfoCount(pctinfo);
    }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return dispatcher().GetTypeInfo(index, lcid, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) override {
        return dispatcher().GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
        // The thunks receive this pointer as void* and cast it straight back to Itf*. It must
        // therefore be exactly an Itf* here, not a DualObject* or a pointer to the other base.
        return dispatcher().Invoke(static_cast<Itf*>(this), id, riid, lcid, flags, params, result,
                                   excep, arg_err);
    }

    // Every member of the object's own interface records error info for the
    // calling thread, by the vtable and through IDispatch alike.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == *Derived::kIid || riid == IID_IDispatch ? S_OK : S_FALSE;
    }

  protected:
    // Construction and destruction are left to the derived classes, so code holding only a
    // DualObject cannot delete it past the reference count.
    DualObject() = default;
    ~DualObject() = default;

    // Bodies return nothing and report failure by throwing; automation::guard makes the HRESULT
    // from that. With noexcept, an exception that still got out would end the process instead of
    // unwinding into a caller that may not be C++.
    template <class Body>
    static HRESULT guard(Body&& body) noexcept {
        return automation::guard(Derived::kSource, std::forward<Body>(body));
    }

  private:
    static Dispatcher dispatcher() { return Dispatcher(*Derived::kTable); }
    // Starts at 1, the creator's own reference. The result of `new` is therefore written to an
    // out-parameter or adopted as it is; an extra AddRef there would leak the object.
    std::atomic<ULONG> refs_{1};
};

// Declared ahead because the Field and Fields objects point to it while its get_Fields creates a
// FieldsObject. For the same reason their store() bodies stand after the full class.
class RecordsetObject;

// Stands for a column, not for a cell: it keeps only the column's index, and the store supplies
// the current row at each call. After MoveNext the same object thus reads and writes the new row.
// Its reference keeps the recordset alive even when the host has released everything else.
class FieldObject final : public DualObject<FieldObject, Field> {
  public:
    static constexpr const IID* kIid = &IID_Field;
    static constexpr const automation::dispatch::Interface* kTable = &kFieldInterface;
    static constexpr std::u16string_view kSource = kFieldSource;

    FieldObject(ComPtr<RecordsetObject> owner, std::size_t column)
        : owner_(std::move(owner)), column_(column) {}

    HRESULT get_Name(BSTR* name) override;
    HRESULT get_Type(LONG* type) override;
    HRESULT get_DefinedSize(LONG* size) override;
    HRESULT get_Attributes(LONG* attributes) override;
    HRESULT get_Value(VARIANT* value) override;
    HRESULT put_Value(VARIANT value) override;

  private:
    detail::Store& store() const;
    // Looked up at each call instead of being kept, so the object holds no pointer into the
    // store's column list that an appended column could leave dangling.
    const detail::Column& column() const { return store().column(column_); }

    ComPtr<RecordsetObject> owner_;
    std::size_t column_;
};

// get_Fields makes a new one per call, each with its own cache, so one column reached through two
// Fields objects gives two distinct Field objects. Both work on the same store and see each
// other's changes.
class FieldsObject final : public DualObject<FieldsObject, Fields> {
  public:
    static constexpr const IID* kIid = &IID_Fields;
    static constexpr const automation::dispatch::Interface* kTable = &kFieldsInterface;
    static constexpr std::u16string_view kSource = kFieldsSource;

    explicit FieldsObject(ComPtr<RecordsetObject> owner) : owner_(std::move(owner)) {}

    HRESULT get_Count(LONG* count) override;
    HRESULT get_Item(VARIANT index, Field** field) override;
    HRESULT Append(BSTR name, LONG type, LONG defined_size, LONG attributes,
                   VARIANT value) override;

  private:
    detail::Store& store() const;

    ComPtr<RecordsetObject> owner_;
    // The Field of each column handed out so far: Item gives the same object
    // again instead of a new one per call (an upload asks once per value).
    std::vector<ComPtr<FieldObject>> items_;
};

// RowText brings a further IUnknown that DualObject's overriders do not cover, since the two are
// sibling bases. QueryInterface, AddRef and Release are therefore overridden again here, and a
// pointer of either kind counts on the one refs_.
class RecordsetObject final : public DualObject<RecordsetObject, _Recordset>, public RowText {
  public:
    static constexpr const IID* kIid = &IID__Recordset;
    static constexpr const automation::dispatch::Interface* kTable = &kRecordsetInterface;
    static constexpr std::u16string_view kSource = kRecordsetSource;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The answer is a _Recordset pointer, as the request comes from Loader::of, which casts it
        // down to this class. A null ppv skips both private cases and gets E_POINTER from the
        // base.
        if (ppv && riid == IID_OwnRecordset) {
            *ppv = static_cast<_Recordset*>(this);
            AddRef();
            return S_OK;
        }
        if (ppv && riid == IID_RowText) {
            *ppv = static_cast<RowText*>(this);
            AddRef();
            return S_OK;
        }
        return DualObject::QueryInterface(riid, ppv);
    }
    // The IUnknown slots of RowText land on the same reference count.
    ULONG AddRef() override { return DualObject::AddRef(); }
    ULONG Release() override { return DualObject::Release(); }

    // Runs without a guard and records no error info: S_FALSE is an ordinary answer that sends the
    // caller to Fields.Item and Field.Value.
    HRESULT current_text(ULONG column, const char16_t** wide, const unsigned char** narrow,
                         ULONG* length) override {
        // The store fills these locals first, so the caller's three outputs are written together
        // on success and stay untouched on S_FALSE. A null output pointer also gives S_FALSE,
        // before the store is asked.
        const char16_t* w = nullptr;
        const unsigned char* n = nullptr;
        std::size_t units = 0;
        if (!wide || !narrow || !length || !store_.current_text(column, w, n, units))
            return S_FALSE;
        *wide = w;
        *narrow = n;
        *length = static_cast<ULONG>(units);  // a cell's text is below 2^31 units
        return S_OK;
    }

    // The one way to the data for Field and Fields objects and for Loader. Only the reference
    // count is atomic; the store has no lock here, so its users must keep to one thread at a time.
    detail::Store& store() { return store_; }

    HRESULT get_EOF(VARIANT_BOOL* eof) override {
        // VARIANT_TRUE is -1, not 1, so the bool is mapped explicitly. If the store throws, the
        // output keeps the cleared value 0, which is VARIANT_FALSE, and only the HRESULT tells the
        // difference.
        return guard([&] {
            clear_out(eof);
            *eof = store_.eof() ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }
    HRESULT get_BOF(VARIANT_BOOL* bof) override {
        return guard([&] {
            clear_out(bof);
            *bof = store_.bof() ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }
    HRESULT get_Fields(Fields** fields) override {
        // The new object's initial reference passes to the caller, and the ComPtr gives it a
        // reference of its own to this recordset. If the allocation throws, *fields stays null.
        return guard([&] {
            clear_out(fields);
            *fields = new FieldsObject(ComPtr<RecordsetObject>(this));
        });
    }
    HRESULT get_RecordCount(LONG* count) override {
        return guard([&] {
            clear_out(count);
            *count = static_cast<LONG>(store_.record_count());
        });
    }
    HRESULT get_State(LONG* state) override {
        return guard([&] {
            clear_out(state);
            *state = store_.is_open() ? adStateOpen : adStateClosed;
        });
    }
    HRESULT MoveFirst() override {
        return guard([&] { store_.move_first(); });
    }
    HRESULT MoveNext() override {
        return guard([&] { store_.move_next(); });
    }
    HRESULT MovePrevious() override {
        return guard([&] { store_.move_previous(); });
    }
    HRESULT MoveLast() override {
        return guard([&] { store_.move_last(); });
    }
    HRESULT AddNew(VARIANT field_list, VARIANT values) override {
        return guard([&] { store_.add_new(field_list, values); });
    }
    HRESULT Update(VARIANT fields, VARIANT values) override {
        return guard([&] { store_.update(fields, values); });
    }
    // The cursor type, lock type and options are unnamed because nothing reads them; only the
    // source and the connection reach the store, which decides whether they are acceptable.
    HRESULT Open(VARIANT source, VARIANT active_connection, LONG, LONG, LONG) override {
        return guard([&] { store_.open(source, active_connection); });
    }
    HRESULT Close() override {
        return guard([&] { store_.close(); });
    }

  private:
    detail::Store store_;
};

detail::Store& FieldObject::store() const { return owner_->store(); }
detail::Store& FieldsObject::store() const { return owner_->store(); }

HRESULT FieldObject::get_Name(BSTR* name) {
    // The name goes out as a newly made BSTR; detach gives up the wrapper's ownership, so the
    // caller must free it.
    return guard([&] {
        clear_out(name);
        *name = Bstr(column().name).detach();
    });
}
HRESULT FieldObject::get_Type(LONG* type) {
    return guard([&] {
        clear_out(type);
        *type = column().type;
    });
}
HRESULT FieldObject::get_DefinedSize(LONG* size) {
    return guard([&] {
        clear_out(size);
        *size = column().defined_size;
    });
}
HRESULT FieldObject::get_Attributes(LONG* attributes) {
    return guard([&] {
        clear_out(attributes);
        *attributes = column().attributes;
    });
}
HRESULT FieldObject::get_Value(VARIANT* value) {
    return guard([&] {
        // Overwrites the caller's VARIANT without freeing it, as usual for an output: what it held
        // before must not need releasing. detach below then hands the store's result over, and the
        // caller clears it.
        clear_out(value);
        *value = store().value(column_).detach();
    });
}
HRESULT FieldObject::put_Value(VARIANT value) {
    // Only the column is passed; the row written is the store's current one at this moment, not
    // the one that was current when the Field was obtained.
    return guard([&] { store().set_value(column_, value); });
}

HRESULT FieldsObject::get_Count(LONG* count) {
    return guard([&] {
        clear_out(count);
        *count = static_cast<LONG>(store().column_count());
    });
}
HRESULT FieldsObject::get_Item(VARIANT index, Field** field) {
    return guard([&] {
        clear_out(field);
        // The result is used as a subscript without a further check, so find must throw when
        // nothing matches and otherwise return a position below column_count().
        const std::size_t column = store().find(index);
        // The cache grows only when a newer column is asked for. With 3 columns it has 3 slots
        // after the first Item; once two are appended, index 4 is not below 3 and it grows to 5.
        // New columns go at the end, so the Fields already cached keep their right index.
        if (column >= items_.size()) items_.resize(store().column_count());
        if (!items_[column])
            items_[column] = ComPtr<FieldObject>::adopt(new FieldObject(owner_, column));
        // The cache holds the first reference, adopted from `new`; this one is the caller's.
        // Without it, the caller's Release would destroy an object that the cache still points to.
        items_[column]->AddRef();
        *field = items_[column].get();
    });
}
HRESULT FieldsObject::Append(BSTR name, LONG type, LONG defined_size, LONG attributes,
                             VARIANT value) {
    // Store::append is the host's way in; Loader::append_column uses add_column instead, which
    // also takes a column while the recordset is open.
    return guard([&] {
        store().append(automation::bstr_view(name), type, defined_size, attributes, value);
    });
}

// ---- Thunks: from Invoke's arguments to the vtable slots ----

LONG long_or(const VARIANT& arg, LONG fallback) { return arg.vt == VT_I4 ? arg.lVal : fallback; }

// One instance serves each LONG property. The call goes through the vtable slot, so Invoke gets
// the same guard and error info as a direct call. Like the other thunks with a result, it writes
// without checking or clearing: result must be non-null and hold nothing that needs freeing.
template <class Itf, HRESULT (Itf::*Get)(LONG*)>
HRESULT get_long(void* self, const Args&, VARIANT* result) {
    LONG v = 0;
    const HRESULT hr = (static_cast<Itf*>(self)->*Get)(&v);
    // On failure result is left as it came, so no half-made value goes back with the error.
    if (SUCCEEDED(hr)) {
        result->vt = VT_I4;
        result->lVal = v;
    }
    return hr;
}

// Kept apart from get_long because a VARIANT_BOOL is 16 bits wide and must travel as VT_BOOL in
// boolVal for callers to see a truth value.
template <class Itf, HRESULT (Itf::*Get)(VARIANT_BOOL*)>
HRESULT get_bool(void* self, const Args&, VARIANT* result) {
    VARIANT_BOOL v = VARIANT_FALSE;
    const HRESULT hr = (static_cast<Itf*>(self)->*Get)(&v);
    if (SUCCEEDED(hr)) {
        result->vt = VT_BOOL;
        result->boolVal = v;
    }
    return hr;
}

template <class Itf, HRESULT (Itf::*Call)()>
HRESULT call0(void* self, const Args&, VARIANT*) {
    return (static_cast<Itf*>(self)->*Call)();
}

HRESULT field_name(void* self, const Args&, VARIANT* result) {
    BSTR name = nullptr;
    const HRESULT hr = static_cast<Field*>(self)->get_Name(&name);
    // The string is moved, not copied: from here result owns it, and whoever clears the VARIANT
    // frees it.
    if (SUCCEEDED(hr)) {
        result->vt = VT_BSTR;
        result->bstrVal = name;
    }
    return hr;
}
HRESULT field_get_value(void* self, const Args&, VARIANT* result) {
    // get_Value clears result and sets its type itself, so the type follows the cell and is
    // VT_EMPTY when the call fails.
    return static_cast<Field*>(self)->get_Value(result);
}
HRESULT field_put_value(void* self, const Args& args, VARIANT*) {
    return static_cast<Field*>(self)->put_Value(args[0]);
}

HRESULT fields_item(void* self, const Args& args, VARIANT* result) {
    Field* field = nullptr;
    const HRESULT hr = static_cast<Fields*>(self)->get_Item(args[0], &field);
    // The reference that get_Item added moves into result, so there is neither an AddRef nor a
    // Release here.
    if (SUCCEEDED(hr)) {
        result->vt = VT_DISPATCH;
        result->pdispVal = field;
    }
    return hr;
}
// An omitted DefinedSize or Attrib does not arrive as VT_I4, so long_or puts in 0 or
// adFldUnspecified. FieldValue goes on as the raw VARIANT, which lets the store itself tell an
// omitted value from a given one.
HRESULT fields_append(void* self, const Args& args, VARIANT*) {
    return static_cast<Fields*>(self)->Append(args.bstr(0), args.i4(1), long_or(args[2], 0),
                                              long_or(args[3], adFldUnspecified), args[4]);
}

HRESULT recordset_fields(void* self, const Args&, VARIANT* result) {
    Fields* fields = nullptr;
    const HRESULT hr = static_cast<_Recordset*>(self)->get_Fields(&fields);
    if (SUCCEEDED(hr)) {
        result->vt = VT_DISPATCH;
        result->pdispVal = fields;
    }
    return hr;
}
// Both arguments are optional and passed on untouched; what an omitted one means is settled in the
// store, for vtable callers and Invoke alike.
HRESULT recordset_add_new(void* self, const Args& args, VARIANT*) {
    return static_cast<_Recordset*>(self)->AddNew(args[0], args[1]);
}
HRESULT recordset_update(void* self, const Args& args, VARIANT*) {
    return static_cast<_Recordset*>(self)->Update(args[0], args[1]);
}
HRESULT recordset_open(void* self, const Args& args, VARIANT*) {
    return static_cast<_Recordset*>(self)->Open(
        args[0], args[1], long_or(args[2], adOpenUnspecified), long_or(args[3], adLockUnspecified),
        long_or(args[4], adCmdUnspecified));
}

// ---- Member tables ----

constexpr Param kValueParam[] = {{.name = u"Value", .type = VT_VARIANT}};
constexpr Param kIndexParam[] = {{.name = u"Index", .type = VT_VARIANT}};
// The order is a contract with fields_append, which reads by position: Name is argument 0, Type 1,
// DefinedSize 2, Attrib 3 and FieldValue 4. Moving an entry means changing the thunk too.
constexpr Param kAppendParams[] = {
    {.name = u"Name", .type = VT_BSTR},
    {.name = u"Type", .type = VT_I4},
    {.name = u"DefinedSize", .type = VT_I4, .optional = true},
    {.name = u"Attrib", .type = VT_I4, .optional = true},
    {.name = u"FieldValue", .type = VT_VARIANT, .optional = true},
};
constexpr Param kAddNewParams[] = {
    {.name = u"FieldList", .type = VT_VARIANT, .optional = true},
    {.name = u"Values", .type = VT_VARIANT, .optional = true},
};
constexpr Param kUpdateParams[] = {
    {.name = u"Fields", .type = VT_VARIANT, .optional = true},
    {.name = u"Values", .type = VT_VARIANT, .optional = true},
};
// recordset_open reads these by position. The last three are VT_I4, and when omitted become the
// matching unspecified constants.
constexpr Param kOpenParams[] = {
    {.name = u"Source", .type = VT_VARIANT, .optional = true},
    {.name = u"ActiveConnection", .type = VT_VARIANT, .optional = true},
    {.name = u"CursorType", .type = VT_I4, .optional = true},
    {.name = u"LockType", .type = VT_I4, .optional = true},
    {.name = u"Options", .type = VT_I4, .optional = true},
};

// Value has two entries under one DISPID, and the kind of access selects between them. VT_EMPTY as
// the result type marks a member that returns nothing.
const Member kFieldMembers[] = {
    {u"Name", 1, Kind::property_get, {}, VT_BSTR, field_name},
    {u"Type", 2, Kind::property_get, {}, VT_I4, get_long<Field, &Field::get_Type>},
    {u"DefinedSize", 3, Kind::property_get, {}, VT_I4, get_long<Field, &Field::get_DefinedSize>},
    {u"Attributes", 4, Kind::property_get, {}, VT_I4, get_long<Field, &Field::get_Attributes>},
    {u"Value", DISPID_VALUE, Kind::property_get, {}, VT_VARIANT, field_get_value},
    {u"Value", DISPID_VALUE, Kind::property_put, kValueParam, VT_EMPTY, field_put_value},
};

// Item is the default member (DISPID_VALUE), as Fields is on the recordset and Value on a field. A
// script can therefore shorten rs.Fields.Item("a").Value to rs("a"). The IID and name at the end
// of the entry say which interface the returned object has.
const Member kFieldsMembers[] = {
    {u"Count", 1, Kind::property_get, {}, VT_I4, get_long<Fields, &Fields::get_Count>},
    {u"Item", DISPID_VALUE, Kind::property_get, kIndexParam, VT_DISPATCH, fields_item, &IID_Field,
     u"Field"},
    {u"Append", 2, Kind::method, kAppendParams, VT_EMPTY, fields_append},
};

// The numbers are what late-bound callers use, so they must stay fixed when entries move; the
// order of the entries is that of the vtable and does not follow them.
const Member kRecordsetMembers[] = {
    {u"EOF", 1, Kind::property_get, {}, VT_BOOL, get_bool<_Recordset, &_Recordset::get_EOF>},
    {u"BOF", 2, Kind::property_get, {}, VT_BOOL, get_bool<_Recordset, &_Recordset::get_BOF>},
    {u"Fields",
     DISPID_VALUE,
     Kind::property_get,
     {},
     VT_DISPATCH,
     recordset_fields,
     &IID_Fields,
     u"Fields"},
    {u"RecordCount",
     3,
     Kind::property_get,
     {},
     VT_I4,
     get_long<_Recordset, &_Recordset::get_RecordCount>},
    {u"State", 4, Kind::property_get, {}, VT_I4, get_long<_Recordset, &_Recordset::get_State>},
    {u"MoveFirst", 5, Kind::method, {}, VT_EMPTY, call0<_Recordset, &_Recordset::MoveFirst>},
    {u"MoveNext", 6, Kind::method, {}, VT_EMPTY, call0<_Recordset, &_Recordset::MoveNext>},
    {u"MovePrevious", 7, Kind::method, {}, VT_EMPTY, call0<_Recordset, &_Recordset::MovePrevious>},
    {u"MoveLast", 8, Kind::method, {}, VT_EMPTY, call0<_Recordset, &_Recordset::MoveLast>},
    {u"AddNew", 9, Kind::method, kAddNewParams, VT_EMPTY, recordset_add_new},
    {u"Update", 10, Kind::method, kUpdateParams, VT_EMPTY, recordset_update},
    {u"Open", 11, Kind::method, kOpenParams, VT_EMPTY, recordset_open},
    {u"Close", 12, Kind::method, {}, VT_EMPTY, call0<_Recordset, &_Recordset::Close>},
};

}  // namespace

// Defined outside the unnamed namespace, since interfaces.h declares the three tables for other
// sources. The classes above need only their addresses, which is why the definitions can come this
// late.
const automation::dispatch::Interface kFieldInterface{u"Field", &IID_Field, kFieldMembers};
const automation::dispatch::Interface kFieldsInterface{u"Fields", &IID_Fields, kFieldsMembers};
const automation::dispatch::Interface kRecordsetInterface{u"_Recordset", &IID__Recordset,
                                                          kRecordsetMembers};

Loader Loader::of(_Recordset* rs) {
    if (!rs) return Loader(nullptr);
    ComPtr<_Recordset> own;
    // A foreign recordset normally refuses the identifier; the second test also covers one that
    // reports success but gives no pointer. The reference taken here ends with this function, so
    // the Loader itself keeps nothing alive.
    if (FAILED(rs->QueryInterface(IID_OwnRecordset, own.put_void())) || !own)
        return Loader(nullptr);
    // The object answered the private identifier, so it is a RecordsetObject; the
    // caller's reference keeps it alive.
    return Loader(&static_cast<RecordsetObject*>(own.get())->store());
}

std::size_t Loader::column(std::u16string_view name) const {
    // The store reports a missing name as its column count, which is turned into npos at once:
    // with 3 columns a miss is 3, and that would become a valid index as soon as another column is
    // appended. Like the methods below, this needs a non-empty Loader, as store_ is not checked.
    const std::size_t c = store_->column_named(name);
    return c == store_->column_count() ? npos : c;
}
std::size_t Loader::append_column(std::u16string_view name, LONG type, LONG defined_size,
                                  LONG attributes) {
    VARIANT none{};
    // The standard COM form of an omitted optional argument, so the store sees the same as when
    // Append is called through Invoke without FieldValue.
    none.vt = VT_ERROR;
    none.scode = DISP_E_PARAMNOTFOUND;  // no field value given
    store_->add_column(name, type, defined_size, attributes, none);
    // The new column is the last one: with 3 before, the count is now 4 and the index 3. If
    // add_column throws, this is not reached.
    return store_->column_count() - 1;
}
void Loader::reserve(std::size_t rows, std::size_t values) { store_->reserve(rows, values); }
void Loader::add_row() {
    const VARIANT none{};  // VT_EMPTY: unspecified
    // The same store call as in RecordsetObject::AddNew but without the guard, so an error reaches
    // the C++ caller as an exception and records no error info.
    store_->add_new(none, none);
}
void Loader::set_text(std::size_t column, std::u16string_view text) {
    store_->set_text(column, text);
}

// A new identifier since a text may come as Latin-1 bytes instead of UTF-16.
const IID IID_RowText = {
    0x2C7F4E19, 0x83A6, 0x4D0B, {0xB5, 0x3E, 0x71, 0x0A, 0xC9, 0x24, 0x6D, 0x59}};

Reader Reader::of(_Recordset* rs) {
    if (!rs) return Reader(nullptr);
    ComPtr<RowText> row;
    // After a refusal row must be null, because that is what makes the Reader test false. Unlike a
    // Loader, a Reader owns the reference it got here and calls only through the interface,
    // without a cast to this library's class.
    if (FAILED(rs->QueryInterface(IID_RowText, row.put_void()))) row.reset();
    return Reader(std::move(row));
}

HRESULT create_recordset(_Recordset** out) {
    // No object exists yet, so automation::guard is called directly with the recordset's source
    // name. The null check sits inside it and a null out becomes E_POINTER; if the allocation
    // fails, *out has already been set to null.
    return automation::guard(kRecordsetSource, [&] {
        clear_out(out);
        *out = new RecordsetObject();
    });
}

}  // namespace recordset
