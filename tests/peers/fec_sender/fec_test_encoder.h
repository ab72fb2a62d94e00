#pragma once

// Sender side of the systematic Vandermonde Reed-Solomon code over GF(2^8),
// written independently of the library's decoder (bitwise field arithmetic,
// Gauss-Jordan inversion) so that tests compare two implementations of the
// same construction: the repair symbols are those a Rizzo-compatible sender
// puts on the wire.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fecpeer {

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
uint8_t gfMul(uint8_t a, uint8_t b);

class FecTestEncoder {
public:
    // 1 <= k <= n <= 256.
    FecTestEncoder(int k, int n);

    int k() const { return m_k; }
    int n() const { return m_n; }

    // Row `index` of the n x k systematic encoding matrix.
    const uint8_t* row(int index) const { return &m_matrix[static_cast<size_t>(index) * m_k]; }

    // Symbol `index` (0..n-1) of the group; data holds k symbols of equal size.
    std::vector<uint8_t> encode(const std::vector<std::vector<uint8_t>>& data, int index) const;

private:
    int m_k;
    int m_n;
    std::vector<uint8_t> m_matrix;  // n x k, row-major
};

}  // namespace fecpeer
