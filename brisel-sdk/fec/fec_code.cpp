#include "brisel-sdk/fec/fec_code.h"

#include <isa-l/erasure_code.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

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

// fec_invert_matrix by Gauss-Jordan elimination: each column's pivot is taken
// on the diagonal when it is not zero, else from any row and column not yet
// pivoted, and the column swaps this implies are undone at the end.
bool invertInPlace(uint8_t* m, int k) {
    const GfTables& t = gf();
    // k <= 256: the bookkeeping fits on the stack.
    int pivoted[kGfSize + 1] = {};
    int swapRow[kGfSize + 1];
    int swapCol[kGfSize + 1];

    for (int col = 0; col < k; ++col) {
        int irow = -1;
        int icol = -1;
        if (pivoted[col] != 1 && m[col * k + col] != 0) {
            irow = col;
            icol = col;
        } else {
            for (int row = 0; row < k && icol < 0; ++row) {
                if (pivoted[row] == 1) continue;
                for (int ix = 0; ix < k; ++ix) {
                    if (pivoted[ix] == 0) {
                        if (m[row * k + ix] != 0) {
                            irow = row;
                            icol = ix;
                            break;
                        }
                    } else if (pivoted[ix] > 1) {
                        std::fprintf(stderr, "singular matrix\n");
                        return false;
                    }
                }
            }
            if (icol < 0) {
                std::fprintf(stderr, "XXX pivot not found!\n");
                return false;
            }
        }
        ++pivoted[icol];
        // The pivot moves to the diagonal: rows irow and icol trade places.
        if (irow != icol) {
            for (int ix = 0; ix < k; ++ix) std::swap(m[irow * k + ix], m[icol * k + ix]);
        }
        swapRow[col] = irow;
        swapCol[col] = icol;
        uint8_t* pivotRow = m + icol * k;
        const uint8_t c = pivotRow[icol];
        if (c == 0) {
            std::fprintf(stderr, "singular matrix 2\n");
            return false;
        }
        // Scaling the row by 1/c, with the pivot cell first set to 1, leaves
        // the inverse's entry in that cell.
        pivotRow[icol] = 1;
        if (c != 1) mulRow(pivotRow, t.inverse[c], k);
        for (int row = 0; row < k; ++row) {
            if (row == icol) continue;
            uint8_t* r = m + row * k;
            const uint8_t f = r[icol];
            if (f == 0) continue;
            r[icol] = 0;
            addmul(r, pivotRow, f, k);
        }
    }
    for (int col = k - 1; col >= 0; --col) {
        if (swapRow[col] == swapCol[col]) continue;
        for (int row = 0; row < k; ++row) std::swap(m[row * k + swapRow[col]], m[row * k + swapCol[col]]);
    }
    return true;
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

// Fills `out` (n x k, row-major) with the systematic encoding matrix of the
// code (k, n). Row i depends only on k and i, so the matrix of (k, n) is the
// first n rows of the matrix of (k, 256). Returns false when memory runs out.
bool buildEncodingMatrix(int k, int n, uint8_t* out) {
    const size_t cells = static_cast<size_t>(n) * k;
    uint8_t* vdm = static_cast<uint8_t*>(fecAlloc(cells, "vandermonde matrix"));
    uint8_t* topInverse = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(k) * k, "top inverse"));
    if (!vdm || !topInverse) {
        std::free(vdm);
        std::free(topInverse);
        return false;
    }

    // Row 0 = [1, 0, ..., 0]; row i + 1 = [alpha^(i * j)] for j = 0..k-1.
    vdm[0] = 1;
    for (int j = 1; j < k; ++j) vdm[j] = 0;
    for (int i = 0; i < n - 1; ++i) {
        uint8_t* row = vdm + static_cast<size_t>(i + 1) * k;
        for (int j = 0; j < k; ++j) row[j] = gf().exp[modnn(i * j)];
    }

    const bool ok = invertVandermonde(vdm, k, topInverse);
    if (ok) {
        // Rows k..n-1: the Vandermonde rows times the inverse of the top
        // block; the top block itself becomes the identity.
        matmul(vdm + static_cast<size_t>(k) * k, topInverse, out + static_cast<size_t>(k) * k, n - k, k, k);
        std::memset(out, 0, static_cast<size_t>(k) * k);
        for (int i = 0; i < k; ++i) out[i * k + i] = 1;
    }
    std::free(vdm);
    std::free(topInverse);
    return ok;
}

