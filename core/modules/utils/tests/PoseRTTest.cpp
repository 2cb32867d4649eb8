/*
 * Holds the rigid pose class to Eigen as an independent reference, then pins its edge cases, file
 * format, distances and averaging. One shared set of rotation vectors drives the comparisons with
 * Eigen: each becomes both a pose and an Eigen transform, and the resulting matrices are compared
 * by the norm of their difference. Tolerances vary with the conversion under test, from 1e-15 for
 * values passed straight through to 1e-5 where a matrix is turned back into angles or a rotation
 * vector. The input tests also check that a refused call leaves the earlier pose in place.
 */
#include "utils/PoseRT.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

namespace {

using std::numbers::pi;

// Reads the elements as doubles without converting, so the matrix must be CV_64F and hold three
// values in one row or column.
Eigen::Vector3d toEigen(const cv::Mat& column)
{
    return {column.at<double>(0), column.at<double>(1), column.at<double>(2)};
}

// OpenCV stores rows first and Eigen columns first by default, so the copy goes through cv2eigen
// and not through the raw buffer.
Eigen::Matrix3d toEigenMatrix(const cv::Mat& matrix)
{
    Eigen::Matrix3d result;
    cv::cv2eigen(matrix, result);
    return result;
}

// Splits a rotation vector into its length, the angle in radians, and its direction, the axis. The
// zero vector has no direction and would divide 0 by 0, so it maps to the identity. The exact
// comparison is enough, since a vector as short as 1e-9 still has a usable direction.
Eigen::AngleAxisd angleAxis(const Eigen::Vector3d& rotationVector)
{
    const double angle = rotationVector.norm();
    return angle == 0 ? Eigen::AngleAxisd::Identity() : Eigen::AngleAxisd(angle, rotationVector / angle);
}

PoseRT poseFrom(const Eigen::Vector3d& r, const Eigen::Vector3d& t)
{
    PoseRT pose;
    pose.setRvec(r.x(), r.y(), r.z());
    pose.setTvec(t.x(), t.y(), t.z());
    return pose;
}

/// Rotation vectors at random and where conversions are fragile: near zero, near a half turn, at gimbal lock.
std::vector<Eigen::Vector3d> testRotations()
{
    std::vector<Eigen::Vector3d> rotations;
    // The fixed seed repeats the same draws on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int i = 0; i < 40; ++i) {
        const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized();
        // The angle stays within [0, pi], the range in which a rotation vector is the shortest one
        // for its rotation.
        rotations.push_back(axis * (std::abs(unit(random)) * pi));
    }
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -3).normalized();
    for (double angle : {1e-9, 1e-6, 1e-3, pi - 1e-3, pi - 1e-6})
        rotations.push_back(axis * angle);
    // With y at a quarter turn, the z and x rotations act about the same line, so only their sum
    // or difference can be recovered. The product is turned back into axis times angle because
    // poses are built from rotation vectors.
    for (double y : {pi / 2, -pi / 2}) {
        const Eigen::Matrix3d locked =
            (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        const Eigen::AngleAxisd aa(locked);
        rotations.push_back(aa.axis() * aa.angle());
    }
    return rotations;
}

