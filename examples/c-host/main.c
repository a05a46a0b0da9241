/* A host of the Orlivex library in plain C (C99): it creates Orlivex.Bridge
 * and a recordset (ADODB.Recordset) by their programmatic identifiers, logs
 * in, pushes three stock items, pulls the new orders and prints them.
 *
 *   c_host URL MERCHANT COMPANY USER      (password in ORLIVEX_PASSWORD)
 *
 * Both classes must be registered first (`bridge register`). Exit status 0 on
 * success, 1 when a call fails or the server refuses the login, 2 on wrong usage. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orlivex/bridge.h"

/* ---- Text: UTF-8 at the edges, BSTR (UTF-16) at the interface ---------------------- */

/* A new BSTR from UTF-8 text (invalid bytes become U+FFFD); null when out of memory. */
static BSTR bstr_from_utf8(const char* s) {
    size_t n = strlen(s), i = 0, out = 0;
    OLECHAR* buf = (OLECHAR*)malloc((n + 1) * sizeof(OLECHAR));
    BSTR b;
    if (!buf) return NULL;
    while (i < n) {
        unsigned long c = (unsigned char)s[i];
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        int k;
        if (extra < 0 || i + (size_t)extra >= n) {
            buf[out++] = 0xFFFD;
            ++i;
            continue;
        }
        if (extra > 0) c &= 0x3Fu >> extra;
        for (k = 1; k <= extra; ++k) {
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) break;
            c = (c << 6) | ((unsigned char)s[i + k] & 0x3F);
        }
        if (k <= extra) {
            buf[out++] = 0xFFFD;
            ++i;
            continue;
        }
        i += (size_t)extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            buf[out++] = (OLECHAR)(0xD800 + (c >> 10));
            buf[out++] = (OLECHAR)(0xDC00 + (c & 0x3FF));
        } else {
            buf[out++] = (OLECHAR)c;
        }
    }
    b = SysAllocStringLen(buf, (UINT)out);
    free(buf);
    return b;
}