// Encoding matrices shared by every code with the same k: kGfSize + 1 rows
// each, of which a code (k, n) reads the first n. Codes are made per received
// group, and building the matrix costs (n - k) * k^2 products, more than the
// rebuild itself once the multiply-accumulate is vectorised. Each is built on
// first use and kept for the life of the process: at most 256 matrices,
// 8.4 MB if a peer used every k. Readers take the pointer without the lock.
std::atomic<const uint8_t*> g_sharedMatrix[kGfSize + 2];
std::mutex g_sharedMatrixBuild;

const uint8_t* sharedMatrix(int k) {
    const uint8_t* matrix = g_sharedMatrix[k].load(std::memory_order_acquire);
    if (matrix != nullptr) return matrix;
    std::lock_guard<std::mutex> lock(g_sharedMatrixBuild);
    matrix = g_sharedMatrix[k].load(std::memory_order_relaxed);
    if (matrix != nullptr) return matrix;
    const int rows = kGfSize + 1;
    uint8_t* built = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(rows) * k, "encoding matrix"));
    if (built == nullptr) return nullptr;
    if (!buildEncodingMatrix(k, rows, built)) {
        std::free(built);
        return nullptr;
    }
    g_sharedMatrix[k].store(built, std::memory_order_release);
    return built;
}

std::atomic<FecDecodePath> g_path{FecDecodePath::kIsal};

size_t alignUp(size_t size) { return (size + 63) & ~static_cast<size_t>(63); }

}  // namespace

struct fec_code {
    int k;
    int n;
    // At least n x k, row-major; rows 0..k-1 are the identity. Either a
    // shared matrix or ownMatrix.
    const uint8_t* encMatrix;
    // The code's own copy (reference path only), freed with the code.
    uint8_t* ownMatrix;
};

