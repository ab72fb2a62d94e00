#pragma once

// The data objects of the stand-in SDK: a data object (values by name), an
// array of data objects and a byte buffer, each reference counted from any
// thread. The stand-in builds its notifications and request objects from
// them; tests and fuzzers build notifications with them too.
//
// A data object holds, per name, one integer, text, buffer or array; a Set
// or put replaces what the name held. Readers answer E_NOT_FOUND for a
// missing name and E_INVALIDARG for a value of another kind.
//
// Threads: references may be taken and released on any thread; the values
// of one object are read and written by one thread at a time.

#include "outside/zkopensdk/bstr_text.h"
#include "outside/zkopensdk/open_sdk.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zkopensdk {

class SdkData;

class SdkBuffer final : public IOpenSDKBuffer {
public:
    // One reference, owned by the caller.
    static SdkBuffer* create(std::string bytes);

    HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetContent(unsigned char** content) override;
    HRESULT GetSize(uint32_t* bytes) override;

private:
    explicit SdkBuffer(std::string bytes) : m_bytes(std::move(bytes)) {}
    ~SdkBuffer() = default;

    std::atomic<uint32_t> m_refs{1};
    const std::string m_bytes;
};

class SdkArray final : public IOpenSDKArray {
public:
    // Takes over one reference of each item; an item may be null.
    static SdkArray* create(std::vector<SdkData*> items);

    HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetCount(int32_t* count) override;
    // S_FALSE with *item null for an entry that is null.
    HRESULT GetAt(int32_t index, IOpenSDKData** item) override;

private:
    explicit SdkArray(std::vector<SdkData*> items) : m_items(std::move(items)) {}
    ~SdkArray();

    std::atomic<uint32_t> m_refs{1};
    std::vector<SdkData*> m_items;
};

class SdkData final : public IOpenSDKData {
public:
    // One reference, owned by the caller.
    static SdkData* create();

    HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    HRESULT GetInt(const char16_t* name, int32_t* value) override;
    HRESULT GetString(const char16_t* name, std::u16string* text) override;
    HRESULT GetBuffer(const char16_t* name, IOpenSDKBuffer** buffer) override;
    HRESULT SetBool(const char16_t* name, int32_t value) override;
    HRESULT SetUInt(const char16_t* name, uint32_t value) override;
    HRESULT SetInt(const char16_t* name, int32_t value) override;
    HRESULT SetString(const char16_t* name, const std::u16string& text) override;
    HRESULT GetArray(const char16_t* name, IOpenSDKArray** array) override;

    // Builders with UTF-8 names.
    void putInt(const std::string& name, int64_t value);
    void putText(const std::string& name, const std::string& utf8);
    void putBuffer(const std::string& name, std::string bytes);
    // Takes over the array's reference.
    void putArray(const std::string& name, SdkArray* array);

    // Every value, UTF-8, for a request sent on: integers as decimal text,
    // buffers and arrays left out.
    std::map<std::string, std::string> flatValues() const;
    // Integer values only, by UTF-8 name.
    std::map<std::string, int64_t> intValues() const;

private:
    SdkData() = default;
    ~SdkData();

    struct Value {
        enum Kind { kInt, kText, kBuffer, kArray } kind = kInt;
        int64_t number = 0;
        std::u16string text;
        std::string bytes;
        SdkArray* array = nullptr;  // one reference owned
    };
    void put(const std::u16string& name, Value value);
    const Value* find(const char16_t* name) const;

    std::atomic<uint32_t> m_refs{1};
    std::map<std::u16string, Value> m_values;
};

}  // namespace zkopensdk
