// The standard interface identifiers and the text form of a GUID.
#include <cstdio>

#include "automation/oleauto.h"

extern "C" {
// Defines the interface identifiers that QueryInterface calls compare against, and converts GUIDs
// to and from their braced text form. Parsing accepts hex digits in either letter case, while
// formatting writes upper case, so a round trip normalises the text.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

namespace {
int hex_value(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}
}  // namespace

HRESULT CLSIDFromString(LPCOLESTR s, CLSID* out) {
    if (!out) return E_POINTER;
    if (!s) return CO_E_CLASSSTRING;
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static constexpr char kShape[] = "{........-....-....-....-............}";
    std::uint8_t bytes[16];
    int nibble = 0;
    // Walks the text against the shape, where a dot stands for one hex digit and other characters
    // must match exactly. Checking for the terminator first stops a short string from being read
    // past its end.
    for (int i = 0; kShape[i]; ++i) {
        if (!s[i]) return CO_E_CLASSSTRING;
        if (kShape[i] == '.') {
            const int v = hex_value(s[i]);
            if (v < 0) return CO_E_CLASSSTRING;
            // An even digit fills the high half and clears the low one, so the uninitialised array
            // is safe to OR into: "7" then "9" gives 0x70, then 0x79.
            if (nibble % 2 == 0)
                bytes[nibble / 2] = static_cast<std::uint8_t>(v << 4);
            else
                bytes[nibble / 2] |= static_cast<std::uint8_t>(v);
            ++nibble;
        } else if (s[i] != static_cast<OLECHAR>(kShape[i])) {
            return CO_E_CLASSSTRING;
        }
    }
    // The shape has 38 characters, so s[38] must be the terminator; trailing text is refused.
    if (s[sizeof(kShape) - 1] != 0) return CO_E_CLASSSTRING;
    GUID g;
    // The digits are read most significant first, so shifts give the same value on any host byte
    // order: 79 2A EE 6C becomes 0x792AEE6C.
    g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
              (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    *out = g;
    return S_OK;
}

int StringFromGUID2(REFGUID g, LPOLESTR out, int cch) {
    // The text takes 38 characters plus the terminator, and the returned 39 counts both.
    if (!out || cch < 39) return 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    for (int i = 0; i < 39; ++i) out[i] = static_cast<OLECHAR>(buf[i]);
    return 39;
}