namespace {

// The earlier decode, kept as the reference: the whole k x k decoding matrix
// inverted, every rebuilt byte made by table lookups. `missing` slots hold
// repair symbols; the data symbols are already in their own slots.
int decodeReference(const fec_code* code, uint8_t** pkt, int* index, int sz, int missing) {
    const int k = code->k;
    // Decoding matrix: row i is the encoding row of the symbol in slot i.
    uint8_t* dec = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(k) * k, "decode matrix"));
    if (!dec) return 2;
    for (int i = 0; i < k; ++i) {
        std::memcpy(dec + static_cast<size_t>(i) * k, code->encMatrix + static_cast<size_t>(index[i]) * k, k);
    }
    if (!invertInPlace(dec, k)) {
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

// ISA-L tables of the loss patterns decoded lately on this thread. A
// connection's groups are decoded on its own thread and its losses repeat:
// one lost data symbol i is rebuilt from repair symbol k every time. A pattern
// is k, the lost data indexes and the repair indexes (both ascending); it
// does not depend on n. Making the tables (an e x e inverse, e x k
// coefficients, 32 bytes per coefficient) costs about as much as the rebuild
// at k = 10. Only patterns whose tables fit kMaxTableBytes are kept, so a
// thread holds at most kEntries * kMaxTableBytes (256 KB).
class PatternCache {
public:
    static constexpr int kEntries = 16;
    static constexpr size_t kMaxTableBytes = 16 * 1024;
    // k * e <= 512 and e <= k give e <= 22: two index lists fit 48 bytes.
    static constexpr int kMaxKeyBytes = 48;

    PatternCache() = default;
    PatternCache(const PatternCache&) = delete;
    PatternCache& operator=(const PatternCache&) = delete;
    ~PatternCache() {
        for (Entry& entry : m_entries) std::free(entry.tables);
    }

    static bool fits(int k, int e) { return tableBytes(k, e) <= kMaxTableBytes && 2 * e <= kMaxKeyBytes; }
    static size_t tableBytes(int k, int e) { return static_cast<size_t>(32) * k * e; }

    // Tables of the pattern `key` (2e bytes), or null.
    const uint8_t* find(int k, int e, const uint8_t* key) {
        for (Entry& entry : m_entries) {
            if (entry.e == e && entry.k == k && std::memcmp(entry.key, key, 2 * e) == 0) {
                entry.used = ++m_clock;
                return entry.tables;
            }
        }
        return nullptr;
    }

    // Keeps a copy of the tables of a new pattern in the least recently used
    // entry. A failed allocation only leaves the pattern out.
    void store(int k, int e, const uint8_t* key, const uint8_t* tables) {
        Entry* victim = &m_entries[0];
        for (Entry& entry : m_entries) {
            if (entry.e == 0) {
                victim = &entry;
                break;
            }
            if (entry.used < victim->used) victim = &entry;
        }
        if (victim->tables == nullptr)
            victim->tables = static_cast<uint8_t*>(fecAlloc(kMaxTableBytes, "decode tables"));
        if (victim->tables == nullptr) return;
        victim->k = k;
        victim->e = e;
        std::memcpy(victim->key, key, 2 * e);
        std::memcpy(victim->tables, tables, tableBytes(k, e));
        victim->used = ++m_clock;
    }

private:
    struct Entry {
        int k = 0;
        int e = 0;  // 0: empty
        uint8_t key[kMaxKeyBytes] = {};
        uint8_t* tables = nullptr;  // kMaxTableBytes, owned, kept when the entry is reused
        uint64_t used = 0;          // m_clock at the last find or store
    };
    Entry m_entries[kEntries];
    uint64_t m_clock = 0;
};

PatternCache& patternCache() {
    thread_local PatternCache cache;
    return cache;
}

// Fills `tables` with ISA-L's tables for rebuilding the data symbols
// missing[0..e) from the k slots, slot missing[a] holding repair symbol
// repair[a]. Returns false for a singular system. `work` holds
// alignUp(e * e) + e * k bytes.
//
// With slots D holding their own data symbols, every r_b is the sum over M
// of E[r_b][j] d_j plus the sum over D of E[r_b][j] d_j, so
// d_M = A^-1 r + A^-1 B d_D with A = E[r][M] (e x e) and B = E[r][D]: only A
// is inverted, and these are exactly the rows M of the inverse of the whole
// decoding matrix (an inverse is unique), so the bytes equal the reference's.
bool makeTables(const uint8_t* enc, int k, int e, const int* missing, const int* repair, uint8_t* work,
                uint8_t* tables) {
    // A, then A^-1 in its place.
    uint8_t* inv = work;
    uint8_t* coef = inv + alignUp(static_cast<size_t>(e) * e);
    for (int r = 0; r < e; ++r) {
        const uint8_t* row = enc + static_cast<size_t>(repair[r]) * k;
        for (int c = 0; c < e; ++c) inv[r * e + c] = row[missing[c]];
    }
    if (!invertInPlace(inv, e)) return false;
    // Row r of the coefficients: the sum over b of A^-1[r][b] times the
    // encoding row of r_b gives the columns of D; the columns of M are A^-1.
    for (int r = 0; r < e; ++r) {
        uint8_t* c = coef + static_cast<size_t>(r) * k;
        std::memset(c, 0, k);
        for (int b = 0; b < e; ++b) addmul(c, enc + static_cast<size_t>(repair[b]) * k, inv[r * e + b], k);
        for (int b = 0; b < e; ++b) c[missing[b]] = inv[r * e + b];
    }
    ec_init_tables(k, e, coef, tables);
    return true;
}

// The reference's linear map with less work: ISA-L's kernels make all e
// missing symbols in one pass over the k slots, with tables made once per
// loss pattern (see makeTables and PatternCache).
int decodeIsal(const fec_code* code, uint8_t** pkt, int* index, int sz, int e) {
    const int k = code->k;
    // One work block, every part 64-byte aligned: the table work, the tables
    // when they are not cached, the e rebuilt symbols, k source and e output
    // pointers, the missing slots, their repair indexes and the cache key.
    const size_t workBytes = alignUp(static_cast<size_t>(e) * e) + static_cast<size_t>(e) * k;
    const size_t offTables = alignUp(workBytes);
    const size_t offRebuilt = offTables + alignUp(PatternCache::tableBytes(k, e));
    const size_t offSrc = offRebuilt + alignUp(static_cast<size_t>(e) * sz);
    const size_t offOut = offSrc + alignUp(sizeof(uint8_t*) * k);
    const size_t offMissing = offOut + alignUp(sizeof(uint8_t*) * e);
    const size_t offRepair = offMissing + alignUp(sizeof(int) * e);
    const size_t offKey = offRepair + alignUp(sizeof(int) * e);
    const size_t total = offKey + 2 * static_cast<size_t>(e);
    uint8_t* block = static_cast<uint8_t*>(fecAlloc(total + 63, "decode work"));
    if (block == nullptr) return 2;
    uint8_t* base = reinterpret_cast<uint8_t*>(alignUp(reinterpret_cast<uintptr_t>(block)));
    uint8_t** src = reinterpret_cast<uint8_t**>(base + offSrc);
    uint8_t** out = reinterpret_cast<uint8_t**>(base + offOut);
    int* missing = reinterpret_cast<int*>(base + offMissing);
    int* repair = reinterpret_cast<int*>(base + offRepair);
    uint8_t* key = base + offKey;

    // Slots in ascending order, and the repair indexes they hold sorted
    // ascending, with the buffer of each: repair[a] stands in column
    // missing[a], so the tables depend on the pattern alone.
    int m = 0;
    for (int i = 0; i < k; ++i) {
        src[i] = pkt[i];
        if (index[i] >= k) {
            missing[m] = i;
            repair[m] = index[i];
            ++m;
        }
    }
    for (int a = 1; a < e; ++a) {
        const int r = repair[a];
        uint8_t* p = src[missing[a]];
        int b = a - 1;
        for (; b >= 0 && repair[b] > r; --b) {
            repair[b + 1] = repair[b];
            src[missing[b + 1]] = src[missing[b]];
        }
        repair[b + 1] = r;
        src[missing[b + 1]] = p;
    }

    const uint8_t* tables = nullptr;
    const bool cacheable = PatternCache::fits(k, e);
    if (cacheable) {
        for (int a = 0; a < e; ++a) {
            key[a] = static_cast<uint8_t>(missing[a]);
            key[e + a] = static_cast<uint8_t>(repair[a]);
        }
        tables = patternCache().find(k, e, key);
    }
    if (tables == nullptr) {
        uint8_t* fresh = base + offTables;
        if (!makeTables(code->encMatrix, k, e, missing, repair, base, fresh)) {
            std::free(block);
            return 2;
        }
        if (cacheable) patternCache().store(k, e, key, fresh);
        tables = fresh;
    }

    for (int a = 0; a < e; ++a) out[a] = base + offRebuilt + static_cast<size_t>(a) * sz;
    // The outputs must not alias the sources: slots M are sources too.
    ec_encode_data(sz, k, e, const_cast<uint8_t*>(tables), src, out);
    for (int a = 0; a < e; ++a) {
        std::memcpy(pkt[missing[a]], out[a], sz);
        index[missing[a]] = missing[a];
    }
    std::free(block);
    return 0;
}

}  // namespace

