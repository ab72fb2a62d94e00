#pragma once

// The ZK open SDK's binary interface, as ZKOpenSDK.so exposes it and the
// sign-in library calls it.
//
// The SDK is an in-process component object: every interface is a table of
// virtual slots counted from 0, the first three being those of IUnknown
// (reference counting and interface queries), and every operation answers
// an HRESULT (negative: failed). The slot order of each interface is the
// interface: caller and library are built apart, so a slot never moves.
// Slots the sign-in library does not use are kept as placeholders that
// answer E_NOTIMPL.
//
// Texts are UTF-16: names as zero-terminated char16_t strings, values as
// std::u16string (the library and its callers are built with the same C++
// runtime). Values of a data object are addressed by name.
//
// Ownership: an interface pointer handed out through an out argument
// carries one reference that the receiver releases. The data object of a
// notification (IOpenSDKCallback::OnOpenSDKCallback) belongs to the SDK and
// lives for the call only.
//
// Entry point: the library exports
//     extern "C" HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** object);
// which hands out the class factory (IClassFactory) of the SDK's class.

#include <cstdint>
#include <string>

namespace zkopensdk {

using HRESULT = int32_t;

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Results. The values are those of the component model, so a logged
// "hr = 0x%08x" reads the same on every platform.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// A named value is absent (the Win32 error "element not found").
constexpr HRESULT E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
// The SDK is not in a state to take the request (the Win32 error "invalid
// state"): the answer by which it refuses a sign-in request.
constexpr HRESULT E_NOT_READY_STATE = static_cast<HRESULT>(0x8007139Fu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);

inline bool failed(HRESULT hr) { return hr < 0; }

// Interfaces of the component model the SDK uses.
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr GUID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// The SDK's class and interfaces.
constexpr GUID CLSID_OpenSDK = {0x6A916C87, 0x9546, 0x4D5C, {0x87, 0x4D, 0xFD, 0x22, 0x1B, 0x66, 0xB5, 0x7A}};
constexpr GUID IID_IOpenSDK = {0x06433646, 0x328B, 0x4719, {0x9D, 0x75, 0x6F, 0x37, 0x39, 0x53, 0xD7, 0xC8}};
constexpr GUID IID_IOpenSDKCallback = {
    0x352FF3B0, 0x32E6, 0x45DD, {0xBC, 0x47, 0xE5, 0xF5, 0xAE, 0x42, 0x5F, 0x71}};

// A slot that this interface keeps in place but the sign-in library never
// calls.
#define ZKOPENSDK_PLACEHOLDER(n) \
    virtual HRESULT placeholder##n() { return E_NOTIMPL; }

// Interfaces have no virtual destructor (it would take slots); an object
// goes when its last reference is released.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;  // 0
    virtual uint32_t AddRef() = 0;                                       // 1
    virtual uint32_t Release() = 0;                                      // 2

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;  // 3
    virtual HRESULT LockServer(int32_t lock) = 0;                                         // 4

protected:
    ~IClassFactory() = default;
};

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT GetConnectionInterface(GUID* iid) = 0;                                   // 3
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;  // 4
    // Takes a reference on the sink until Unadvise.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;  // 5
    // Returns once no notification runs on the sink any more.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;           // 6
    virtual HRESULT EnumConnections(void** enumerator) = 0;  // 7

protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT EnumConnectionPoints(void** enumerator) = 0;                         // 3
    virtual HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** point) = 0;  // 4

protected:
    ~IConnectionPointContainer() = default;
};

class IOpenSDKBuffer : public IUnknown {
public:
    ZKOPENSDK_PLACEHOLDER(3)
    ZKOPENSDK_PLACEHOLDER(4)
    ZKOPENSDK_PLACEHOLDER(5)
    ZKOPENSDK_PLACEHOLDER(6)
    ZKOPENSDK_PLACEHOLDER(7)
    ZKOPENSDK_PLACEHOLDER(8)
    ZKOPENSDK_PLACEHOLDER(9)
    ZKOPENSDK_PLACEHOLDER(10)
    ZKOPENSDK_PLACEHOLDER(11)
    // Copies the bytes into the caller's memory *content, which holds at
    // least GetSize bytes.
    virtual HRESULT GetContent(unsigned char** content) = 0;  // 12
    virtual HRESULT GetSize(uint32_t* bytes) = 0;             // 13

protected:
    ~IOpenSDKBuffer() = default;
};

class IOpenSDKArray;

