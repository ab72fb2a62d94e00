#pragma once

// Builds SMBIOS structure tables byte by byte for tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace morva::platform::testing {

class SmbiosBuilder {
public:
    // Appends a structure: `formatted` is its formatted area from the type byte
    // on, its length byte (index 1) is set to the area's size unless
    // `lengthOverride` is given; `strings` form the string set (an empty list
    // gives the empty set, two zero bytes).
    SmbiosBuilder& add(std::vector<uint8_t> formatted, std::initializer_list<std::string> strings = {},
                       int lengthOverride = -1) {
        if (formatted.size() >= 2)
            formatted[1] = static_cast<uint8_t>(lengthOverride >= 0 ? lengthOverride : formatted.size());
        m_bytes.insert(m_bytes.end(), formatted.begin(), formatted.end());
        for (const auto& s : strings) {
            m_bytes.insert(m_bytes.end(), s.begin(), s.end());
            m_bytes.push_back(0);
        }
        if (strings.size() == 0) m_bytes.push_back(0);
        m_bytes.push_back(0);
        return *this;
    }
    SmbiosBuilder& raw(std::initializer_list<uint8_t> bytes) {
        m_bytes.insert(m_bytes.end(), bytes);
        return *this;
    }
    SmbiosBuilder& end() { return add({127, 4, 0xFE, 0xFF}); }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    std::string text() const { return std::string(m_bytes.begin(), m_bytes.end()); }

    // A type 1 (system) structure of SMBIOS 2.4 size (27 bytes) whose string
    // numbers for manufacturer, product, version, serial, SKU and family are
    // 1..6 unless given.
    static std::vector<uint8_t> system(uint8_t manufacturer = 1, uint8_t product = 2, uint8_t version = 3,
                                       uint8_t serial = 4, uint8_t sku = 5, uint8_t family = 6) {
        std::vector<uint8_t> s(0x1B, 0);
        s[0] = 1;
        s[2] = 0x01;
        s[4] = manufacturer;
        s[5] = product;
        s[6] = version;
        s[7] = serial;
        s[0x19] = sku;
        s[0x1A] = family;
        return s;
    }
    // A type 2 (baseboard) structure of 15 bytes: manufacturer, product,
    // version, serial, asset tag at 4..8, location at 0x0A.
    static std::vector<uint8_t> baseboard(uint8_t manufacturer = 1, uint8_t product = 2, uint8_t version = 3,
                                          uint8_t serial = 4, uint8_t asset = 5, uint8_t location = 6) {
        std::vector<uint8_t> s(0x0F, 0);
        s[0] = 2;
        s[2] = 0x02;
        s[4] = manufacturer;
        s[5] = product;
        s[6] = version;
        s[7] = serial;
        s[8] = asset;
        s[0x0A] = location;
        return s;
    }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace morva::platform::testing