void fec_code_set_alloc(FecAllocFn fn) { g_alloc.store(fn, std::memory_order_relaxed); }

void fec_code_set_decode_path(FecDecodePath path) { g_path.store(path, std::memory_order_relaxed); }

fec_code* fec_code_new(int k, int n) {
    if (k < 1 || k > kGfSize + 1 || n > kGfSize + 1 || n < k) {
        std::fprintf(stderr, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, kGfSize);
        return nullptr;
    }
    gf();
    fec_code* code = static_cast<fec_code*>(fecAlloc(sizeof(fec_code), "fec code"));
    if (!code) return nullptr;
    code->k = k;
    code->n = n;
    code->encMatrix = nullptr;
    code->ownMatrix = nullptr;
    if (g_path.load(std::memory_order_relaxed) == FecDecodePath::kScalarReference) {
        code->ownMatrix = static_cast<uint8_t*>(fecAlloc(static_cast<size_t>(n) * k, "encoding matrix"));
        if (code->ownMatrix && buildEncodingMatrix(k, n, code->ownMatrix)) {
            code->encMatrix = code->ownMatrix;
        }
    } else {
        code->encMatrix = sharedMatrix(k);
    }
    if (code->encMatrix == nullptr) {
        std::free(code->ownMatrix);
        std::free(code);
        return nullptr;
    }
    return code;
}

bool fec_invert_matrix(uint8_t* m, int k) { return invertInPlace(m, k); }

void fec_free(fec_code* code) {
    if (code == nullptr) {
        std::fprintf(stderr, "bad parameters to fec_free\n");
        return;
    }
    std::free(code->ownMatrix);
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
    if (g_path.load(std::memory_order_relaxed) == FecDecodePath::kScalarReference)
        return decodeReference(code, pkt, index, sz, missing);
    // A negative size has no symbol to rebuild (the reference fails its allocation).
    if (sz < 0) return 2;
    return decodeIsal(code, pkt, index, sz, missing);
}
