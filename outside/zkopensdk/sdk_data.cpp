/*
 * Implements the reference-counted buffer, array and named-value objects that carry data between
 * the SDK and its callers. Each starts with one reference and deletes itself when Release takes
 * the count to zero. Setters and builders pack their input into a Value and go through put, which
 * keeps array ownership right on replacement; getters look names up with find and check the kind.
 * Arrays own references to their items and data objects own references to their arrays, so
 * releasing the outermost object releases what it holds.
 */
#include "outside/zkopensdk/sdk_data.h"

#include <cstring>
#include <new>

namespace zkopensdk {

namespace {

// Shared by the three QueryInterface methods. Success hands the caller a new reference; an unknown
// id leaves *object null, so a stale pointer is not mistaken for a result.
template <class Object>
HRESULT queryFor(Object* self, const GUID& iid, const GUID& own, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != own) return E_NOINTERFACE;
    self->AddRef();
    *object = self;
    return S_OK;
}

}  // namespace

// SdkBuffer

SdkBuffer* SdkBuffer::create(std::string bytes) { return new (std::nothrow) SdkBuffer(std::move(bytes)); }

HRESULT SdkBuffer::QueryInterface(const GUID& iid, void** object) {
    // The buffer has no interface id of its own in the SDK's description.
    return queryFor(this, iid, IID_IUnknown, object);
}

uint32_t SdkBuffer::AddRef() { return ++m_refs; }

