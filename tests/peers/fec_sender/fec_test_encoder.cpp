/*
 * Computes the repair symbols of a systematic erasure code. The constructor makes an n x k
 * Vandermonde matrix, multiplies it by the inverse of its own top k rows and keeps the product;
 * encode() then returns a data symbol as it is, or combines the k data symbols with one row of
 * that matrix. Addition in the field is XOR throughout, and the matrix work takes its products
 * from a table filled once through gfMul.
 */
#include "tests/peers/fec_sender/fec_test_encoder.h"

#include <stdexcept>

namespace fecpeer {

// Shift-and-add: x holds a times the current power of two and is added in for each set bit of b.
// Reducing as soon as bit 8 appears keeps x within a byte: for gfMul(2, 0x80), x reaches 0x100
// after seven shifts and becomes 0x1D, the result.
uint8_t gfMul(uint8_t a, uint8_t b) {
    unsigned acc = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) acc ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(acc);
}

namespace {

// Product table built from the bitwise product, for the matrix work.
struct MulTable {
    uint8_t t[256][256];
    MulTable() {
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) t[a][b] = gfMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    }
};

const MulTable& mulTable() {
    static const MulTable table;
    return table;
}

uint8_t mul(uint8_t a, uint8_t b) { return mulTable().t[a][b]; }

uint8_t gfPow(uint8_t a, int e) {
    uint8_t r = 1;
    for (int i = 0; i < e; ++i) r = mul(r, a);
    return r;
}

uint8_t gfInv(uint8_t a) {
    // a^254 = a^-1 in GF(2^8).
    return gfPow(a, 254);
}

// Gauss-Jordan inverse of a k x k matrix; throws when singular.
std::vector<uint8_t> invert(std::vector<uint8_t> m, int k) {
    std::vector<uint8_t> inv(static_cast<size_t>(k) * k, 0);
    for (int i = 0; i < k; ++i) inv[i * k + i] = 1;
    for (int c = 0; c < k; ++c) {
        // A zero pivot cannot be scaled to 1, so a lower row with a nonzero entry in column c is
        // swapped in.
        int p = c;
        while (p < k && m[p * k + c] == 0) ++p;
        if (p == k) throw std::runtime_error("singular");
        for (int j = 0; j < k; ++j) {
            std::swap(m[p * k + j], m[c * k + j]);
            std::swap(inv[p * k + j], inv[c * k + j]);
        }
        const uint8_t s = gfInv(m[c * k + c]);
        for (int j = 0; j < k; ++j) {
            m[c * k + j] = mul(m[c * k + j], s);
            inv[c * k + j] = mul(inv[c * k + j], s);
        }
        for (int r = 0; r < k; ++r) {
            // Copied first, as the loop below overwrites this entry when j reaches c.
            const uint8_t f = m[r * k + c];
            if (r == c || f == 0) continue;
            for (int j = 0; j < k; ++j) {
                m[r * k + j] ^= mul(f, m[c * k + j]);
                inv[r * k + j] ^= mul(f, inv[c * k + j]);
            }
        }
    }
    return inv;
}

}  // namespace

FecTestEncoder::FecTestEncoder(int k, int n) : m_k(k), m_n(n) {
    if (k < 1 || n < k || n > 256) throw std::invalid_argument("bad k/n");
    // Vandermonde rows: row 0 = [1, 0, ..., 0], row i + 1 = [alpha^(i*j)], alpha = 2.
    std::vector<uint8_t> v(static_cast<size_t>(n) * k, 0);
    v[0] = 1;
    // With n <= 256, i stays at or below 254, where the powers of 2 are still distinct; alpha^255
    // would equal alpha^0 and repeat a row.
    for (int i = 0; i + 1 < n; ++i) {
        const uint8_t a = gfPow(2, i);  // alpha^i; entry j is (alpha^i)^j
        uint8_t e = 1;
        for (int j = 0; j < k; ++j, e = mul(e, a)) v[(i + 1) * k + j] = e;
    }
    const std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<size_t>(k) * k);
    const std::vector<uint8_t> topInv = invert(top, k);
    // matrix = v * topInv; its top block is then the identity.
    m_matrix.assign(static_cast<size_t>(n) * k, 0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            uint8_t acc = 0;
            // For k = 2, n = 3, row 2 of v is [1, 2] and topInv is [[1, 0], [1, 1]], giving [3,
            // 2]: the repair symbol is 3 * d0 ^ 2 * d1.
            for (int i = 0; i < k; ++i) acc ^= mul(v[r * k + i], topInv[i * k + c]);
            m_matrix[r * k + c] = acc;
        }
}

std::vector<uint8_t> FecTestEncoder::encode(const std::vector<std::vector<uint8_t>>& data, int index) const {
    if (static_cast<int>(data.size()) != m_k || index < 0 || index >= m_n)
        throw std::invalid_argument("bad encode");
    const size_t sz = data[0].size();
    if (index < m_k) return data[index];
    std::vector<uint8_t> out(sz, 0);
    const uint8_t* r = row(index);
    for (int j = 0; j < m_k; ++j) {
        const uint8_t* table = mulTable().t[r[j]];
        for (size_t b = 0; b < sz; ++b) out[b] ^= table[data[j][b]];
    }
    return out;
}

}  // namespace fecpeer
