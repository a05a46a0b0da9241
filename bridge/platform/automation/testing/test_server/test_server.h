// The test server's class and interface, shared by the server library and the
// tests that load it. Everything here has internal linkage, so the library
// exports nothing beyond its entry points and can be unloaded.
#pragma once

#include "automation/com.h"

// {792AEE6C-B3FA-46BE-9B5E-970CB9BEBD3F}
constexpr CLSID CLSID_OrxTestServer = {
    0x792AEE6C, 0xB3FA, 0x46BE, {0x9B, 0x5E, 0x97, 0x0C, 0xB9, 0xBE, 0xBD, 0x3F}};
// {F018C516-35B2-43B9-9705-521E5342579A}
constexpr IID IID_ITestCounter = {
    0xF018C516, 0x35B2, 0x43B9, {0x97, 0x05, 0x52, 0x1E, 0x53, 0x42, 0x57, 0x9A}};
// {4E6311A4-F333-475C-B3B1-B056B4CF8C96}
constexpr GUID LIBID_OrxTestServer = {
    0x4E6311A4, 0xF333, 0x475C, {0xB3, 0xB1, 0xB0, 0x56, 0xB4, 0xCF, 0x8C, 0x96}};
constexpr char16_t kTestServerProgId[] = u"Orlivex.TestServer";

// The one interface of the test class besides IUnknown.
struct ITestCounter : IUnknown {
    // Adds one to this object's own counter; *value receives the new count. E_POINTER for null.
    virtual HRESULT Increment(LONG* value) = 0;
    // The server's live objects (class factories included) and its LockServer locks.
    virtual HRESULT ServerState(LONG* objects, LONG* locks) = 0;
};
