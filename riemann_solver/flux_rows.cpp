// The flux rows of a block or tile: into a buffer and copied at once where
// the rows are contiguous, two rows at a time where they are aligned too,
// streamed past the caches for large new arrays, or entry by entry.
#include "flux_rows.hpp"

#include "interface_core.hpp"
#include "vector_clones.hpp"

#include <cstdint>
#include <cstring>

namespace rs {

namespace {

// Rows first .. first + n - 1 of a flux array, row j of the block filled by
// row_of(j, row): made in a buffer and copied at once where the rows are
// contiguous, or streamed when `stream` (which needs them so).
template <class RowOf>
void write_rows(const UncheckedAccess<2>& fluxes, Py_ssize_t first, Py_ssize_t n, bool stream,
                RowOf&& row_of) {
    if (stream || fluxes.rows_contiguous(6)) {
        double rows[6 * kBlockInterfaces];
        for (Py_ssize_t j = 0; j < n; ++j) row_of(j, rows + 6 * j);
        char* const destination = fluxes.data() + first * 6 * Py_ssize_t{sizeof(double)};
        if (!stream) {
            std::memcpy(destination, rows, sizeof(double) * 6 * n);
            return;
        }
        stream_doubles(destination, rows, 6 * n);
        stream_fence();
        return;
    }
    const UncheckedAccess<2> f = fluxes;  // a copy the stores cannot reach
    for (Py_ssize_t j = 0; j < n; ++j) {
        FluxRow row;
        row_of(j, row);
        write_flux_row(f, first + j, row);
    }
}

constexpr Py_ssize_t kRowBytes = 6 * Py_ssize_t{sizeof(double)};

// Whether write_aligned_rows can write rows of these arrays.
bool aligned_rows(const UncheckedAccess<2>& fluxes) {
#if defined(__x86_64__) && defined(__SSE2__)
    return fluxes.rows_contiguous(6) && reinterpret_cast<std::uintptr_t>(fluxes.data()) % 16 == 0;
#else
    (void)fluxes;
    return false;
#endif
}

// Rows (a[j], b[j], 0, 0, c[j], d[j]) of six contiguous entries from
// `destination` on, whose address is a multiple of 16 bytes: two rows at a
// time, as pairs of entries (streamed when `stream`).
void write_aligned_rows(char* destination, const double* a, const double* b, const double* c,
                        const double* d, Py_ssize_t n, bool stream) {
#if defined(__x86_64__) && defined(__SSE2__)
    auto* row = reinterpret_cast<double*>(destination);
    const auto put = [stream](double* p, __m128d v) {
        if (stream)
            _mm_stream_pd(p, v);
        else
            _mm_store_pd(p, v);
    };
    const __m128d zeros = _mm_setzero_pd();
    Py_ssize_t j = 0;
    for (; j + 2 <= n; j += 2, row += 12) {
        const __m128d A = _mm_loadu_pd(a + j), B = _mm_loadu_pd(b + j);
        const __m128d C = _mm_loadu_pd(c + j), D = _mm_loadu_pd(d + j);
        put(row, _mm_unpacklo_pd(A, B));
        put(row + 2, zeros);
        put(row + 4, _mm_unpacklo_pd(C, D));
        put(row + 6, _mm_unpackhi_pd(A, B));
        put(row + 8, zeros);
        put(row + 10, _mm_unpackhi_pd(C, D));
    }
    if (j < n) {
        put(row, _mm_set_pd(b[j], a[j]));
        put(row + 2, zeros);
        put(row + 4, _mm_set_pd(d[j], c[j]));
    }
    if (stream) stream_fence();
#else
    (void)destination, (void)a, (void)b, (void)c, (void)d, (void)n, (void)stream;
#endif
}

// Rows begin + 1 + j of the left-edge array from the four columns `left`
// and rows begin + j of the right-edge array from `right`, when both arrays
// can take them so; false, with nothing written, otherwise.
using FourColumns = const double* const[4];
bool write_aligned_pair(const UncheckedAccess<2>& left_edge, const UncheckedAccess<2>& right_edge,
                        Py_ssize_t begin, Py_ssize_t n, bool stream, FourColumns& left,
                        FourColumns& right) {
    if (!aligned_rows(left_edge) || !aligned_rows(right_edge)) return false;
    write_aligned_rows(left_edge.data() + (begin + 1) * kRowBytes, left[0], left[1], left[2],
                       left[3], n, stream);
    write_aligned_rows(right_edge.data() + begin * kRowBytes, right[0], right[1], right[2],
                       right[3], n, stream);
    return true;
}

}  // namespace

void write_pente_rows(const PenteOutputs& out, Py_ssize_t n, const UncheckedAccess<2>& left_edge,
                      const UncheckedAccess<2>& right_edge, Py_ssize_t begin, bool stream) {
    const auto& y = out.v;
    if (write_aligned_pair(left_edge, right_edge, begin, n, stream, {y[0], y[1], y[2], y[3]},
                           {y[4], y[5], y[6], y[7]}))
        return;
    write_rows(left_edge, begin + 1, n, stream, [&](Py_ssize_t j, double* row) {
        row[0] = y[0][j], row[1] = y[1][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[2][j], row[5] = y[3][j];
    });
    write_rows(right_edge, begin, n, stream, [&](Py_ssize_t j, double* row) {
        row[0] = y[4][j], row[1] = y[5][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[6][j], row[5] = y[7][j];
    });
}

void write_lr_rows(const Columns<4>& out, Py_ssize_t n, const UncheckedAccess<2>& left_edge,
                   const UncheckedAccess<2>& right_edge, Py_ssize_t begin, bool stream) {
    const auto& y = out.v;
    // The same rows in both arrays.
    if (write_aligned_pair(left_edge, right_edge, begin, n, stream, {y[0], y[1], y[2], y[3]},
                           {y[0], y[1], y[2], y[3]}))
        return;
    const auto row_of = [&](Py_ssize_t j, double* row) {
        row[0] = y[0][j], row[1] = y[1][j], row[2] = 0.0, row[3] = 0.0;
        row[4] = y[2][j], row[5] = y[3][j];
    };
    if (stream) {
        write_rows(left_edge, begin + 1, n, true, row_of);
        write_rows(right_edge, begin, n, true, row_of);
        return;
    }
    // Each row made once, for both arrays.
    const UncheckedAccess<2> left = left_edge, right = right_edge;
    for (Py_ssize_t j = 0; j < n; ++j) {
        FluxRow flux;
        row_of(j, flux);
        write_flux_row(left, begin + j + 1, flux);
        write_flux_row(right, begin + j, flux);
    }
}

}  // namespace rs