/* Writes a BSTR to `f` as UTF-8. */
static void print_bstr(FILE* f, BSTR b) {
    UINT n = SysStringLen(b), i;
    for (i = 0; i < n; ++i) {
        unsigned long c = b[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && b[i + 1] >= 0xDC00 && b[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (b[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            fputc((int)c, f);
        } else if (c < 0x800) {
            fputc((int)(0xC0 | (c >> 6)), f);
            fputc((int)(0x80 | (c & 0x3F)), f);
        } else if (c < 0x10000) {
            fputc((int)(0xE0 | (c >> 12)), f);
            fputc((int)(0x80 | ((c >> 6) & 0x3F)), f);
            fputc((int)(0x80 | (c & 0x3F)), f);
        } else {
            fputc((int)(0xF0 | (c >> 18)), f);
            fputc((int)(0x80 | ((c >> 12) & 0x3F)), f);
            fputc((int)(0x80 | ((c >> 6) & 0x3F)), f);
            fputc((int)(0x80 | (c & 0x3F)), f);
        }
    }
}

/* ---- Errors -------------------------------------------------------------------------- */

/* Prints the failed call with the thread's error description and HRESULT; true on failure. */
static int failed(HRESULT hr, const char* what) {
    IErrorInfo* info = NULL;
    BSTR text = NULL;
    if (SUCCEEDED(hr)) return 0;
    fprintf(stderr, "c_host: %s failed: ", what);
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->lpVtbl->GetDescription(info, &text);
        print_bstr(stderr, text);
        SysFreeString(text);
        info->lpVtbl->Release(info);
    }
    fprintf(stderr, " (0x%08lX)\n", (unsigned long)(uint32_t)hr);
    return 1;
}

/* An optional argument left out. */
static VARIANT unspecified(void) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

/* ---- The stock recordset --------------------------------------------------------------- */

struct column {
    const char* name;
    LONG type;
    LONG size;
};
/* Eight columns, as the stock upload reads them by position. */
static const struct column stock_columns[] = {{"ICODE", adVarWChar, 20}, {"NAME", adVarWChar, 100},
                                              {"MAKE", adVarWChar, 50},  {"DESC", adVarWChar, 200},
                                              {"MRP", adDouble, 8},      {"PRICE", adDouble, 8},
                                              {"TAX", adDouble, 8},      {"QTY", adInteger, 4}};
enum { kColumns = sizeof stock_columns / sizeof stock_columns[0] };
/* Each row as text; the recordset converts it to the column's type. */
static const char* const stock_rows[][kColumns] = {
    {"X100", "Bolt M6", "Acme", "zinc plated", "0.50", "0.40", "18", "250"},
    {"X200", "Nut M6", "Acme", "", "0.20", "0.15", "18", "500"},
    {"X300",
     "Washer \xC3\xB8"
     "6",
     "Br\xC3\xBC"
     "der",
     "stainless", "0.10", "0.08", "18", "36"}};
enum { kRows = sizeof stock_rows / sizeof stock_rows[0] };

/* Sets the value of column `i` in the current row from UTF-8 text. */
static HRESULT put_text(Fields* fields, LONG i, const char* text) {
    VARIANT index, value;
    Field* field = NULL;
    HRESULT hr;
    VariantInit(&index);
    V_VT(&index) = VT_I4;
    V_I4(&index) = i;
    hr = fields->lpVtbl->get_Item(fields, index, &field);
    if (FAILED(hr)) return hr;
    VariantInit(&value);
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = bstr_from_utf8(text);
    hr = V_BSTR(&value) ? field->lpVtbl->put_Value(field, value) : E_OUTOFMEMORY;
    VariantClear(&value);
    field->lpVtbl->Release(field);
    return hr;
}

/* Appends the columns, opens the recordset and adds the rows. */
static HRESULT fill_stock(_Recordset* rs) {
    Fields* fields = NULL;
    HRESULT hr = rs->lpVtbl->get_Fields(rs, &fields);
    int c, r;
    if (FAILED(hr)) return hr;
    for (c = 0; c < kColumns && SUCCEEDED(hr); ++c) {
        BSTR name = bstr_from_utf8(stock_columns[c].name);
        hr = name ? fields->lpVtbl->Append(fields, name, stock_columns[c].type,
                                           stock_columns[c].size, adFldIsNullable, unspecified())
                  : E_OUTOFMEMORY;
        SysFreeString(name);
    }
    if (SUCCEEDED(hr))
        hr = rs->lpVtbl->Open(rs, unspecified(), unspecified(), adOpenUnspecified,
                              adLockUnspecified, adCmdUnspecified);
    for (r = 0; r < kRows && SUCCEEDED(hr); ++r) {
        hr = rs->lpVtbl->AddNew(rs, unspecified(), unspecified());
        for (c = 0; c < kColumns && SUCCEEDED(hr); ++c) hr = put_text(fields, c, stock_rows[r][c]);
    }
    if (SUCCEEDED(hr)) hr = rs->lpVtbl->Update(rs, unspecified(), unspecified());
    /* The upload reads from the current row on, as a host's own loop would. */
    if (SUCCEEDED(hr)) hr = rs->lpVtbl->MoveFirst(rs);
    fields->lpVtbl->Release(fields);
    return hr;
}

/* ---- The orders -------------------------------------------------------------------------- */

/* Prints one line per order: "order: NAME=value ..." (Null as "(null)"). */
static HRESULT print_orders(_Recordset* rs) {
    Fields* fields = NULL;
    VARIANT_BOOL eof = VARIANT_FALSE;
    LONG count = 0, i;
    HRESULT hr = rs->lpVtbl->get_Fields(rs, &fields);
    if (SUCCEEDED(hr)) hr = fields->lpVtbl->get_Count(fields, &count);
    if (SUCCEEDED(hr)) hr = rs->lpVtbl->MoveFirst(rs);
    if (SUCCEEDED(hr)) hr = rs->lpVtbl->get_EOF(rs, &eof);
    while (SUCCEEDED(hr) && eof != VARIANT_TRUE) {
        printf("order:");
        for (i = 0; i < count && SUCCEEDED(hr); ++i) {
            VARIANT index, value;
            Field* field = NULL;
            BSTR name = NULL;
            VariantInit(&index);
            VariantInit(&value);
            V_VT(&index) = VT_I4;
            V_I4(&index) = i;
            hr = fields->lpVtbl->get_Item(fields, index, &field);
            if (SUCCEEDED(hr)) hr = field->lpVtbl->get_Name(field, &name);
            if (SUCCEEDED(hr)) hr = field->lpVtbl->get_Value(field, &value);
            if (SUCCEEDED(hr)) {
                printf(" ");
                print_bstr(stdout, name);
                printf("=");
                if (V_VT(&value) == VT_NULL) {
                    printf("(null)");
                } else if (SUCCEEDED(hr = VariantChangeType(&value, &value, VARIANT_ALPHABOOL,
                                                            VT_BSTR))) {
                    print_bstr(stdout, V_BSTR(&value));
                }
            }
            VariantClear(&value);
            SysFreeString(name);
            if (field) field->lpVtbl->Release(field);
        }
        printf("\n");
        if (SUCCEEDED(hr)) hr = rs->lpVtbl->MoveNext(rs);
        if (SUCCEEDED(hr)) hr = rs->lpVtbl->get_EOF(rs, &eof);
    }
    if (fields) fields->lpVtbl->Release(fields);
    return hr;
}

/* ---- The exchange ------------------------------------------------------------------------ */

/* Creates an object of a registered class by its programmatic identifier. */
static HRESULT create(const OLECHAR* progid, const IID* iid, void** out) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progid, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, iid, out);
}

