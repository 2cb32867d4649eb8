#pragma once

// Debugging aids: text dumps of row-major matrices, a checksum and a record-and-compare against a raw file.

#include "base/Export.h"

#include <cstdint>
#include <cstdio>

/// Writes rows of values to `f` (standard output when null) with "%.8g", or on standard output with "%.10g" for a
/// single row and "%g" otherwise. ld 0 means cols. A step of 0 is automatic: every 16th part of a dimension above 30,
/// else every entry; the last rows are always printed. One empty line ends the dump.
VENDRILL_EXPORT void dump_mat(const double* m, uint64_t rows, uint64_t cols, FILE* f = nullptr, uint64_t ld = 0,
                              uint64_t rstep = 0, uint64_t cstep = 0);
VENDRILL_EXPORT void dump_matf(const float* m, uint64_t rows, uint64_t cols, FILE* f = nullptr, uint64_t ld = 0,
                               uint64_t rstep = 0, uint64_t cstep = 0);
template <typename T>
void _dump_mat(const T* m, uint64_t rows, uint64_t cols, FILE* f, uint64_t ld, uint64_t rstep, uint64_t cstep);
/// Every entry, on standard output.
VENDRILL_EXPORT void dump_matc(const double* m, uint64_t rows, uint64_t cols, uint64_t ld);
/// Every entry, into a new text file. Returns the result of closing it, or EOF when it cannot be opened.
VENDRILL_EXPORT int dump_mat_file(const char* path, const double* m, uint64_t rows, uint64_t cols, uint64_t ld);

/// A wrapping sum of 32-bit words: row i adds the first 2 cols - i words of the row (each double is two words, the
/// one at the lower address first), so rows from 2 cols on add nothing. ld 0 means cols.
VENDRILL_EXPORT uint32_t checksum(const double* m, uint64_t rows, uint64_t cols, uint64_t ld);

/// On first use stores rows x ld raw doubles in "f:/mat_NAME.txt"; later prints the first element that differs from
/// the stored one ("diff mat NAME at ROW COL : NOW STORED"). A stored file that is too short is a difference too.
VENDRILL_EXPORT void match_mat1(const double* m, uint64_t rows, uint64_t cols, uint64_t ld, const char* name);
