#pragma once

// Unit quaternions, rotation matrices and yaw-pitch-roll angles on raw double arrays.
//
// A vector is (x, y, z). A quaternion is (x, y, z, w): vector part first, scalar last. Products are Hamilton's:
// p * q = (p_w q_v + q_w p_v + p_v x q_v, p_w q_w - p_v . q_v). R(q) acts on column vectors, v' = R(q) v.
// Matrices are row-major; a stride is the distance between rows in elements, 0 meaning the natural width (3 or 4).
// Angles are in radians. R(yaw, pitch, roll) = R_roll R_pitch R_yaw with
//   R_yaw rows (cy, sy, 0), (-sy, cy, 0), (0, 0, 1); R_pitch rows (1, 0, 0), (0, cp, sp), (0, -sp, cp);
//   R_roll rows (cr, 0, sr), (0, 1, 0), (-sr, 0, cr).

#include "base/Export.h"

#include <cstdint>

/// The 4 x 4 matrix M(w) with M(w) q = w * q (w taken as the quaternion (w, 0)).
VENDRILL_EXPORT void cross_mat4(double* out, const double* w, uint64_t stride);
/// out = q * w / 2: the rate of change of q under the angular velocity w given in the body frame.
VENDRILL_EXPORT void rot_quat(double* out, const double* w, const double* q);
/// The rotation by the angle |v| t about v.
VENDRILL_EXPORT void rot_quat(double* out, const double* v, double t);

/// The unit quaternion q with R(q) = m^T, for a 3 x 3 rotation matrix m.
template <typename T>
void _mat_quat(const T* m, T* q, uint64_t stride);
VENDRILL_EXPORT void mat_quat(const double* m, double* q, uint64_t stride);

VENDRILL_EXPORT void ypr2mat(double* out, double yaw, double pitch, double roll, uint64_t stride);
/// The inverse of `ypr2mat` for |pitch| < pi / 2. A negative yaw is raised by 6.283185005187988 (the float value of
/// 2 pi, which stored data rely on).
VENDRILL_EXPORT void mat2ypr(const double* m, double& yaw, double& pitch, double& roll, uint64_t stride);
/// out = R(yaw, pitch, roll) v; out may be v.
VENDRILL_EXPORT void ypr_apply(double* out, double yaw, double pitch, double roll, const double* v);
/// The unit quaternion q with R(q) = R(yaw, pitch, roll)^T.
VENDRILL_EXPORT void ypr2quat(double* out, double yaw, double pitch, double roll);

VENDRILL_EXPORT double quat_norm(const double* q);
/// Applies the small rotation vector d to q on the fixed-frame side and normalises; out may be q.
VENDRILL_EXPORT void quat_corr(double* out, const double* q, const double* d);
/// The rotation vector that `quat_corr` would apply to a to reach b: e = 2 (b * conj(a))_v.
VENDRILL_EXPORT void quat_err(const double* a, const double* b, double* e);
/// The angle between two orientations, in [0, pi]; q and -q are the same orientation.
VENDRILL_EXPORT double qangle(const double* a, const double* b);
/// The angular velocity that turns a into b in the time dt: in the fixed frame when `world` is not 0, else in the
/// body frame.
VENDRILL_EXPORT void quat_w(double* out, const double* a, const double* b, double dt, int world);
/// The shortest rotation that turns the direction of b into that of a. Opposite directions give a half turn about an
/// axis perpendicular to both; a zero vector gives the identity.
VENDRILL_EXPORT void rot0(double* out, const double* a, const double* b);
