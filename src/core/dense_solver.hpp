// The dense linear solver the RBF and least-squares fits share: Gaussian elimination,
// blocked and threaded, one variant per instruction set.
#pragma once

#include <span>
#include <vector>

#include "core/core_error.hpp"
#include "core/isa.hpp"

namespace pelumbra::core {

// Solves the dense system A x = b by Gaussian elimination with partial pivoting (first
// row wins ties, a NaN never wins) and back substitution. `matrix` holds the n x n matrix
// row-major, n = rhs.size(); both are consumed. Fails with "Singular matrix near pivot {c}"
// when a pivot's magnitude is below 1e-12 (a NaN pivot passes). Every entry receives its
// updates in increasing pivot order with one division per row, so any faster elimination
// must keep each element's sequence of operations to give the same bits.
Result<std::vector<double>> solve_linear_system_gaussian(std::vector<double> matrix,
                                                         std::vector<double> rhs);

// solve_linear_system_gaussian on a matrix the caller owns, which is left holding the
// factors: for a caller that builds a large matrix in a table of its own (no copy, no
// zeroed vector first).
Result<std::vector<double>> solve_linear_system_gaussian_in_place(std::span<double> matrix,
                                                                  std::vector<double> rhs);

// solve_linear_system_gaussian on a chosen instruction set (it uses widest_isa()), for
// the tests that compare the sets and for the benchmark. A set the processor lacks is
// refused with a message.
Result<std::vector<double>> solve_linear_system_gaussian_with(Isa isa, std::vector<double> matrix,
                                                              std::vector<double> rhs);

}  // namespace pelumbra::core