class IOpenSDKData : public IUnknown {
public:
    ZKOPENSDK_PLACEHOLDER(3)
    ZKOPENSDK_PLACEHOLDER(4)
    ZKOPENSDK_PLACEHOLDER(5)
    ZKOPENSDK_PLACEHOLDER(6)
    ZKOPENSDK_PLACEHOLDER(7)
    ZKOPENSDK_PLACEHOLDER(8)
    ZKOPENSDK_PLACEHOLDER(9)
    ZKOPENSDK_PLACEHOLDER(10)
    ZKOPENSDK_PLACEHOLDER(11)
    ZKOPENSDK_PLACEHOLDER(12)
    virtual HRESULT GetInt(const char16_t* name, int32_t* value) = 0;              // 13
    virtual HRESULT GetString(const char16_t* name, std::u16string* text) = 0;     // 14
    virtual HRESULT GetBuffer(const char16_t* name, IOpenSDKBuffer** buffer) = 0;  // 15
    ZKOPENSDK_PLACEHOLDER(16)
    ZKOPENSDK_PLACEHOLDER(17)
    ZKOPENSDK_PLACEHOLDER(18)
    ZKOPENSDK_PLACEHOLDER(19)
    ZKOPENSDK_PLACEHOLDER(20)
    ZKOPENSDK_PLACEHOLDER(21)
    ZKOPENSDK_PLACEHOLDER(22)
    ZKOPENSDK_PLACEHOLDER(23)
    ZKOPENSDK_PLACEHOLDER(24)
    ZKOPENSDK_PLACEHOLDER(25)
    ZKOPENSDK_PLACEHOLDER(26)
    ZKOPENSDK_PLACEHOLDER(27)
    ZKOPENSDK_PLACEHOLDER(28)
    virtual HRESULT SetBool(const char16_t* name, int32_t value) = 0;  // 29
    ZKOPENSDK_PLACEHOLDER(30)
    ZKOPENSDK_PLACEHOLDER(31)
    ZKOPENSDK_PLACEHOLDER(32)
    ZKOPENSDK_PLACEHOLDER(33)
    virtual HRESULT SetUInt(const char16_t* name, uint32_t value) = 0;                // 34
    virtual HRESULT SetInt(const char16_t* name, int32_t value) = 0;                  // 35
    virtual HRESULT SetString(const char16_t* name, const std::u16string& text) = 0;  // 36
    ZKOPENSDK_PLACEHOLDER(37)
    ZKOPENSDK_PLACEHOLDER(38)
    ZKOPENSDK_PLACEHOLDER(39)
    ZKOPENSDK_PLACEHOLDER(40)
    ZKOPENSDK_PLACEHOLDER(41)
    ZKOPENSDK_PLACEHOLDER(42)
    ZKOPENSDK_PLACEHOLDER(43)
    ZKOPENSDK_PLACEHOLDER(44)
    ZKOPENSDK_PLACEHOLDER(45)
    ZKOPENSDK_PLACEHOLDER(46)
    ZKOPENSDK_PLACEHOLDER(47)
    virtual HRESULT GetArray(const char16_t* name, IOpenSDKArray** array) = 0;  // 48

protected:
    ~IOpenSDKData() = default;
};

class IOpenSDKArray : public IUnknown {
public:
    ZKOPENSDK_PLACEHOLDER(3)
    ZKOPENSDK_PLACEHOLDER(4)
    ZKOPENSDK_PLACEHOLDER(5)
    ZKOPENSDK_PLACEHOLDER(6)
    ZKOPENSDK_PLACEHOLDER(7)
    ZKOPENSDK_PLACEHOLDER(8)
    ZKOPENSDK_PLACEHOLDER(9)
    ZKOPENSDK_PLACEHOLDER(10)
    ZKOPENSDK_PLACEHOLDER(11)
    ZKOPENSDK_PLACEHOLDER(12)
    ZKOPENSDK_PLACEHOLDER(13)
    ZKOPENSDK_PLACEHOLDER(14)
    ZKOPENSDK_PLACEHOLDER(15)
    ZKOPENSDK_PLACEHOLDER(16)
    ZKOPENSDK_PLACEHOLDER(17)
    ZKOPENSDK_PLACEHOLDER(18)
    ZKOPENSDK_PLACEHOLDER(19)
    ZKOPENSDK_PLACEHOLDER(20)
    ZKOPENSDK_PLACEHOLDER(21)
    virtual HRESULT GetCount(int32_t* count) = 0;  // 22
    ZKOPENSDK_PLACEHOLDER(23)
    ZKOPENSDK_PLACEHOLDER(24)
    ZKOPENSDK_PLACEHOLDER(25)
    ZKOPENSDK_PLACEHOLDER(26)
    ZKOPENSDK_PLACEHOLDER(27)
    ZKOPENSDK_PLACEHOLDER(28)
    ZKOPENSDK_PLACEHOLDER(29)
    ZKOPENSDK_PLACEHOLDER(30)
    ZKOPENSDK_PLACEHOLDER(31)
    ZKOPENSDK_PLACEHOLDER(32)
    ZKOPENSDK_PLACEHOLDER(33)
    ZKOPENSDK_PLACEHOLDER(34)
    ZKOPENSDK_PLACEHOLDER(35)
    ZKOPENSDK_PLACEHOLDER(36)
    ZKOPENSDK_PLACEHOLDER(37)
    ZKOPENSDK_PLACEHOLDER(38)
    ZKOPENSDK_PLACEHOLDER(39)
    ZKOPENSDK_PLACEHOLDER(40)
    ZKOPENSDK_PLACEHOLDER(41)
    ZKOPENSDK_PLACEHOLDER(42)
    ZKOPENSDK_PLACEHOLDER(43)
    ZKOPENSDK_PLACEHOLDER(44)
    ZKOPENSDK_PLACEHOLDER(45)
    ZKOPENSDK_PLACEHOLDER(46)
    ZKOPENSDK_PLACEHOLDER(47)
    ZKOPENSDK_PLACEHOLDER(48)
    ZKOPENSDK_PLACEHOLDER(49)
    ZKOPENSDK_PLACEHOLDER(50)
    ZKOPENSDK_PLACEHOLDER(51)
    ZKOPENSDK_PLACEHOLDER(52)
    ZKOPENSDK_PLACEHOLDER(53)
    ZKOPENSDK_PLACEHOLDER(54)
    ZKOPENSDK_PLACEHOLDER(55)
    ZKOPENSDK_PLACEHOLDER(56)
    ZKOPENSDK_PLACEHOLDER(57)
    ZKOPENSDK_PLACEHOLDER(58)
    ZKOPENSDK_PLACEHOLDER(59)
    ZKOPENSDK_PLACEHOLDER(60)
    ZKOPENSDK_PLACEHOLDER(61)
    virtual HRESULT GetAt(int32_t index, IOpenSDKData** item) = 0;  // 62

protected:
    ~IOpenSDKArray() = default;
};

