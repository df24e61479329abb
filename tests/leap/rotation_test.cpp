// Rotation matrix to quaternion, checked and unchecked; in-place normalisation; element access.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "rotation.h"

using vyd::Matrix3;
using vyd::Quaternion;

namespace {

// A plain aggregate, so that the tables below can write a matrix as nested braces, row by row.
struct Rows {
    float r[3][3];
};

Matrix3 matrix(const Rows& rows) {
    Matrix3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = rows.r[i][j];
    return m;
}

// Scales every element, which changes the length of the rows but not the angles between them. A
// factor of -1 keeps the lengths and turns the identity into a point reflection.
Matrix3 scaled(const Rows& rows, float k) {
    Matrix3 m = matrix(rows);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) *= k;
    return m;
}

// Also the starting point for the faulty matrices, which copy it and change one element.
const Rows kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The text of the runtime error that converting m throws, or "" when it converts.
std::string checkedError(const Matrix3& m) {
    // Building the quaternion with true runs the checks; the object itself is not needed. Another
    // kind of exception is not caught and fails the test.
    try {
        Quaternion q(m, true);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Exact comparison, which still treats -0 and 0 as equal, so the sign of a zero component does not
// matter.
void expectQuaternion(const Quaternion& q, float x, float y, float z, float w, const std::string& what) {
    EXPECT_EQ(q.x, x) << what;
    EXPECT_EQ(q.y, y) << what;
    EXPECT_EQ(q.z, z) << what;
    EXPECT_EQ(q.w, w) << what;
}

}  // namespace

TEST(Rotation, ExactResultsOfEachBranch) {
    // The checked and unchecked columns differ in the last digit for some rows: 0.70710677f and
    // 0.7071068f are neighbouring floats. Normalising moves the result by that one step, so the
    // two columns cannot be merged.
    struct Case {
        const char* name;
        Rows rows;
        float checked[4];    // x, y, z, w as returned
        float unchecked[4];  // after normalisation
    } cases[] = {
        {"identity", kIdentity, {0, 0, 0, 1}, {0, 0, 0, 1}},
        {"half turn about x", {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"half turn about y", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"half turn about z", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {0, 0, 1, 0}, {0, 0, 1, 0}},
        // Trace -1 and M(0,0) == M(1,1): the tie goes to the y branch.
        {"half turn about x+y",
         {{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}},
         {0.70710677f, 0.70710677f, 0, 0},
         {0.7071068f, 0.7071068f, 0, 0}},
        {"quarter turn about z",
         {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
         {0, 0, 0.70710677f, 0.70710677f},
         {0, 0, 0.7071068f, 0.7071068f}},
    };
    // Half turns have w = 0, so w cannot serve as the divisor for the other components; the
    // identity and the quarter turn, with a positive trace, do not have that problem.
    for (const Case& c : cases) {
        const Matrix3 m = matrix(c.rows);
        expectQuaternion(Quaternion(m, true), c.checked[0], c.checked[1], c.checked[2], c.checked[3],
                         std::string(c.name) + ", checked");
        expectQuaternion(Quaternion(m, false), c.unchecked[0], c.unchecked[1], c.unchecked[2], c.unchecked[3],
                         std::string(c.name) + ", unchecked");
    }
}

TEST(Rotation, AxisAngleRoundTrip) {
    // Rotations about assorted axes, near 0 and near a half turn, reach every branch; the
    // rows of the matrix are the images of the x, y and z axes.
    struct Case {
        double ax, ay, az, angle;
    } cases[] = {
        {0, 0, 1, 0.3},    {1, 2, 3, 1.0},     {-2, 1, 0.5, 2.5},  {1, 0.1, 0.2, 3.1},
        {0.1, 1, -0.2, 3.1}, {0.2, -0.1, 1, 3.1}, {1, 1, 1, -2.0},   {0, 1, 0, 3.14159265},
    };
    for (const Case& c : cases) {
        // The axes in the table are not unit vectors, so each is divided by its length. For axis
        // (1, 1, 1) and angle -2, n is about 1.732 and s is sin(-1), about -0.841, which gives x =
        // y = z = -0.486 and w = 0.540.
        const double n = std::sqrt(c.ax * c.ax + c.ay * c.ay + c.az * c.az);
        const double s = std::sin(c.angle / 2);
        const double q[4] = {c.ax / n * s, c.ay / n * s, c.az / n * s, std::cos(c.angle / 2)};
        // Rotation matrix R of q; row i of the input is column i of R.
        const double x = q[0], y = q[1], z = q[2], w = q[3];
        const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                                {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                                {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
        Matrix3 m;
        // The indices are swapped on purpose. For 0.3 about z, R[1][0] is about 0.296 and lands in
        // m(0, 1). Copied without the swap, the matrix would describe the opposite turn.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m(i, j) = static_cast<float>(R[j][i]);
        // A true rotation has to convert in both modes; an exception from the checked one would
        // end the test as a failure.
        for (bool check : {true, false}) {
            const Quaternion got(m, check);
            // q and -q are the same rotation.
            const double sign = (got.x * q[0] + got.y * q[1] + got.z * q[2] + got.w * q[3]) < 0 ? -1 : 1;
            const float g[4] = {got.x, got.y, got.z, got.w};
            // The input was rounded to float, so the result is close to the double reference but
            // not equal to it.
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(sign * g[k], q[k], 2e-6) << c.angle << " check " << check << " " << k;
        }
    }
}

TEST(Rotation, CheckedRefusesWhatIsNotARotation) {
    // This error and the scale of 1.000003 must pass, as rounding in float produces deviations of
    // that size. A scale of 1.001 must not, so the tolerance has to lie in between.
    Rows nearlyIdentity = kIdentity;
    nearlyIdentity.r[0][1] = 1e-6f;
    Rows sheared = kIdentity;
    // Row 1 becomes (0.01, 1, 0), whose dot product with row 0 is 0.01 instead of 0.
    sheared.r[1][0] = 0.01f;
    Rows nan = kIdentity;
    // Comparisons with NaN are false, so a check written as "error greater than tolerance" would
    // let this matrix through.
    nan.r[2][1] = NAN;
    Rows swapped = {{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}};
    // The rows have length 1, as 0.36 + 0.64 = 1, and are perpendicular, but the determinant is
    // -0.36 - 0.64 = -1. It passes the first check and has to be caught by the second.
    Rows leftHanded = {{{0.6f, 0, -0.8f}, {0, 1, 0}, {-0.8f, 0, -0.6f}}};
    // Each row has length 1 on its own; only the dot product of the first two, 1 instead of 0,
    // gives it away.
    Rows doubledRow = {{{1, 0, 0}, {1, 0, 0}, {0, 0, 1}}};
    struct Case {
        const char* name;
        Matrix3 m;
        std::string error;
    } cases[] = {
        {"an off-diagonal error of 1e-6", matrix(nearlyIdentity), ""},
        {"identity scaled by 1.000003", scaled(kIdentity, 1.000003f), ""},
        {"identity scaled by 1.001", scaled(kIdentity, 1.001f), "Invalid argument: Matrix is not orthogonal"},
        {"identity scaled by 0.999", scaled(kIdentity, 0.999f), "Invalid argument: Matrix is not orthogonal"},
        {"zero matrix", Matrix3(), "Invalid argument: Matrix is not orthogonal"},
        {"shear", matrix(sheared), "Invalid argument: Matrix is not orthogonal"},
        {"two equal rows", matrix(doubledRow), "Invalid argument: Matrix is not orthogonal"},
        {"NaN element", matrix(nan), "Invalid argument: Matrix is not orthogonal"},
        {"mirror in z", matrix({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}), "Invalid argument: Matrix is not special"},
        {"swapped axes", matrix(swapped), "Invalid argument: Matrix is not special"},
        {"left-handed basis", matrix(leftHanded), "Invalid argument: Matrix is not special"},
        {"point reflection", scaled(kIdentity, -1), "Invalid argument: Matrix is not special"},
    };
    // Orthogonality is reported first: the zero matrix and the two equal rows have determinant 0
    // as well, yet the error names the orthogonality.
    for (const Case& c : cases) EXPECT_EQ(checkedError(c.m), c.error) << c.name;
}

TEST(Rotation, UncheckedConvertsAnythingAndNormalises) {
    struct Case {
        const char* name;
        Matrix3 m;
        float q[4];
    } cases[] = {
        {"zero matrix (z branch, s = 1)", Matrix3(), {0, 0, 1, 0}},
        {"twice the identity", scaled(kIdentity, 2), {0, 0, 0, 1}},
        {"mirror in z", matrix({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}), {0, 0, 0, 1}},
    };
    // A result of unit length says nothing about the input: the mirror in z comes out as the
    // identity. A caller that has to tell these apart needs the checked conversion.
    for (const Case& c : cases) expectQuaternion(Quaternion(c.m, false), c.q[0], c.q[1], c.q[2], c.q[3], c.name);

    // NaN passes through to the result instead of throwing.
    Rows nan = kIdentity;
    nan.r[0][0] = NAN;
    const Quaternion q(matrix(nan), false);
    // One NaN element is enough to spoil all four components, because a length computed from a NaN
    // is itself NaN and every component is divided by it.
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y) && std::isnan(q.z) && std::isnan(q.w));
}

TEST(Rotation, NormalizeInPlace) {
    Quaternion q;
    // Only w is set, so the expected zeros also show that x, y and z start at 0.
    q.w = 2;
    q.normalize();
    expectQuaternion(q, 0, 0, 0, 1, "(0, 0, 0, 2)");
    q.x = 3;
    q.y = 0;
    q.z = -4;
    q.w = 0;
    q.normalize();
    // The length is 5, from 9 + 16 = 25, which gives 3 / 5 and -4 / 5.
    expectQuaternion(q, 0.6f, 0, -0.8f, 0, "(3, 0, -4, 0)");

    // The second row is not zero, but its length of about 1.2e-5 is still refused as too small to
    // divide by.
    const float tiny[][4] = {{0, 0, 0, 0}, {0, 0, 1.1920929e-05f, 0}};
    for (const auto& t : tiny) {
        Quaternion z;
        z.x = t[0];
        z.y = t[1];
        z.z = t[2];
        z.w = t[3];
        try {
            z.normalize();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Division by zero");
        }
        // The length has to be judged before any component is written, so a caller that catches
        // the exception still has the old values.
        expectQuaternion(z, t[0], t[1], t[2], t[3], "left unchanged");
    }
}

TEST(Matrix3, ElementAccessChecksBothIndices) {
    // The last two cases have both indices out of range and expect the row message, which fixes
    // the order: row first, then column.
    struct Case {
        int row, column;
        const char* error;
    } cases[] = {
        {-1, 0, "invalid negative row index"},    {3, 0, "invalid excessive row index"},
        {0, -1, "invalid negative column index"}, {2, 3, "invalid excessive column index"},
        {-1, 7, "invalid negative row index"},    {5, -5, "invalid excessive row index"},
    };
    Matrix3 m;
    // A const view of the same matrix, so that reads through cm use the const overload and see
    // what was written through m.
    const Matrix3& cm = m;
    for (const Case& c : cases) {
        // Both overloads have to refuse the same indices with the same text; the non-const one is
        // tried with a write.
        for (int constAccess = 0; constAccess < 2; ++constAccess) {
            try {
                if (constAccess) (void)cm(c.row, c.column);
                else m(c.row, c.column) = 1;
                ADD_FAILURE() << c.row << "," << c.column;
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    // Two mirrored positions are read back: if row and column were mixed up in one of the
    // overloads, the 5 would turn up at (1, 2).
    m(2, 1) = 5;
    EXPECT_EQ(cm(2, 1), 5);
    EXPECT_EQ(cm(1, 2), 0);
}