static int run(_Bridge* bridge, _Recordset* stock, char** argv, const char* password) {
    BSTR url = bstr_from_utf8(argv[1]), merchant = bstr_from_utf8(argv[2]);
    BSTR company = bstr_from_utf8(argv[3]), user = bstr_from_utf8(argv[4]);
    BSTR pass = bstr_from_utf8(password);
    VARIANT_BOOL ok = VARIANT_FALSE;
    SHORT counted = 0;
    _Recordset* orders = NULL;
    int status = 1;

    if (!url || !merchant || !company || !user || !pass) {
        failed(E_OUTOFMEMORY, "allocating the arguments");
    } else if (!failed(bridge->lpVtbl->Login(bridge, &user, &pass, &merchant, &url, &company, &ok),
                       "Login")) {
        if (ok != VARIANT_TRUE) {
            fprintf(stderr, "c_host: the server refused the login\n");
        } else {
            printf("logged in\n");
            if (!failed(fill_stock(stock), "filling the stock recordset") &&
                !failed(bridge->lpVtbl->SyncStock(bridge, &stock, &counted), "SyncStock")) {
                printf("stock: sent %d items, the server counted %d\n", (int)kRows, (int)counted);
                if (!failed(bridge->lpVtbl->getOrders(bridge, &orders), "getOrders")) {
                    if (!orders) {
                        printf("orders: none\n");
                        status = 0;
                    } else if (!failed(print_orders(orders), "reading the orders")) {
                        status = 0;
                    }
                }
            }
        }
    }
    if (orders) orders->lpVtbl->Release(orders);
    SysFreeString(url);
    SysFreeString(merchant);
    SysFreeString(company);
    SysFreeString(user);
    SysFreeString(pass);
    return status;
}

int main(int argc, char** argv) {
    const char* password = getenv("ORLIVEX_PASSWORD");
    _Bridge* bridge = NULL;
    _Recordset* stock = NULL;
    int status = 1;
    if (argc != 5 || !password) {
        fprintf(stderr, "usage: ORLIVEX_PASSWORD=... c_host URL MERCHANT COMPANY USER\n");
        return 2;
    }
    CoInitialize(NULL);
    if (!failed(create(kBridgeProgId, &IID__Bridge, (void**)&bridge), "creating Orlivex.Bridge") &&
        !failed(create(kRecordsetProgId, &IID__Recordset, (void**)&stock),
                "creating ADODB.Recordset"))
        status = run(bridge, stock, argv, password);
    if (stock) stock->lpVtbl->Release(stock);
    if (bridge) bridge->lpVtbl->Release(bridge);
    CoUninitialize();
    return status;
}
