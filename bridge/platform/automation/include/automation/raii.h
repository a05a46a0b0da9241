// Owners for the platform's resources: Bstr (a BSTR), Variant (a VARIANT) and
// ComPtr<T> (an interface reference). Each frees what it holds on every path;
// put() frees the old value before handing out its address for an out-parameter,
// and detach() makes a transfer of ownership visible at the call site.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "automation/oleauto.h"

namespace automation {

class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text)
        : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!b_) throw std::bad_alloc();
    }
    // Takes ownership of an allocated BSTR.
    static Bstr adopt(BSTR b) {
        Bstr r;
        r.b_ = b;
        return r;
    }
    Bstr(const Bstr& o) : Bstr(o.view()) {}
    Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Bstr& operator=(Bstr o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~Bstr() { SysFreeString(b_); }

    BSTR get() const { return b_; }
    BSTR* put() {
        reset();
        return &b_;
    }
    BSTR detach() { return std::exchange(b_, nullptr); }
    void reset() { SysFreeString(std::exchange(b_, nullptr)); }
    UINT size() const { return SysStringLen(b_); }
    std::u16string_view view() const {
        return b_ ? std::u16string_view(b_, size()) : std::u16string_view();
    }
    std::u16string str() const { return std::u16string(view()); }

  private:
    BSTR b_ = nullptr;
};

// The text of a BSTR that someone else owns (null is the empty text).
inline std::u16string_view bstr_view(BSTR b) {
    return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

// An argument left out, as automation passes one: VT_ERROR holding
// DISP_E_PARAMNOTFOUND. set_omitted writes the two fields only.
// REQUIRES: v owns nothing (VT_EMPTY, or a VARIANT about to be filled).
inline void set_omitted(VARIANT& v) noexcept {
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
}
inline bool is_omitted(const VARIANT& v) noexcept {
    return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

class Variant {
  public:
    Variant() noexcept { VariantInit(&v_); }
    Variant(const Variant& o) : Variant() { copy_from(o.v_); }
    Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
    Variant& operator=(const Variant& o) {
        if (this != &o) {
            Variant t(o);
            swap(t);
        }
        return *this;
    }
    Variant& operator=(Variant&& o) noexcept {
        Variant t(std::move(o));
        swap(t);
        return *this;
    }
    ~Variant() { VariantClear(&v_); }

    // A deep copy of a variant someone else owns.
    static Variant copy_of(const VARIANT& v) {
        Variant r;
        r.copy_from(v);
        return r;
    }
    // Takes ownership of the content of `v`, which is left VT_EMPTY.
    static Variant adopt(VARIANT& v) noexcept {
        Variant r;
        r.v_ = v;
        VariantInit(&v);
        return r;
    }
    static Variant null() {
        Variant r;
        r.v_.vt = VT_NULL;
        return r;
    }
    static Variant omitted() {
        Variant r;
        set_omitted(r.v_);
        return r;
    }
    static Variant from(std::u16string_view s) {
        Variant r;
        r.v_.bstrVal = Bstr(s).detach();
        r.v_.vt = VT_BSTR;
        return r;
    }
    static Variant from_i2(SHORT i) {
        Variant r;
        r.v_.vt = VT_I2;
        r.v_.iVal = i;
        return r;
    }
    static Variant from_i4(LONG i) {
        Variant r;
        r.v_.vt = VT_I4;
        r.v_.lVal = i;
        return r;
    }
    static Variant from_i8(LONGLONG i) {
        Variant r;
        r.v_.vt = VT_I8;
        r.v_.llVal = i;
        return r;
    }
    static Variant from_r8(DOUBLE d) {
        Variant r;
        r.v_.vt = VT_R8;
        r.v_.dblVal = d;
        return r;
    }
    static Variant from_bool(bool b) {
        Variant r;
        r.v_.vt = VT_BOOL;
        r.v_.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return r;
    }
    static Variant from_date(DATE d) {
        Variant r;
        r.v_.vt = VT_DATE;
        r.v_.date = d;
        return r;
    }
    static Variant from_cy(LONGLONG scaled_by_10000) {
        Variant r;
        r.v_.vt = VT_CY;
        r.v_.cyVal.int64 = scaled_by_10000;
        return r;
    }
    // Holds a new reference to `p` (AddRef'ed); null gives a VT_DISPATCH of null.
    static Variant from_dispatch(IDispatch* p);
    static Variant from_unknown(IUnknown* p);

    VARTYPE vt() const { return v_.vt; }
    const VARIANT& get() const { return v_; }
    VARIANT& get() { return v_; }
    VARIANT* operator&() = delete;  // use put() or get()
    // Clears the content and hands out the address for an out-parameter.
    VARIANT* put() noexcept {
        VariantClear(&v_);
        return &v_;
    }
    VARIANT detach() noexcept {
        VARIANT r = v_;
        VariantInit(&v_);
        return r;
    }
    void swap(Variant& o) noexcept { std::swap(v_, o.v_); }

  private:
    void copy_from(const VARIANT& v) {
        HRESULT hr = VariantCopy(&v_, &v);
        if (FAILED(hr)) throw std::bad_alloc();
    }
    VARIANT v_;
};

template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Holds a new reference (AddRef'ed).
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    // Takes over a reference the caller owned.
    static ComPtr adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* detach() { return std::exchange(p_, nullptr); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // QueryInterface for another interface; empty when not supported.
    template <class U>
    ComPtr<U> query(REFIID iid) const {
        ComPtr<U> r;
        if (p_) {
            if (FAILED(p_->QueryInterface(iid, r.put_void()))) r.reset();
        }
        return r;
    }

  private:
    T* p_ = nullptr;
};

inline Variant Variant::from_dispatch(IDispatch* p) {
    Variant r;
    r.v_.vt = VT_DISPATCH;
    r.v_.pdispVal = p;
    if (p) p->AddRef();
    return r;
}
inline Variant Variant::from_unknown(IUnknown* p) {
    Variant r;
    r.v_.vt = VT_UNKNOWN;
    r.v_.punkVal = p;
    if (p) p->AddRef();
    return r;
}

}  // namespace automation
