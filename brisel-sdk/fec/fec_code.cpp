#include "brisel-sdk/fec/fec_code.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kGfBits = 8;
constexpr int kGfSize = (1 << kGfBits) - 1;  // 255: number of non-zero field elements
// Coefficients of the generator polynomial from x^0 up to x^8.
constexpr char kPrimitivePoly[] = "101110001";

// Exponent, logarithm, inverse and product tables of GF(2^8).
struct GfTables {
    // exp[i] = alpha^i, doubled so that exp[a + b] needs no reduction for a, b < 255.
    uint8_t exp[2 * kGfSize];
    // log[x] for x != 0; log[0] = 255 (never used as an exponent).
    int log[kGfSize + 1];
    uint8_t inverse[kGfSize + 1];
    // mul[a][b] = a * b; one row is the whole multiply-by-a map.
    uint8_t mul[kGfSize + 1][kGfSize + 1];

    GfTables() {
        // alpha^0..alpha^7 are the single bits; alpha^8 is the polynomial's low part.
        uint8_t mask = 1;
        exp[kGfBits] = 0;
        for (int i = 0; i < kGfBits; ++i, mask <<= 1) {
            exp[i] = mask;
            log[exp[i]] = i;
            if (kPrimitivePoly[i] == '1') exp[kGfBits] ^= mask;
        }
        log[exp[kGfBits]] = kGfBits;
        // alpha^(i) = alpha * alpha^(i-1), reduced by the polynomial when bit 7 shifts out.
        const uint8_t top = 1u << (kGfBits - 1);
        for (int i = kGfBits + 1; i < kGfSize; ++i) {
            if (exp[i - 1] >= top)
                exp[i] = static_cast<uint8_t>(exp[kGfBits] ^ ((exp[i - 1] ^ top) << 1));
            else
                exp[i] = static_cast<uint8_t>(exp[i - 1] << 1);
            log[exp[i]] = i;
        }
        log[0] = kGfSize;
        for (int i = 0; i < kGfSize; ++i) exp[i + kGfSize] = exp[i];

        inverse[0] = 0;
        inverse[1] = 1;
        for (int i = 2; i <= kGfSize; ++i) inverse[i] = exp[kGfSize - log[i]];

        for (int a = 0; a <= kGfSize; ++a) {
            for (int b = 0; b <= kGfSize; ++b) {
                mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
            }
        }
    }
};

const GfTables& gf() {
    static const GfTables tables;
    return tables;
}

// Exponent reduced modulo 255 (alpha^255 == 1).
int modnn(int x) {
    while (x >= kGfSize) {
        x -= kGfSize;
        x = (x >> kGfBits) + (x & kGfSize);
    }
    return x;
}

std::atomic<FecAllocFn> g_alloc{nullptr};

void* fecAlloc(size_t size, const char* what) {
    FecAllocFn fn = g_alloc.load(std::memory_order_relaxed);
    void* p = fn ? fn(size) : std::malloc(size);
    if (p == nullptr) std::fprintf(stderr, "-- malloc failure allocating %s\n", what);
    return p;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "addmul packs bytes in little-endian words");

// Eight products of one table row, packed as memory order in a word.
inline uint64_t mul8(const uint8_t* row, const uint8_t* s) {
    return static_cast<uint64_t>(row[s[0]]) | static_cast<uint64_t>(row[s[1]]) << 8 |
           static_cast<uint64_t>(row[s[2]]) << 16 | static_cast<uint64_t>(row[s[3]]) << 24 |
           static_cast<uint64_t>(row[s[4]]) << 32 | static_cast<uint64_t>(row[s[5]]) << 40 |
           static_cast<uint64_t>(row[s[6]]) << 48 | static_cast<uint64_t>(row[s[7]]) << 56;
}

// dst[i] ^= c * src[i] for i < sz, one product-table row, 16 bytes per step.
// The products are gathered into words and stored whole: byte stores into
// dst interleaved with byte loads from src stall on the possible overlap.
void addmul(uint8_t* dst, const uint8_t* src, uint8_t c, int sz) {
    if (c == 0) return;
    const uint8_t* row = gf().mul[c];
    int i = 0;
    for (; i + 16 <= sz; i += 16) {
        uint64_t lo, hi;
        std::memcpy(&lo, dst + i, 8);
        std::memcpy(&hi, dst + i + 8, 8);
        lo ^= mul8(row, src + i);
        hi ^= mul8(row, src + i + 8);
        std::memcpy(dst + i, &lo, 8);
        std::memcpy(dst + i + 8, &hi, 8);
    }
    for (; i < sz; ++i) dst[i] ^= row[src[i]];
}

// Scales row[0..sz) by c in place.
void mulRow(uint8_t* row, uint8_t c, int sz) {
    const uint8_t* m = gf().mul[c];
    for (int i = 0; i < sz; ++i) row[i] = m[row[i]];
}