TEST(PoseRT, ConversionsAgreeWithEigen)
{
    for (const Eigen::Vector3d& r : testRotations()) {
        SCOPED_TRACE(testing::Message() << "rvec " << r.transpose());
        const Eigen::Vector3d t(0.5, -2, 3);
        const PoseRT pose = poseFrom(r, t);
        const Eigen::Matrix3d expected = angleAxis(r).toRotationMatrix();

        EXPECT_LT((toEigenMatrix(pose.getRotationMatrix(CV_64FC1)) - expected).norm(), 1e-12);

        // The 4 x 4 form holds the rotation at top left, the translation in the last column and
        // exactly 0, 0, 0, 1 below. The translation needs no arithmetic, hence its tighter bound.
        Eigen::Matrix4d homogeneous;
        cv::cv2eigen(pose.getProjectiveMatrix(CV_64FC1), homogeneous);
        EXPECT_LT((homogeneous.topLeftCorner<3, 3>() - expected).norm(), 1e-12);
        EXPECT_LT((homogeneous.topRightCorner<3, 1>() - t).norm(), 1e-15);
        EXPECT_EQ(homogeneous.row(3), Eigen::RowVector4d(0, 0, 0, 1));

        // The quaternion is stored as x, y, z, w, with the scalar last.
        const cv::Mat q = pose.getQuaternion();
        const Eigen::Quaterniond expectedQ(angleAxis(r));
        // Below 1e-7 rad the quaternion is the identity by definition.
        const double quaternionTolerance = r.norm() < 1e-7 ? 1e-7 : 1e-12;
        // q and -q are the same rotation but would differ here. The comparison holds because
        // angles up to pi give w = cos(angle / 2) >= 0 on both sides.
        EXPECT_NEAR(q.at<double>(0), expectedQ.x(), quaternionTolerance);
        EXPECT_NEAR(q.at<double>(1), expectedQ.y(), quaternionTolerance);
        EXPECT_NEAR(q.at<double>(2), expectedQ.z(), quaternionTolerance);
        EXPECT_NEAR(q.at<double>(3), expectedQ.w(), quaternionTolerance);

        // The Euler angles rebuild the rotation as Rz Ry Rx, to single precision.
        const Eigen::Vector3d e = toEigen(pose.getEuler());
        const Eigen::Matrix3d rebuilt =
            (Eigen::AngleAxisd(e.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(e.y(), Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(e.x(), Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        EXPECT_LT((rebuilt - expected).norm(), 1e-5);

        PoseRT fromQuaternion;
        fromQuaternion.setQuaternion(expectedQ.x(), expectedQ.y(), expectedQ.z(), expectedQ.w());
        EXPECT_LT((toEigenMatrix(fromQuaternion.getRotationMatrix(CV_64FC1)) - expected).norm(), 1e-6);

        PoseRT fromEuler;
        // The rotations are compared, not the angles: at gimbal lock many angle triples describe
        // one rotation, so the triple read back need not be 0.3 and 0.8 again.
        fromEuler.setEuler(cv::Point3d(e.x(), e.y(), e.z()));
        EXPECT_LT((toEigenMatrix(fromEuler.getRotationMatrix(CV_64FC1)) - expected).norm(), 1e-5);
    }
}

TEST(PoseRT, CompositionAndInverseAgreeWithEigen)
{
    const auto rotations = testRotations();
    // Neighbouring entries are paired, so random, tiny, nearly half-turn and gimbal-locked
    // rotations also meet one another. The last entry has no successor, and writing i + 1 < size
    // avoids unsigned wrap-around that size - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < rotations.size(); ++i) {
        const Eigen::Vector3d ta(1, 2, 3), tb(-0.5, 0.25, 4);
        const PoseRT a = poseFrom(rotations[i], ta), b = poseFrom(rotations[i + 1], tb);
        // Translation times rotation means a point is rotated first and then shifted. The product
        // a * b likewise applies b first and then a.
        const Eigen::Isometry3d ea = Eigen::Translation3d(ta) * angleAxis(rotations[i]);
        const Eigen::Isometry3d eb = Eigen::Translation3d(tb) * angleAxis(rotations[i + 1]);

        Eigen::Matrix4d product, inverse;
        cv::cv2eigen((a * b).getProjectiveMatrix(CV_64FC1), product);
        cv::cv2eigen(a.inv().getProjectiveMatrix(CV_64FC1), inverse);
        // Near a half turn the matrix-to-vector conversion inside both loses precision.
        EXPECT_LT((product - (ea * eb).matrix()).norm(), 1e-5) << i;
        EXPECT_LT((inverse - ea.inverse().matrix()).norm(), 1e-5) << i;
    }
}

TEST(PoseRT, IdentityAndTolerances)
{
    const PoseRT identity;
    EXPECT_EQ(cv::norm(identity.getProjectiveMatrix(CV_64FC1), cv::Mat::eye(4, 4, CV_64FC1)), 0);
    EXPECT_EQ(cv::norm(identity.getQuaternion(), cv::Mat(cv::Vec4d(0, 0, 0, 1))), 0);
    // The comparison is strict: a deviation of 0 is not below a tolerance of 0, so even the exact
    // identity fails that test.
    EXPECT_TRUE(identity.isIdentityPose(1e-15));
    EXPECT_FALSE(identity.isIdentityPose(0));
    PoseRT shifted;
    shifted.setTvec(0.1, 0, 0);
    EXPECT_FALSE(shifted.isIdentityPose(0.1));

    PoseRT tiny;
    // The angle 5e-8 is below the 1e-7 threshold, so the quaternion is exactly the identity, where
    // the exact x would be 2.5e-8.
    tiny.setRvec(5e-8, 0, 0);
    EXPECT_EQ(cv::norm(tiny.getQuaternion(), cv::Mat(cv::Vec4d(0, 0, 0, 1))), 0);
}

TEST(PoseRT, QuaternionCornerCases)
{
    struct Case {
        cv::Vec4d q;
        cv::Vec3d rvec;
    };
    // The third case has w = 2, outside the domain of acos, and must give no rotation. Normalising
    // the quaternion first would give about 0.49 rad instead. The last case has w = 0, which is a
    // half turn about x.
    for (const Case& c : {Case{{0, 0, 0, 1}, {0, 0, 0}}, Case{{0, 0, 0, -1}, {0, 0, 0}},
                          Case{{0.5, 0, 0, 2}, {0, 0, 0}}, Case{{1, 0, 0, 0}, {pi, 0, 0}}}) {
        PoseRT pose;
        pose.setQuaternion(c.q[0], c.q[1], c.q[2], c.q[3]);
        EXPECT_LT(cv::norm(pose.rvec, cv::Mat(c.rvec)), 1e-12) << c.q;
    }
    // w < 0 gives an angle beyond pi: the same rotation as the negated quaternion.
    PoseRT pose;
    // The quaternion is the negative of a 0.8 rad turn about x. The angle comes out as 2 pi - 0.8,
    // about 5.48, and is not folded back below pi, so callers can't assume a rotation vector no
    // longer than pi.
    const double half = 0.4;
    pose.setQuaternion(-std::sin(half), 0, 0, -std::cos(half));
    EXPECT_NEAR(cv::norm(pose.rvec), 2 * pi - 2 * half, 1e-12);
}

TEST(PoseRT, EulerAtGimbalLock)
{
    for (double sign : {1.0, -1.0}) {
        PoseRT pose;
        pose.setEuler(cv::Point3d(0.7, sign * pi / 2, 0.2));
        const cv::Mat e = pose.getEuler();
        // At gimbal lock z is set to exactly 0 and x takes up the whole turn: 0.7 - 0.2 = 0.5 for
        // the positive quarter turn, 0.7 + 0.2 = 0.9 for the negative one.
        EXPECT_NEAR(e.at<double>(0), 0.7 - sign * 0.2, 1e-6);
        EXPECT_NEAR(e.at<double>(1), sign * pi / 2, 1e-6);
        EXPECT_EQ(e.at<double>(2), 0);
    }
}

TEST(PoseRT, RefusesMalformedInputWithoutChange)
{
    PoseRT pose;
    pose.setRvec(0.1, 0.2, 0.3);
    // Copying a cv::Mat shares its buffer, so without the clone this reference would change
    // together with the pose.
    const cv::Mat before = pose.rvec.clone();
    // The refused inputs are a row instead of a column, integers, a float rotation matrix, a
    // matrix scaled by 2 and so not orthonormal, an empty matrix and one that lacks its bottom
    // row.
    EXPECT_THROW(pose.setRvec(cv::Mat::zeros(1, 3, CV_64FC1)), cv::Exception);
    EXPECT_THROW(pose.setRvec(cv::Mat::zeros(3, 1, CV_32SC1)), cv::Exception);
    EXPECT_THROW(pose.setRotation(cv::Mat::eye(3, 3, CV_32FC1)), cv::Exception);
    EXPECT_THROW(pose.setRotation(cv::Mat::eye(3, 3, CV_64FC1) * 2), cv::Exception);
    EXPECT_THROW(pose.setProjectiveMatrix(cv::Mat()), cv::Exception);
    EXPECT_THROW(pose.setProjectiveMatrix(cv::Mat::eye(3, 4, CV_64FC1)), cv::Exception);
    EXPECT_EQ(cv::norm(pose.rvec, before), 0);

    // A float column is accepted, but stored as doubles. The element reads elsewhere depend on
    // that type.
    pose.setRvec(cv::Mat::ones(3, 1, CV_32FC1));
    EXPECT_EQ(pose.rvec.type(), CV_64FC1);

    const cv::Mat t = cv::Mat::zeros(3, 1, CV_64FC1);
    EXPECT_THROW(PoseRT(cv::Mat::eye(3, 3, CV_64FC1) * 2, t), cv::Exception);
    EXPECT_THROW(PoseRT(cv::Mat::zeros(1, 3, CV_64FC1), t), cv::Exception);
    // The constructor converts as well, and here it takes an integer translation, although the
    // rotation setter refuses integers.
    const PoseRT fromFloat(cv::Mat::ones(3, 1, CV_32FC1), cv::Mat::ones(3, 1, CV_32SC1));
    EXPECT_EQ(fromFloat.rvec.type(), CV_64FC1);
    EXPECT_EQ(fromFloat.tvec.type(), CV_64FC1);
}

TEST(PoseRT, CopiesDeepAndInvertsY)
{
    PoseRT source;
    source.setRvec(1, 2, 3);
    source.setTvec(4, 5, 6);
    PoseRT copy(source);
    // getRvec gives access to the stored values, so this write changes the copy. The source keeps
    // its 1 only because copying a pose clones the matrices instead of sharing them.
    copy.getRvec().at<double>(0) = 9;
    EXPECT_EQ(source.rvec.at<double>(0), 1);

    // The second component of both vectors changes sign in a new pose, and the source stays as it
    // was.
    const PoseRT flipped = source.invertYDirection();
    EXPECT_EQ(cv::norm(flipped.rvec, cv::Mat(cv::Vec3d(1, -2, 3))), 0);
    EXPECT_EQ(cv::norm(flipped.tvec, cv::Mat(cv::Vec3d(4, -5, 6))), 0);
    EXPECT_EQ(source.rvec.at<double>(1), 2);
}

TEST(PoseRT, FileRoundTripAndPrecedence)
{
    test_support::TemporaryDirectory folder;
    PoseRT pose;
    pose.setRvec(0.1, -0.2, 0.3);
    pose.setTvec(1, 2, 3);
    pose.write(folder / "pose.yml");
    PoseRT read;
    read.read(folder / "pose.yml");
    EXPECT_LT(cv::norm(read.rvec, pose.rvec), 1e-15);
    EXPECT_LT(cv::norm(read.tvec, pose.tvec), 1e-15);

    // "pose" wins over "rvec"/"tvec"; float vectors of any layout come out as 3 x 1 doubles.
    test_support::writeFile(folder / "both.yml", "%YAML:1.0\n"
                                                 "pose: !!opencv-matrix\n"
                                                 "   rows: 4\n   cols: 4\n   dt: f\n"
                                                 "   data: [ 1, 0, 0, 7, 0, 1, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1 ]\n"
                                                 "rvec: [ 1, 1, 1 ]\n"
                                                 "tvec: [ 1, 1, 1 ]\n");
    // The pose matrix has an identity rotation and 7, 8, 9 in its last column, so any trace of the
    // ones would mean that the separate vectors had been used.
    read.read(folder / "both.yml");
    EXPECT_EQ(cv::norm(read.rvec), 0);
    EXPECT_EQ(cv::norm(read.tvec, cv::Mat(cv::Vec3d(7, 8, 9))), 0);

    test_support::writeFile(folder / "float.yml", "%YAML:1.0\n"
                                                  "rvec: !!opencv-matrix\n   rows: 1\n   cols: 3\n   dt: f\n"
                                                  "   data: [ 0.5, 0, 0 ]\n"
                                                  "tvec: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: i\n"
                                                  "   data: [ 1, 2, 3 ]\n");
    read.read(folder / "float.yml");
    EXPECT_EQ(read.rvec.type(), CV_64FC1);
    // cv::Size is width first, so this means 3 rows and 1 column, although the file stores a row.
    EXPECT_EQ(read.rvec.size(), cv::Size(1, 3));
    EXPECT_EQ(read.tvec.type(), CV_64FC1);
    EXPECT_EQ(read.tvec.at<double>(2), 3);
}

TEST(PoseRT, BadFilesFailAndLeaveThePose)
{
    test_support::TemporaryDirectory folder;
    PoseRT pose;
    pose.setRvec(0.1, 0.2, 0.3);
    const cv::Mat before = pose.rvec.clone();
    // One file lacks tvec and the other has an rvec of two values. Both must stop at the same
    // check, so a vector of the wrong length counts as absent.
    test_support::writeFile(folder / "rvec.yml", "%YAML:1.0\nrvec: [ 1, 2, 3 ]\n");
    test_support::writeFile(folder / "short.yml", "%YAML:1.0\nrvec: [ 1, 2 ]\ntvec: [ 1, 2, 3 ]\n");
    for (const char* name : {"rvec.yml", "short.yml"}) {
        // The exception is caught by hand because its text is checked too. ADD_FAILURE reports a
        // read that returns without throwing.
        try {
            pose.read(folder / name);
            ADD_FAILURE() << name;
        } catch (const vendrill::CheckFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find("!rvec.empty() && !tvec.empty()"), std::string::npos);
        }
        EXPECT_EQ(cv::norm(pose.rvec, before), 0);
    }
    try {
        pose.read(folder / "missing.yml");
        ADD_FAILURE();
    } catch (const vendrill::CheckFailure& failure) {
        EXPECT_NE(std::string(failure.what()).find("cannot open the file " + folder / "missing.yml"),
                  std::string::npos);
    }
    // Writing does not create missing folders.
    EXPECT_THROW(pose.write(folder / "no/such/folder/pose.yml"), vendrill::CheckFailure);
}

TEST(PoseRT, TextForm)
{
    std::ostringstream text;
    text << PoseRT();
    // Each column prints in OpenCV's default matrix style, with a semicolon and a line break
    // between rows and one space between the two vectors.
    EXPECT_EQ(text.str(), "[0;\n 0;\n 0] [0;\n 0;\n 0]");
}

TEST(PoseRT, Distances)
{
    PoseRT a;
    a.setRvec(0.3, -0.1, 0.2);
    a.setTvec(1, 2, 3);
    PoseRT b = a;
    b.setTvec(1, 2, 5);
    // A distance can't be negative, so starting at -1 exposes an output that is never written.
    double rotation = -1, translation = -1;
    PoseRT::computeDistance(a, a, rotation, translation);
    EXPECT_NEAR(rotation, 0, 1e-7);
    EXPECT_NEAR(translation, 0, 1e-12);
    // With equal rotations both distance functions must agree: the translations differ by 5 - 3 =
    // 2 along z.
    PoseRT::computeObjectDistance(a, b, rotation, translation);
    EXPECT_NEAR(rotation, 0, 1e-7);
    EXPECT_NEAR(translation, 2, 1e-12);
    PoseRT::computeDistance(a, b, rotation, translation);
    EXPECT_NEAR(rotation, 0, 1e-7);
    EXPECT_NEAR(translation, 2, 1e-12);

    PoseRT turned;
    turned.setRvec(0, 0.25, 0);
    PoseRT::computeDistance(turned, PoseRT(), rotation, translation);
    EXPECT_NEAR(rotation, 0.25, 1e-12);
}

TEST(PoseRT, MeanPose)
{
    PoseRT mean;
    // The output starts away from the identity, so an empty list has to reset it and not merely
    // leave it alone.
    mean.setTvec(1, 1, 1);
    PoseRT::computeMeanPose({}, mean);
    EXPECT_TRUE(mean.isIdentityPose(1e-15));

    PoseRT plus, minus;
    plus.setRvec(0, 0, 1.2);
    plus.setTvec(2, 0, 0);
    minus.setRvec(0, 0, -1.2);
    minus.setTvec(0, 4, 0);
    // The two turns of 1.2 rad cancel, while the translations average to (2 + 0) / 2 = 1 and (0 +
    // 4) / 2 = 2.
    PoseRT::computeMeanPose({plus, minus}, mean);
    EXPECT_LT(cv::norm(mean.rvec), 1e-12);
    EXPECT_LT(cv::norm(mean.tvec, cv::Mat(cv::Vec3d(1, 2, 0))), 1e-12);

    // Three half turns about orthogonal axes average to diag(-1/3, -1/3, -1/3), whose nearest orthogonal matrix
    // is a reflection; the mean must still be a rotation.
    std::vector<PoseRT> halfTurns(3);
    halfTurns[0].setRvec(pi, 0, 0);
    halfTurns[1].setRvec(0, pi, 0);
    halfTurns[2].setRvec(0, 0, pi);
    PoseRT::computeMeanPose(halfTurns, mean);
    // A reflection would have determinant -1. Only the determinant is checked, because several
    // rotations are equally close to this average and none of them is the one right answer.
    EXPECT_NEAR(cv::determinant(mean.getRotationMatrix(CV_64FC1)), 1, 1e-9);
}

TEST(PoseRT, RandomPoseHasTheRequestedNorms)
{
    // The poses are drawn from std::rand, so setting the same seed again must repeat the first
    // pose.
    std::srand(3);
    const PoseRT first = PoseRT::generateRandomPose(0.5, 2.0);
    std::srand(3);
    const PoseRT second = PoseRT::generateRandomPose(0.5, 2.0);
    EXPECT_NEAR(cv::norm(first.rvec), 0.5, 1e-12);
    EXPECT_NEAR(cv::norm(first.tvec), 2.0, 1e-12);
    EXPECT_EQ(cv::norm(first.rvec, second.rvec), 0);
}

} // namespace