uint32_t SdkBuffer::Release() {
    // The count is taken from the atomic decrement itself: rereading m_refs could touch an object
    // that another thread has just deleted, or let two threads both see zero.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// The caller provides the memory: *content must already point to at least GetSize bytes. Only an
// empty buffer accepts a null *content, and then nothing is copied.
HRESULT SdkBuffer::GetContent(unsigned char** content) {
    if (content == nullptr || (*content == nullptr && !m_bytes.empty())) return E_POINTER;
    if (!m_bytes.empty()) std::memcpy(*content, m_bytes.data(), m_bytes.size());
    return S_OK;
}

HRESULT SdkBuffer::GetSize(uint32_t* bytes) {
    if (bytes == nullptr) return E_POINTER;
    *bytes = static_cast<uint32_t>(m_bytes.size());
    return S_OK;
}

// SdkArray

SdkArray* SdkArray::create(std::vector<SdkData*> items) {
    SdkArray* array = new (std::nothrow) SdkArray(std::move(items));
    if (array == nullptr) {
        // The item references were handed over with the call, so they are released here on failure
        // and the caller has nothing to clean up.
        for (SdkData* item : items)
            if (item != nullptr) item->Release();
    }
    return array;
}

SdkArray::~SdkArray() {
    for (SdkData* item : m_items)
        if (item != nullptr) item->Release();
}

HRESULT SdkArray::QueryInterface(const GUID& iid, void** object) {
    return queryFor(this, iid, IID_IUnknown, object);
}

uint32_t SdkArray::AddRef() { return ++m_refs; }

uint32_t SdkArray::Release() {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT SdkArray::GetCount(int32_t* count) {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<int32_t>(m_items.size());
    return S_OK;
}

HRESULT SdkArray::GetAt(int32_t index, IOpenSDKData** item) {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    SdkData* entry = m_items[static_cast<size_t>(index)];
    // S_FALSE is a success code in COM, so a caller that tests only for failure must still check
    // the item for null.
    if (entry == nullptr) return S_FALSE;
    entry->AddRef();
    *item = entry;
    return S_OK;
}

// SdkData

SdkData* SdkData::create() { return new (std::nothrow) SdkData; }

// Text and bytes free themselves; the array is a raw pointer in Value and needs its reference
// dropped by hand.
SdkData::~SdkData() {
    for (auto& entry : m_values)
        if (entry.second.array != nullptr) entry.second.array->Release();
}

HRESULT SdkData::QueryInterface(const GUID& iid, void** object) {
    return queryFor(this, iid, IID_IUnknown, object);
}

uint32_t SdkData::AddRef() { return ++m_refs; }

uint32_t SdkData::Release() {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// The pointer leads into the map, so a later put under the same name changes what it shows.
const SdkData::Value* SdkData::find(const char16_t* name) const {
    if (name == nullptr) return nullptr;
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

void SdkData::put(const std::u16string& name, Value value) {
    auto it = m_values.find(name);
    if (it != m_values.end()) {
        // Value's assignment just overwrites the pointer, so without this Release the replaced
        // array would leak. The new value brings its own reference, even if it names the same
        // array.
        if (it->second.array != nullptr) it->second.array->Release();
        it->second = std::move(value);
    } else {
        m_values.emplace(name, std::move(value));
    }
}

HRESULT SdkData::GetInt(const char16_t* name, int32_t* value) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    const Value* found = find(name);
    if (found == nullptr) return E_NOT_FOUND;
    if (found->kind != Value::kInt) return E_INVALIDARG;
    *value = static_cast<int32_t>(found->number);
    return S_OK;
}

HRESULT SdkData::GetString(const char16_t* name, std::u16string* text) {
    if (name == nullptr || text == nullptr) return E_POINTER;
    const Value* found = find(name);
    if (found == nullptr) return E_NOT_FOUND;
    if (found->kind != Value::kText) return E_INVALIDARG;
    *text = found->text;
    return S_OK;
}

HRESULT SdkData::GetBuffer(const char16_t* name, IOpenSDKBuffer** buffer) {
    if (name == nullptr || buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    const Value* found = find(name);
    if (found == nullptr) return E_NOT_FOUND;
    if (found->kind != Value::kBuffer) return E_INVALIDARG;
    // Each call makes a separate copy, so the caller's buffer outlives this object and any
    // replacement of the value. GetArray instead shares the stored array and adds a reference.
    SdkBuffer* made = SdkBuffer::create(found->bytes);
    if (made == nullptr) return E_OUTOFMEMORY;
    *buffer = made;
    return S_OK;
}

HRESULT SdkData::GetArray(const char16_t* name, IOpenSDKArray** array) {
    if (name == nullptr || array == nullptr) return E_POINTER;
    *array = nullptr;
    const Value* found = find(name);
    if (found == nullptr) return E_NOT_FOUND;
    if (found->kind != Value::kArray || found->array == nullptr) return E_INVALIDARG;
    found->array->AddRef();
    *array = found->array;
    return S_OK;
}

// There is no boolean kind: any non-zero value is stored as the integer 1, and GetInt reads it
// back.
HRESULT SdkData::SetBool(const char16_t* name, int32_t value) { return SetInt(name, value != 0 ? 1 : 0); }

HRESULT SdkData::SetUInt(const char16_t* name, uint32_t value) {
    if (name == nullptr) return E_POINTER;
    Value v;
    // The number is held in 64 bits, so 4294967295 stays positive in flatValues and intValues,
    // while GetInt narrows it to 32 bits and gives -1.
    v.number = value;
    put(name, std::move(v));
    return S_OK;
}

HRESULT SdkData::SetInt(const char16_t* name, int32_t value) {
    if (name == nullptr) return E_POINTER;
    Value v;
    v.number = value;
    put(name, std::move(v));
    return S_OK;
}

HRESULT SdkData::SetString(const char16_t* name, const std::u16string& text) {
    if (name == nullptr) return E_POINTER;
    Value v;
    v.kind = Value::kText;
    v.text = text;
    put(name, std::move(v));
    return S_OK;
}

void SdkData::putInt(const std::string& name, int64_t value) {
    Value v;
    v.number = value;
    put(utf8ToUtf16(name), std::move(v));
}

void SdkData::putText(const std::string& name, const std::string& utf8) {
    Value v;
    v.kind = Value::kText;
    v.text = utf8ToUtf16(utf8);
    put(utf8ToUtf16(name), std::move(v));
}

void SdkData::putBuffer(const std::string& name, std::string bytes) {
    Value v;
    v.kind = Value::kBuffer;
    v.bytes = std::move(bytes);
    put(utf8ToUtf16(name), std::move(v));
}

// A null array is stored under the name all the same; GetArray then answers E_INVALIDARG, not
// E_NOT_FOUND.
void SdkData::putArray(const std::string& name, SdkArray* array) {
    Value v;
    v.kind = Value::kArray;
    v.array = array;
    put(utf8ToUtf16(name), std::move(v));
}

std::map<std::string, std::string> SdkData::flatValues() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : m_values) {
        if (entry.second.kind == Value::kInt)
            out[utf16ToUtf8(entry.first)] = std::to_string(entry.second.number);
        else if (entry.second.kind == Value::kText)
            out[utf16ToUtf8(entry.first)] = utf16ToUtf8(entry.second.text);
    }
    return out;
}

// Complements flatValues, where the integer 7 and the text "7" both come out as "7". A name found
// here was an integer, which is how requestJson picks the tag "i" over "s".
std::map<std::string, int64_t> SdkData::intValues() const {
    std::map<std::string, int64_t> out;
    for (const auto& entry : m_values)
        if (entry.second.kind == Value::kInt) out[utf16ToUtf8(entry.first)] = entry.second.number;
    return out;
}

}  // namespace zkopensdk
