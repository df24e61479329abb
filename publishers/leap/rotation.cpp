/*
 * Converts rotation matrices to quaternions, on request checking first that the matrix really is a
 * rotation. The check takes dot products of the rows and then the determinant, and throws at the
 * first failure, before any component is computed. The conversion picks one of four equivalent
 * formulas by the diagonal. All element access goes through the bounds-checked operators.
 */
#include "rotation.h"

#include <cmath>
#include <stdexcept>

namespace vyd {

namespace {

// 100 times the single-precision machine epsilon, and one plus it.
constexpr float kEpsilon = 1.1920929e-05f;
constexpr float kOnePlusEpsilon = 1.0000119f;

void checkIndices(int row, int column) {
    if (row < 0) throwOutOfRange("invalid negative row index");
    if (row >= 3) throwOutOfRange("invalid excessive row index");
    if (column < 0) throwOutOfRange("invalid negative column index");
    if (column >= 3) throwOutOfRange("invalid excessive column index");
}

// Dot product of rows i and j of m.
float rowDot(const Matrix3& m, int i, int j) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) sum += m(i, k) * m(j, k);
    return sum;
}

// Both sides must hold, and a NaN fails every comparison, so a matrix with NaN elements is
// rejected by the check.
bool isOne(float d) { return d <= kOnePlusEpsilon && d + kEpsilon >= 1; }
bool isZero(float e) { return e <= kEpsilon && e + kEpsilon >= 0; }

// Throws unless the rows of m are orthonormal and right-handed.
void checkRotation(const Matrix3& m) {
    struct Entry {
        int i, j;
    };
    // Equal indices test a row's length against 1, unequal ones test two rows for a right angle.
    static constexpr Entry kOrder[] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {2, 2}, {0, 2}, {2, 0}, {1, 2}, {2, 1}};
    for (const Entry& e : kOrder) {
        const float p = rowDot(m, e.i, e.j);
        if (!(e.i == e.j ? isOne(p) : isZero(p))) throwRuntimeError("Invalid argument: Matrix is not orthogonal");
    }
    // Expanded along the first row. Orthonormal rows still allow a mirror image with determinant
    // -1, which only this step catches.
    const float det = (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) * m(0, 0) -
                      (m(1, 0) * m(2, 2) - m(2, 0) * m(1, 2)) * m(0, 1) +
                      (m(1, 0) * m(2, 1) - m(2, 0) * m(1, 1)) * m(0, 2);
    if (!isOne(det)) throwRuntimeError("Invalid argument: Matrix is not special");
}

}  // namespace

void throwOutOfRange(const char* message) { throw std::out_of_range(message); }

float& Matrix3::operator()(int row, int column) {
    checkIndices(row, column);
    return m[row][column];
}

float Matrix3::operator()(int row, int column) const {
    checkIndices(row, column);
    return m[row][column];
}

Quaternion::Quaternion(const Matrix3& m, bool check) {
    if (check) checkRotation(m);
    // Branch on the diagonal; a NaN comparison falls through to the next one.
    if ((m(1, 1) + m(0, 0)) + m(2, 2) > 0) {
        // For a rotation s is 4w², so r is 2w, t is 1/(4w) and s * t gives w. The identity has s =
        // 4, r = 2, t = 0.25 and w = 1.
        const float s = ((m(0, 0) + 1) + m(1, 1)) + m(2, 2);
        const float r = std::sqrt(s), t = 1 / (r + r);
        w = s * t;
        x = (m(1, 2) - m(2, 1)) * t;
        y = (m(2, 0) - m(0, 2)) * t;
        z = (m(0, 1) - m(1, 0)) * t;
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        // The same scheme around x, the largest component here, which keeps r well away from zero
        // in the division. A half turn about x has diagonal 1, -1, -1, so s = 4 and x = 1.
        const float s = ((m(0, 0) + 1) - m(1, 1)) - m(2, 2);
        const float r = std::sqrt(s), t = 1 / (r + r);
        x = s * t;
        y = (m(0, 1) + m(1, 0)) * t;
        z = (m(0, 2) + m(2, 0)) * t;
        w = (m(1, 2) - m(2, 1)) * t;
    } else if (m(1, 1) > m(2, 2)) {
        const float s = ((1 - m(0, 0)) + m(1, 1)) - m(2, 2);
        const float r = std::sqrt(s), t = 1 / (r + r);
        y = s * t;
        x = (m(0, 1) + m(1, 0)) * t;
        z = (m(1, 2) + m(2, 1)) * t;
        w = (m(2, 0) - m(0, 2)) * t;
    } else {
        const float s = ((1 - m(0, 0)) - m(1, 1)) + m(2, 2);
        const float r = std::sqrt(s), t = 1 / (r + r);
        z = s * t;
        x = (m(0, 2) + m(2, 0)) * t;
        y = (m(1, 2) + m(2, 1)) * t;
        w = (m(0, 1) - m(1, 0)) * t;
    }
    // A checked matrix already yields unit length within the tolerance; an unchecked one may be
    // scaled or skewed.
    if (!check) normalize();
}

}  // namespace vyd