// Notification types of IOpenSDKCallback::OnOpenSDKCallback.
enum OpenSDKNotify : long {
    OpenSDK_Notify_GetQRCode = 2,
    OpenSDK_Notify_LoginByQRCode = 3,
    OpenSDK_Notify_AutoLoginList = 4,
    OpenSDK_Notify_LoginByAutoLoginList = 5,
    OpenSDK_Notify_LocalLoginList = 8,
    OpenSDK_Notify_LoginByLocalLoginList = 9,
    OpenSDK_Notify_GetUserInfo = 11,
    OpenSDK_Notify_Logout = 100,
    OpenSDK_Notify_DebugOnly_PreCode = 999,
};

// The outgoing interface the SDK notifies through its connection point.
class IOpenSDKCallback : public IUnknown {
public:
    // Answered with S_OK; data may be null.
    virtual HRESULT OnOpenSDKCallback(long type, IOpenSDKData* data) = 0;  // 3

protected:
    ~IOpenSDKCallback() = default;
};

// The SDK's main object. The second arguments marked "reserved" are 0.
class IOpenSDK : public IUnknown {
public:
    // data: "AppId", "ProxyType", "ProxyPort", "ProxyHost", "ProxyUserName",
    // "ProxyPassword".
    virtual HRESULT Initialize(IOpenSDKData* data, intptr_t reserved) = 0;     // 3
    virtual HRESULT Uninitialize(intptr_t reserved1, intptr_t reserved2) = 0;  // 4
    // Ends the SDK's work; no notification follows.
    virtual HRESULT Close(intptr_t reserved1, intptr_t reserved2) = 0;  // 5
    // S_OK: the text "result" of *result holds the serial number.
    virtual HRESULT GenerateSerialNumber(intptr_t reserved, IOpenSDKData** result) = 0;  // 6
    // data: "PreCode", "Size", "bSaved". Notifications 2 and 3 follow.
    virtual HRESULT LoginByQRCode(IOpenSDKData* data, intptr_t reserved) = 0;  // 7
    // Notification 4 follows.
    virtual HRESULT GetAutoLoginList(intptr_t reserved1, intptr_t reserved2) = 0;  // 8
    // data: "UserId", "PreCode", "bSaved". Notification 5 follows.
    virtual HRESULT LoginByAutoLoginUser(IOpenSDKData* data, intptr_t reserved) = 0;  // 9
    ZKOPENSDK_PLACEHOLDER(10)
    ZKOPENSDK_PLACEHOLDER(11)
    // Notification 8 follows.
    virtual HRESULT GetLocalLoginList(intptr_t reserved1, intptr_t reserved2) = 0;  // 12
    // data: "openid". Notification 9 follows.
    virtual HRESULT LoginByLocalLoginUser(IOpenSDKData* data, intptr_t reserved) = 0;  // 13
    ZKOPENSDK_PLACEHOLDER(14)
    // Notification 11 follows.
    virtual HRESULT GetUserInfo(intptr_t reserved1, intptr_t reserved2) = 0;  // 15
    ZKOPENSDK_PLACEHOLDER(16)
    ZKOPENSDK_PLACEHOLDER(17)
    // Notification 100 follows.
    virtual HRESULT Logout(intptr_t reserved1, intptr_t reserved2) = 0;  // 18
    // An empty data object for a request.
    virtual HRESULT NewData(IOpenSDKData** data) = 0;  // 19

protected:
    ~IOpenSDK() = default;
};

#undef ZKOPENSDK_PLACEHOLDER

using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** object);
constexpr const char* kDllGetClassObjectName = "DllGetClassObject";

// Holds one reference to an interface and releases it when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For an out argument: releases what is held first.
    T** put() {
        reset();
        return &m_p;
    }
    void reset() {
        if (m_p != nullptr) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }

private:
    T* m_p = nullptr;
};

}  // namespace zkopensdk