// Inverse of the k x k Vandermonde matrix V[r][c] = x_r^c, where x_r is
// column 1 of row r (row 0 may be [1, 0, ..., 0], i.e. x_0 = 0). The x_r are
// distinct, so the inverse exists: column r of V^-1 holds the coefficients of
// the Lagrange basis polynomial L_r(x) = prod_{j != r} (x - x_j) / (x_r - x_j).
// Result written row-major into `out`. O(k^2). Returns false on allocation failure.
bool invertVandermonde(const uint8_t* v, int k, uint8_t* out) {
    const GfTables& t = gf();
    if (k == 1) {
        out[0] = 1;
        return true;
    }
    uint8_t* x = static_cast<uint8_t*>(fecAlloc(k, "vandermonde roots"));
    uint8_t* p = static_cast<uint8_t*>(fecAlloc(k + 1, "vandermonde polynomial"));
    uint8_t* q = static_cast<uint8_t*>(fecAlloc(k, "vandermonde quotient"));
    if (!x || !p || !q) {
        std::free(x);
        std::free(p);
        std::free(q);
        return false;
    }
    for (int r = 0; r < k; ++r) x[r] = v[r * k + 1];

    // P(x) = prod_r (x - x_r) = prod_r (x + x_r); p[i] is the coefficient of x^i.
    std::memset(p, 0, k + 1);
    p[0] = 1;
    for (int r = 0; r < k; ++r) {
        // Multiply by (x + x_r): new p[i] = p[i-1] + x_r * p[i].
        for (int i = r + 1; i > 0; --i) p[i] = p[i - 1] ^ t.mul[x[r]][p[i]];
        p[0] = t.mul[x[r]][p[0]];
    }

    for (int r = 0; r < k; ++r) {
        // Q(x) = P(x) / (x + x_r) by synthetic division (the remainder is zero).
        q[k - 1] = p[k];
        for (int i = k - 2; i >= 0; --i) q[i] = p[i + 1] ^ t.mul[x[r]][q[i + 1]];
        // denom = Q(x_r) = prod_{j != r} (x_r - x_j), non-zero for distinct roots.
        uint8_t denom = 0;
        for (int i = k - 1; i >= 0; --i) denom = t.mul[denom][x[r]] ^ q[i];
        const uint8_t scale = t.inverse[denom];
        for (int c = 0; c < k; ++c) out[c * k + r] = t.mul[q[c]][scale];
    }
    std::free(x);
    std::free(p);
    std::free(q);
    return true;
}

// In-place inverse of a general k x k matrix by Gauss-Jordan elimination
// with row pivoting. Returns 0, 1 for a singular matrix, or 2 when memory runs out.
int invertMatrix(uint8_t* m, int k) {
    const GfTables& t = gf();
    uint8_t* inv = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(k) * k, "inverse matrix"));
    uint8_t* tmp = static_cast<uint8_t*>(fecAlloc(k, "pivot row"));
    if (!inv || !tmp) {
        std::free(inv);
        std::free(tmp);
        return 2;
    }
    std::memset(inv, 0, static_cast<size_t>(k) * k);
    for (int i = 0; i < k; ++i) inv[i * k + i] = 1;

    for (int col = 0; col < k; ++col) {
        int pivot = -1;
        for (int r = col; r < k; ++r) {
            if (m[r * k + col] != 0) {
                pivot = r;
                break;
            }
        }
        if (pivot < 0) {
            std::fprintf(stderr, "singular matrix\n");
            std::free(inv);
            std::free(tmp);
            return 1;
        }
        if (pivot != col) {
            std::memcpy(tmp, m + pivot * k, k);
            std::memcpy(m + pivot * k, m + col * k, k);
            std::memcpy(m + col * k, tmp, k);
            std::memcpy(tmp, inv + pivot * k, k);
            std::memcpy(inv + pivot * k, inv + col * k, k);
            std::memcpy(inv + col * k, tmp, k);
        }
        const uint8_t scale = t.inverse[m[col * k + col]];
        if (scale != 1) {
            mulRow(m + col * k, scale, k);
            mulRow(inv + col * k, scale, k);
        }
        for (int r = 0; r < k; ++r) {
            const uint8_t f = m[r * k + col];
            if (r == col || f == 0) continue;
            addmul(m + r * k, m + col * k, f, k);
            addmul(inv + r * k, inv + col * k, f, k);
        }
    }
    std::memcpy(m, inv, static_cast<size_t>(k) * k);
    std::free(inv);
    std::free(tmp);
    return 0;
}

// c[rows x cols] = a[rows x inner] * b[inner x cols].
void matmul(const uint8_t* a, const uint8_t* b, uint8_t* c, int rows, int inner, int cols) {
    const GfTables& t = gf();
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < cols; ++col) {
            uint8_t acc = 0;
            for (int i = 0; i < inner; ++i) acc ^= t.mul[a[r * inner + i]][b[i * cols + col]];
            c[r * cols + col] = acc;
        }
    }
}

}  // namespace

struct fec_code {
    int k;
    int n;
    // n x k, row-major; rows 0..k-1 are the identity.
    uint8_t* encMatrix;
};

void fec_code_set_alloc(FecAllocFn fn) { g_alloc.store(fn, std::memory_order_relaxed); }

fec_code* fec_code_new(int k, int n) {
    if (k < 1 || k > kGfSize + 1 || n > kGfSize + 1 || n < k) {
        std::fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, kGfSize);
        return nullptr;
    }
    gf();
    fec_code* code = static_cast<fec_code*>(fecAlloc(sizeof(fec_code), "fec code"));
    if (!code) return nullptr;
    const size_t cells = static_cast<size_t>(n) * k;
    code->k = k;
    code->n = n;
    code->encMatrix = static_cast<uint8_t*>(fecAlloc(cells, "encoding matrix"));
    uint8_t* vdm = static_cast<uint8_t*>(fecAlloc(cells, "vandermonde matrix"));
    uint8_t* topInverse = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(k) * k, "top inverse"));
    if (!code->encMatrix || !vdm || !topInverse) {
        std::free(code->encMatrix);
        std::free(vdm);
        std::free(topInverse);
        std::free(code);
        return nullptr;
    }

    // Row 0 = [1, 0, ..., 0]; row i + 1 = [alpha^(i * j)] for j = 0..k-1.
    vdm[0] = 1;
    for (int j = 1; j < k; ++j) vdm[j] = 0;
    for (int i = 0; i < n - 1; ++i) {
        uint8_t* row = vdm + static_cast<size_t>(i + 1) * k;
        for (int j = 0; j < k; ++j) row[j] = gf().exp[modnn(i * j)];
    }

    if (!invertVandermonde(vdm, k, topInverse)) {
        std::free(code->encMatrix);
        std::free(vdm);
        std::free(topInverse);
        std::free(code);
        return nullptr;
    }
    // Rows k..n-1 of the systematic matrix: the Vandermonde rows times the
    // inverse of the top block; the top block itself becomes the identity.
    matmul(vdm + static_cast<size_t>(k) * k, topInverse, code->encMatrix + static_cast<size_t>(k) * k, n - k,
           k, k);
    std::memset(code->encMatrix, 0, static_cast<size_t>(k) * k);
    for (int i = 0; i < k; ++i) code->encMatrix[i * k + i] = 1;

    std::free(vdm);
    std::free(topInverse);
    return code;
}

void fec_free(fec_code* code) {
    if (code == nullptr) {
        std::fprintf(stderr, "bad parameters to fec_free\n");
        return;
    }
    std::free(code->encMatrix);
    std::free(code);
}

int fec_code_decode(const fec_code* code, uint8_t** pkt, int* index, int sz) {
    const int k = code->k;
    const int n = code->n;

    for (int i = 0; i < k; ++i) {
        if (index[i] < 0 || index[i] >= n) {
            std::fprintf(stderr, "decode: invalid index %d (max %d)\n", index[i], n - 1);
            return 2;
        }
    }
    // Every index must be distinct; n <= 256 so a bitmap of seen indexes suffices.
    bool seen[kGfSize + 1] = {};
    for (int i = 0; i < k; ++i) {
        if (seen[index[i]]) return 1;
        seen[index[i]] = true;
    }

    // Move each data symbol to the slot of its own index, so that slot i
    // either already holds data symbol i or holds a repair symbol.
    for (int i = 0; i < k;) {
        const int c = index[i];
        if (c >= k || c == i) {
            ++i;
            continue;
        }
        int ti = index[i];
        index[i] = index[c];
        index[c] = ti;
        uint8_t* tp = pkt[i];
        pkt[i] = pkt[c];
        pkt[c] = tp;
    }

    int missing = 0;
    for (int i = 0; i < k; ++i)
        if (index[i] >= k) ++missing;
    if (missing == 0) return 0;

    // Decoding matrix: row i is the encoding row of the symbol in slot i.
    uint8_t* dec = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(k) * k, "decode matrix"));
    if (!dec) return 2;
    for (int i = 0; i < k; ++i) {
        std::memcpy(dec + static_cast<size_t>(i) * k, code->encMatrix + static_cast<size_t>(index[i]) * k, k);
    }
    const int inv = invertMatrix(dec, k);
    if (inv != 0) {
        std::free(dec);
        return 2;
    }

    // Data symbol i (for a slot holding a repair symbol) = row i of the inverse
    // times the received symbols. Results are kept aside until all are made,
    // because every product reads every received symbol.
    uint8_t* rebuilt = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(missing) * sz, "rebuilt symbols"));
    if (!rebuilt) {
        std::free(dec);
        return 2;
    }
    std::memset(rebuilt, 0, static_cast<size_t>(missing) * sz);
    int m = 0;
    for (int i = 0; i < k; ++i) {
        if (index[i] < k) continue;
        uint8_t* out = rebuilt + static_cast<size_t>(m++) * sz;
        const uint8_t* row = dec + static_cast<size_t>(i) * k;
        for (int col = 0; col < k; ++col) addmul(out, pkt[col], row[col], sz);
    }
    m = 0;
    for (int i = 0; i < k; ++i) {
        if (index[i] < k) continue;
        std::memcpy(pkt[i], rebuilt + static_cast<size_t>(m++) * sz, sz);
        index[i] = i;
    }
    std::free(rebuilt);
    std::free(dec);
    return 0;
}
